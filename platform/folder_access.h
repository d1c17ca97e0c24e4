// Who may change a folder's entries (add, rename or remove them): its owner, and whoever its mode
// bits and its access list (the POSIX ACL kept in the system.posix_acl_access attribute) let
// write to it. Root and this process's user are trusted; so are root's group (gid 0) and this
// process's own group where it is named after its user (a user private group, whose write bit a
// umask of 002 sets), while the group database names no other member of them. Every other writer
// may change what the folder holds: a folder on the way to a file of ours must have none.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace platform {

enum class FolderChanges {
    eNobody,      // only trusted users may change its entries
    eOwnEntries,  // sticky with a trusted owner: others may add entries, but change none of ours
    eOthers,      // another user may change any of its entries
};

struct FolderJudgement {
    FolderChanges changes = FolderChanges::eOthers;
    // The first writer that is not trusted and why it may write, for a refusal ("user 65534
    // (its access list)", "group 100 (its group write bit)", "every user (its mode)"); empty
    // when there is none.
    std::string who;
};

// The judgement of the folder open at fd (an O_PATH descriptor will do), whose fstat is info.
FolderJudgement WhoMayChange(int fd, const struct stat& info);

// Root or this process's user.
bool IsTrustedUser(uid_t user);

}  // namespace platform
