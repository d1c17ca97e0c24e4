#include "platform/driver/ProcessScan.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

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

bool HasOpen(std::uint32_t pid, const std::string& devicePath) {
    const std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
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
    std::vector<std::uint32_t> pids;
    {
        Folder proc(opendir("/proc"), closedir);
        if (!proc) {
            return 0;
        }
        while (const dirent* entry = readdir(proc.get())) {
            if (IsNumber(entry->d_name)) {
                pids.push_back(
                    static_cast<std::uint32_t>(std::strtoul(entry->d_name, nullptr, 10)));
            }
        }
    }
    // The newest processes first: the program that has just opened the terminal is most often
    // the one started last. This process, whose table holds every port's descriptors, is looked
    // at only when no other has the device.
    std::sort(pids.begin(), pids.end(), std::greater<>());
    const auto self = static_cast<std::uint32_t>(getpid());
    for (const std::uint32_t pid : pids) {
        if (pid != self && HasOpen(pid, devicePath)) {
            return pid;
        }
    }
    return HasOpen(self, devicePath) ? self : 0;
}

}  // namespace platform::driver
