/*
 * Decides administrator rights by comparing the process's credentials with the group that owns the
 * machine store folder. Collecting the credentials, finding the group and judging them are
 * separate steps, which IsShellAdministrator joins, so the rule can be applied to given values
 * without asking the system.
 */
#include "src/shell/ShellAdministrator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/folders.h"

namespace zelk {

ProcessCredentials CurrentCredentials() {
    ProcessCredentials credentials;
    credentials.effectiveUser = geteuid();
    credentials.effectiveGroup = getegid();
    // A size of 0 asks only for the number of groups; the second call fills the list, and a
    // failure there (-1) leaves it empty.
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        credentials.groups.resize(static_cast<std::size_t>(count));
        const int read = getgroups(count, credentials.groups.data());
        credentials.groups.resize(static_cast<std::size_t>(std::max(read, 0)));
    }
    return credentials;
}

bool IsAdministrator(const ProcessCredentials& credentials, std::optional<gid_t> storeGroup) {
    if (credentials.effectiveUser == 0) {
        return true;
    }
    if (!storeGroup) {
        return false;
    }
    // The effective group is compared separately, because getgroups need not include it in its
    // list.
    return credentials.effectiveGroup == *storeGroup ||
           std::find(credentials.groups.begin(), credentials.groups.end(), *storeGroup) !=
               credentials.groups.end();
}

std::optional<gid_t> MachineStoreGroup() {
    struct stat status {};
    if (stat(platform::FolderPath(platform::Folder::MachineState).c_str(), &status) != 0) {
        return std::nullopt;
    }
    return status.st_gid;
}

bool IsShellAdministrator() {
    return IsAdministrator(CurrentCredentials(), MachineStoreGroup());
}

}  // namespace zelk
