#include "platform/driver/ProcessScan.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace platform::driver {

namespace {

using Folder = std::unique_ptr<DIR, int (*)(DIR*)>;

bool IsNumber(const char* text) {
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

bool HasOpen(const std::string& pid, const std::string& devicePath) {
    const std::string fdFolder = "/proc/" + pid + "/fd";
    Folder folder(opendir(fdFolder.c_str()), closedir);
    if (!folder) {
        return false;
    }
    char target[PATH_MAX];
    while (const dirent* entry = readdir(folder.get())) {
        if (!IsNumber(entry->d_name)) {
            continue;
        }
        const std::string link = fdFolder + "/" + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0 &&
            devicePath.compare(0, std::string::npos, target, static_cast<std::size_t>(n)) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::uint32_t FindOpener(const std::string& devicePath) {
    Folder proc(opendir("/proc"), closedir);
    if (!proc) {
        return 0;
    }
    const auto self = static_cast<std::uint32_t>(getpid());
    std::uint32_t found = 0;
    while (const dirent* entry = readdir(proc.get())) {
        if (!IsNumber(entry->d_name) || !HasOpen(entry->d_name, devicePath)) {
            continue;
        }
        const auto pid = static_cast<std::uint32_t>(std::strtoul(entry->d_name, nullptr, 10));
        if (pid != self) {
            return pid;
        }
        found = pid;
    }
    return found;
}

}  // namespace platform::driver
