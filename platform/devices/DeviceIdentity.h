// What tells a device node from a later one that takes over its path. Device numbers are reused
// (a pseudo-terminal closed and another opened get the same /dev/pts/N, an adapter unplugged and
// another plugged in get the same /dev/ttyUSB0), and so are inode numbers (devpts numbers its
// inodes after the terminal, disk file systems hand freed ones out again), so the identity adds
// the node's change time: a node made once the kernel's coarse clock has passed the old node's
// change time gets a new one. Two nodes of one path made within the same few milliseconds can
// share it (the clock moves in ticks, and a time stamp taken from a finer reading stays the same
// until the coarse clock passes it), and nothing else that stat shows tells them apart; the
// identity is meant for what a restart finds, seconds later. Changing a node's owner or mode
// changes the change time too, which makes the node count as another device: the safe side.
// Everything is read with stat: nothing is opened, since opening a terminal has side effects.
#pragma once

#include <cstdint>
#include <string>

namespace platform::devices {

struct DeviceIdentity {
    std::uint64_t fileSystem = 0;  // the device of the file system that holds the node
    std::uint64_t inode = 0;
    std::uint64_t deviceNumber = 0;  // what the node designates (0 for a plain file)
    std::int64_t changeTime = 0;     // nanoseconds; kept only where inode numbers are reused

    bool operator==(const DeviceIdentity& other) const = default;

    // "fileSystem:inode:deviceNumber:changeTime", decimal.
    std::string Encode() const;
    static bool Decode(const std::string& text, DeviceIdentity& identity);
};

// Identifies what the path (links followed) leads to: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND when
// nothing is there any more, or another Windows error number.
std::uint32_t IdentifyDevice(const std::string& path, DeviceIdentity& identity);

}  // namespace platform::devices
