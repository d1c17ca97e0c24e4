/*
 * Decides whether a user may change the ports or the machine-wide settings. MayChangePorts first
 * asks MayChangeMachineSettings, and only for other users looks up the device group and the user's
 * membership in it. The answers come from the system's user and group databases on each call, with
 * nothing cached.
 */
#include "platform/rights.h"

#include <grp.h>
#include <sys/types.h>

#include <cerrno>

#include <vector>

#include "platform/system.h"

namespace platform {

namespace {

constexpr std::uint32_t kRoot = 0;

// Big enough for the entries of ordinary systems; a larger entry is retried with more room.
constexpr std::size_t kEntryRoom = 4096;

}  // namespace

std::optional<std::uint32_t> PortDeviceGroup() {
    std::vector<char> room(kEntryRoom);
    for (;;) {
        group entry{};
        group* found = nullptr;
        const int error = getgrnam_r("dialout", &entry, room.data(), room.size(), &found);
        // The buffer was too small for the entry, so the lookup is repeated with twice the room,
        // 4096 and then 8192 bytes.
        if (error == ERANGE) {
            room.resize(room.size() * 2);
            continue;
        }
        // A group that does not exist is reported as no error with a null result.
        if (error != 0 || found == nullptr) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(found->gr_gid);
    }
}

bool IsMemberOfGroup(const UserIdentity& user, std::uint32_t groupId) {
    // Settles the common case without a database lookup.
    if (user.groupId == groupId) {
        return true;
    }
    const std::optional<UserRecord> found = FindUser(user.userId);
    if (!found) {
        return false;  // a user without an entry has no supplementary groups
    }
    if (found->groupId == groupId) {
        return true;  // its login group
    }
    std::vector<gid_t> groups(32);
    int count = static_cast<int>(groups.size());
    // A negative result means the array is too small. `count` may then hold the size needed; if it
    // is no larger than the array, doubling makes sure the next try has more room.
    while (getgrouplist(found->name.c_str(), static_cast<gid_t>(user.groupId), groups.data(),
                        &count) < 0) {
        groups.resize(static_cast<std::size_t>(count) > groups.size()
                          ? static_cast<std::size_t>(count)
                          : groups.size() * 2);
        count = static_cast<int>(groups.size());
    }
    for (int i = 0; i < count; ++i) {
        if (static_cast<std::uint32_t>(groups[static_cast<std::size_t>(i)]) == groupId) {
            return true;
        }
    }
    return false;
}

bool MayChangeMachineSettings(const UserIdentity& user, std::uint32_t serviceUserId) {
    return user.userId == kRoot || user.userId == serviceUserId;
}

bool MayChangePorts(const UserIdentity& user, std::uint32_t serviceUserId) {
    if (MayChangeMachineSettings(user, serviceUserId)) {
        return true;
    }
    const std::optional<std::uint32_t> group = PortDeviceGroup();
    // Without a device group, nobody beyond root and the service's user gets the right.
    return group.has_value() && IsMemberOfGroup(user, *group);
}

}  // namespace platform
