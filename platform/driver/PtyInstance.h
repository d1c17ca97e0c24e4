// Where the ports' pseudo-terminals come from.
//
// Run with the right to mount (root), the service has a devpts instance of its own, mounted
// (newinstance) on the runtime folder's "pts": its ptmx opens for the service's user alone, so a
// node of it is never a terminal of another user's program, and a COM link that outlives the
// service (killed together with its link guard) leads to nothing, or to a terminal of the next
// service, never to a pseudo-terminal that someone else has since been given. Without that right
// the terminals are the system's (/dev/ptmx, /dev/pts/N), as they always were; the link guard is
// then what removes the links when the service ends.
//
// The mount stays inside the service's own folders: only when no other user can change any step
// from / to the folder (WalkToFolder, folders.h: owners, write bits and access lists; sticky like
// /tmp with the next step root's) is an instance mounted, and otherwise the terminals are the
// system's (FolderRefusal says why). The folder is opened step by step without following a link,
// the instance is mounted on that descriptor, and the mount's own descriptor is what the detach
// goes through: a link swapped into the path at any moment can neither move the mount elsewhere
// nor make the detach hit another mount.
//
// One instance per folder and process, shared by every back end of the process: a second mount
// on the same folder would hide the first one's nodes from the paths already handed out. The
// last holder detaches the mount.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/descriptor.h"

namespace platform::driver {

class PtyInstance {
public:
    // The instance for the current runtime folder: the one this process holds already, an
    // instance an earlier run of the service left mounted there, or a new one; the system's
    // terminals when none can be mounted, or the path to the folder is not safe to mount on.
    static std::shared_ptr<PtyInstance> Shared();
    // The folder an own instance is mounted on: the runtime folder's "pts".
    static std::string Folder();
    // Whether a link's target is a pseudo-terminal of the system or of an instance on Folder().
    static bool IsTerminalPath(const std::string& target);
    // Detaches an instance mounted on the folder, if one is and the path to it is safe: what a
    // test does with the instance of a service it killed.
    static void Detach(const std::string& folder);

    ~PtyInstance();
    PtyInstance(const PtyInstance&) = delete;
    PtyInstance& operator=(const PtyInstance&) = delete;

    // A new, unlocked master (non-blocking, close-on-exec) in *master and its slave's path in
    // *slave; the error otherwise, with nothing left open.
    std::uint32_t OpenPair(int* master, std::string* slave) const;
    // True for an own instance, false for the system's terminals.
    bool IsPrivate() const noexcept { return mount_.Valid(); }

private:
    PtyInstance(std::string folder, Descriptor mount)
        : folder_(std::move(folder)), mount_(std::move(mount)) {}

    const std::string folder_;  // where the mount is; empty for the system's terminals
    const Descriptor mount_;    // the mount's root, which the detach goes through
};

}  // namespace platform::driver
