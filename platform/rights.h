// Who may do what to the system. Any local user may list the ports and read their state; changing
// them (enable, add, remove, remove all) is for root, the service's own user and the members of
// the group the port devices belong to; machine-wide settings (the update-check switch) are for
// root and the service's own user only. The service decides with its peers' credentials; the
// manager asks the same questions about its own user to offer only what will be accepted.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// A user as the system vouches for it (a pipe peer's credentials, or the calling process).
struct UserIdentity {
    std::uint32_t userId = 0;
    std::uint32_t groupId = 0;
};

// The group the port devices are given to: "dialout" where that group exists.
std::optional<std::uint32_t> PortDeviceGroup();

// Whether the user belongs to the group, as its primary group or one of its supplementary groups.
bool IsMemberOfGroup(const UserIdentity& user, std::uint32_t groupId);

// `serviceUserId` is the user the service runs as.
bool MayChangePorts(const UserIdentity& user, std::uint32_t serviceUserId);
bool MayChangeMachineSettings(const UserIdentity& user, std::uint32_t serviceUserId);

}  // namespace platform
