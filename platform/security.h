// What secures an object that this system creates for other processes to reach (a socket, a
// file): the permission bits it gets, its owner and group, and whether its descriptor passes to
// child programs.
#pragma once

#include <cstdint>

namespace platform {

// Owner or group left as the creating process has it.
inline constexpr std::uint32_t kCreatorId = 0xFFFFFFFFu;

struct SECURITY_ATTRIBUTES {
    std::uint32_t nLength = sizeof(SECURITY_ATTRIBUTES);
    std::uint32_t mode = 0600;         // permission bits of the object
    std::uint32_t owner = kCreatorId;  // user id given to the object
    std::uint32_t group = kCreatorId;  // group id given to the object
    bool bInheritHandle = false;       // the descriptor stays open across exec
};

// Every local user may read, write and connect; only the owner (the creator) may change the
// object's security or remove it.
inline SECURITY_ATTRIBUTES EveryLocalUser(bool inherit) {
    SECURITY_ATTRIBUTES attributes;
    attributes.mode = 0666;
    attributes.bInheritHandle = inherit;
    return attributes;
}

// Only the administrator (root) may reach the object.
inline SECURITY_ATTRIBUTES AdministratorOnly() {
    SECURITY_ATTRIBUTES attributes;
    attributes.mode = 0600;
    attributes.owner = 0;
    attributes.group = 0;
    return attributes;
}

}  // namespace platform
