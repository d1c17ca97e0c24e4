// Whether the manager's user is an administrator: root, or a member of the group that owns the
// machine store (the folder of the machine-wide registry). Decided from the process's own
// credentials: its effective user and group and its supplementary groups.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace zelk {

struct ProcessCredentials {
    uid_t effectiveUser = 0;
    gid_t effectiveGroup = 0;
    std::vector<gid_t> groups;
};

ProcessCredentials CurrentCredentials();

// storeGroup: the group owning the machine store, none when it cannot be read (then only root
// counts).
bool IsAdministrator(const ProcessCredentials& credentials, std::optional<gid_t> storeGroup);

// The group owning the machine store folder, none when the folder cannot be read.
std::optional<gid_t> MachineStoreGroup();

// For this process.
bool IsShellAdministrator();

}  // namespace zelk
