// Which process has a terminal open: found by the descriptors in /proc/<pid>/fd. And whether some
// program holds a lock on it: found in its opener's /proc/<pid>/fdinfo, or in the kernel's table
// of locks, /proc/locks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform::driver {

// The id of a process with the device open, another process's before this one's (the newest
// first when several have it); 0 when none. The scan gives up with 0 once stillOpen, asked now
// and then, answers false. With accessMode, the O_ACCMODE bits of the descriptor found (O_RDWR
// when they cannot be read).
std::uint32_t FindOpener(const std::string& devicePath,
                         const std::function<bool()>& stillOpen = nullptr,
                         int* accessMode = nullptr);

// Whether the process has the device open; with accessMode, as FindOpener.
bool ProcessHasOpen(std::uint32_t processId, const std::string& devicePath,
                    int* accessMode = nullptr);

// Whether a lock (flock, or a POSIX or open-file-description record lock) was taken through one of
// the process's descriptors of the device, as its /proc/<pid>/fdinfo lists them.
bool ProcessLocks(std::uint32_t processId, const std::string& devicePath);

// Whether some program holds a lock on the device: the opener's descriptors are looked at first
// (when it is known, not 0), then the kernel's table of locks; false when it cannot be told (the
// device is gone, /proc/locks cannot be read).
bool DeviceLocked(const std::string& devicePath, std::uint32_t opener = 0);

}  // namespace platform::driver
