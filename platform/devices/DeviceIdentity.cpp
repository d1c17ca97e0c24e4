/*
 * Builds a device identity from one stat call and turns it into text and back, so that an identity
 * stored earlier can be compared with a fresh one. Decode and IdentifyDevice both fill a local
 * first and leave the caller's object unchanged on failure.
 */
#include "platform/devices/DeviceIdentity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "platform/errors.h"
#include "platform/text.h"

namespace platform::devices {

std::string DeviceIdentity::Encode() const {
    return Format("%" PRIu64 ":%" PRIu64 ":%" PRIu64 ":%" PRId64, fileSystem, inode, deviceNumber,
                  changeTime);
}

bool DeviceIdentity::Decode(const std::string& text, DeviceIdentity& identity) {
    DeviceIdentity read;
    int used = 0;
    // %n is not counted among the four conversions; it reports how far the scan got. "1:2:3:4x"
    // converts four fields but uses 7 of 8 characters, so it is refused.
    if (std::sscanf(text.c_str(), "%" SCNu64 ":%" SCNu64 ":%" SCNu64 ":%" SCNd64 "%n",
                    &read.fileSystem, &read.inode, &read.deviceNumber, &read.changeTime,
                    &used) != 4 ||
        static_cast<std::size_t>(used) != text.size()) {
        return false;
    }
    identity = read;
    return true;
}

std::uint32_t IdentifyDevice(const std::string& path, DeviceIdentity& identity) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        const int error = errno;
        // ENOTDIR means that a folder in the path is now something else, so the node counts as
        // gone too.
        return error == ENOENT || error == ENOTDIR ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(error);
    }
    DeviceIdentity found;
    found.fileSystem = info.st_dev;
    found.inode = info.st_ino;
    found.deviceNumber = info.st_rdev;
    // Widened before the multiplication; 5 s and 7 ns become 5000000007.
    found.changeTime =
        static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    identity = found;
    return ERROR_SUCCESS;
}

}  // namespace platform::devices
