// Gives a folder a POSIX access list, as setfacl does, by writing the system.posix_acl_access
// attribute itself: the owner rwx, the group and others r-x, one entry for another user or group,
// and the mask given (rwx lets that entry write; r-x takes the write away again).
#pragma once

#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace platform::testing {

enum class AccessFor : std::uint16_t { eUser = 0x02, eGroup = 0x08 };

// 0 when set, errno otherwise.
inline int SetAccessList(const std::string& folder, AccessFor kind, std::uint32_t id,
                         std::uint16_t permissions = 7, std::uint16_t mask = 7) {
    constexpr std::uint16_t kUserObj = 0x01, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
    constexpr std::uint32_t kUndefined = 0xFFFFFFFFu;
    std::string bytes;
    const auto put = [&bytes](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
    };
    const auto entry = [&put](std::uint16_t tag, std::uint16_t allowed, std::uint32_t who) {
        put(tag, 2);
        put(allowed, 2);
        put(who, 4);
    };
    put(2, 4);  // the version
    entry(kUserObj, 7, kUndefined);
    if (kind == AccessFor::eUser) {
        entry(static_cast<std::uint16_t>(kind), permissions, id);
    }
    entry(kGroupObj, 5, kUndefined);
    if (kind == AccessFor::eGroup) {
        entry(static_cast<std::uint16_t>(kind), permissions, id);
    }
    entry(kMask, mask, kUndefined);
    entry(kOther, 5, kUndefined);
    return setxattr(folder.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0
               ? 0
               : errno;
}

}  // namespace platform::testing
