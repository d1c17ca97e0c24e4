#include "platform/driver/ProcessScan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

namespace platform::driver {

namespace {

using Folder = std::unique_ptr<DIR, int (*)(DIR*)>;

// The numbered entries of a folder (process ids in /proc, descriptors in /proc/<pid>/fd), highest
// first: the process that has just opened a device is mostly among the newest, and the device
// mostly its newest descriptor, so a search from the top ends early.
std::vector<std::uint32_t> NumbersHighestFirst(DIR* folder) {
    std::vector<std::uint32_t> numbers;
    while (const dirent* entry = readdir(folder)) {
        const char* text = entry->d_name;
        if (*text < '0' || *text > '9') {
            continue;
        }
        char* end = nullptr;
        const unsigned long number = std::strtoul(text, &end, 10);
        if (*end == '\0' && number <= UINT32_MAX) {
            numbers.push_back(static_cast<std::uint32_t>(number));
        }
    }
    std::sort(numbers.begin(), numbers.end(), std::greater<>());
    return numbers;
}

// The start of /proc/<pid>/fdinfo/<fd>: its "pos:", "flags:", "mnt_id:" and "ino:" lines, then a
// "lock:" line for each lock taken through the descriptor's open file. Empty when it cannot be
// read.
std::string FdInfo(int proc, std::uint32_t pid, std::uint32_t fd) {
    char name[48];
    std::snprintf(name, sizeof(name), "%u/fdinfo/%u", pid, fd);
    const int info = openat(proc, name, O_RDONLY | O_CLOEXEC);
    if (info < 0) {
        return {};
    }
    char text[512];
    const ssize_t n = read(info, text, sizeof(text));
    close(info);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

// The access mode of a descriptor, from its "flags:" line (octal).
int AccessModeOf(int proc, std::uint32_t pid, std::uint32_t fd) {
    const std::string info = FdInfo(proc, pid, fd);
    const std::size_t flags = info.find("flags:");
    if (flags == std::string::npos) {
        return O_RDWR;
    }
    return static_cast<int>(std::strtoul(info.c_str() + flags + 6, nullptr, 8)) & O_ACCMODE;
}

// Calls `found` with each of the process's descriptors of the device, the newest first, until it
// answers true; false when the process has none (or they may not be read).
bool ForEachOpen(int proc, std::uint32_t pid, const std::string& devicePath,
                 const std::function<bool(std::uint32_t fd)>& found) {
    char name[32];
    std::snprintf(name, sizeof(name), "%u/fd", pid);
    const int fdFolder = openat(proc, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdFolder < 0) {
        return false;  // gone, or another user's
    }
    // The folder owns the descriptor from here on.
    Folder folder(fdopendir(fdFolder), closedir);
    if (!folder) {
        close(fdFolder);
        return false;
    }
    bool any = false;
    char target[PATH_MAX];
    for (const std::uint32_t fd : NumbersHighestFirst(folder.get())) {
        std::snprintf(name, sizeof(name), "%u", fd);
        const ssize_t n = readlinkat(fdFolder, name, target, sizeof(target) - 1);
        if (n > 0 &&
            devicePath.compare(0, std::string::npos, target, static_cast<std::size_t>(n)) == 0) {
            any = true;
            if (found(fd)) {
                break;
            }
        }
    }
    return any;
}

bool HasOpen(int proc, std::uint32_t pid, const std::string& devicePath, int* accessMode) {
    return ForEachOpen(proc, pid, devicePath, [&](std::uint32_t fd) {
        if (accessMode != nullptr) {
            *accessMode = AccessModeOf(proc, pid, fd);
        }
        return true;
    });
}

// Whether the kernel's table of locks holds one on the device. Reading it waits for the kernel's
// lock table to be taken whole, which can take some milliseconds on an idle machine.
bool LockListed(const std::string& devicePath) {
    struct stat device {};
    if (stat(devicePath.c_str(), &device) != 0) {
        return false;
    }
    // A held lock reads "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5 0 EOF": the file as the major
    // and minor number (hex) of its file system and its inode. A request waiting for a lock
    // reads "1: -> FLOCK ..." and holds nothing.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        fields >> number >> kind >> mode >> access >> pid >> file;
        unsigned int fileMajor = 0, fileMinor = 0;
        unsigned long long inode = 0;
        if (kind != "->" &&
            std::sscanf(file.c_str(), "%x:%x:%llu", &fileMajor, &fileMinor, &inode) == 3 &&
            fileMajor == major(device.st_dev) && fileMinor == minor(device.st_dev) &&
            inode == device.st_ino) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::uint32_t FindOpener(const std::string& devicePath, const std::function<bool()>& stillOpen,
                         int* accessMode) {
    // Looked at first and again now and then: a program that opened and closed again at once
    // (a short session, or one that retries an open until it is served) leaves nobody to find,
    // and the whole scan would be spent for nothing.
    const auto closedAgain = [&stillOpen] { return stillOpen && !stillOpen(); };
    if (closedAgain()) {
        return 0;
    }
    Folder proc(opendir("/proc"), closedir);
    if (!proc) {
        return 0;
    }
    const int procFd = dirfd(proc.get());
    const auto self = static_cast<std::uint32_t>(getpid());
    constexpr int kProcessesBetweenLooks = 16;
    int untilLook = kProcessesBetweenLooks;
    // This process holds descriptors of every port it serves, many of them: it is searched only
    // when no other process has the device open.
    for (const std::uint32_t pid : NumbersHighestFirst(proc.get())) {
        if (--untilLook == 0) {
            if (closedAgain()) {
                return 0;
            }
            untilLook = kProcessesBetweenLooks;
        }
        if (pid != self && HasOpen(procFd, pid, devicePath, accessMode)) {
            return pid;
        }
    }
    return !closedAgain() && HasOpen(procFd, self, devicePath, accessMode) ? self : 0;
}

bool ProcessHasOpen(std::uint32_t processId, const std::string& devicePath, int* accessMode) {
    Folder proc(opendir("/proc"), closedir);
    return proc && HasOpen(dirfd(proc.get()), processId, devicePath, accessMode);
}

bool ProcessLocks(std::uint32_t processId, const std::string& devicePath) {
    Folder proc(opendir("/proc"), closedir);
    if (!proc) {
        return false;
    }
    // Each lock taken through a descriptor's open file is a "lock:" line of its fdinfo.
    const int procFd = dirfd(proc.get());
    bool locked = false;
    ForEachOpen(procFd, processId, devicePath, [&](std::uint32_t fd) {
        locked = FdInfo(procFd, processId, fd).find("\nlock:") != std::string::npos;
        return locked;
    });
    return locked;
}

bool DeviceLocked(const std::string& devicePath, std::uint32_t opener) {
    // The program that opened the device is mostly the one that locks it, and its descriptors
    // tell at once. Any other holder is found in the kernel's table of locks, whose read waits
    // until the table can be taken whole: some milliseconds on an idle machine. No search of
    // every process for the opener here: listing /proc alone takes a third of a millisecond of
    // CPU, beside each new session's first exchange.
    // The service's own descriptors of its terminals (many, and never locked) are not read.
    if (opener != 0 && opener != static_cast<std::uint32_t>(getpid()) &&
        ProcessLocks(opener, devicePath)) {
        return true;
    }
    return LockListed(devicePath);
}

}  // namespace platform::driver
