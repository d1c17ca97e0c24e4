// Where the system keeps its files. Every answer honours TANDEMIX_ROOT, which puts the whole
// system (state, logs, runtime sockets, port links) under one folder.
#pragma once

#include <cstdint>
#include <string>

#include "platform/descriptor.h"

namespace platform {

enum class Folder {
    MachineState,  // machine registry and service state
    ServiceLogs,   // logs of the service
    UserLogs,      // logs of the client library and the manager
    UserConfig,    // the user's registry
    Runtime,       // the service socket
    PortLinks,     // COM-name links to the virtual ports
};

// TANDEMIX_ROOT without trailing slashes; empty when it is not set.
std::string SystemRoot();

// The folder's path, without a trailing slash. Nothing is created.
std::string FolderPath(Folder folder);

// The folder of another user's registry: under TANDEMIX_ROOT the one folder every user shares
// there, otherwise the default place below that user's home (the user's own XDG_CONFIG_HOME is
// not known to others). Empty for a user the system does not know. Nothing is created.
std::string UserConfigFolderOf(unsigned uid);

// A folder of this process's own, opened from / one step at a time (openat with O_PATH,
// O_DIRECTORY and O_NOFOLLOW from the step above), each step judged by who may change it
// (folder_access.h): every step on the way is changed by nobody but root and this user, or is
// sticky (like /tmp) with the next step theirs, and the folder itself is changed by nobody else.
// Since no other user can then rename, replace or add anything on the way, a path below it names
// what the descriptor holds for as long as that holds.
struct FolderWalk {
    Descriptor folder;        // the folder (O_PATH) when the whole path is safe
    std::uint32_t error = 0;  // ERROR_SUCCESS, or a Windows error number
    std::string refusal;      // why not: names the step and the cause
    bool missing = false;     // without create: a step does not exist, the path is safe so far
};

// Walks to the folder (a relative path counts from the current folder); with create, missing
// steps are made (0755, narrowed by the umask) and a folder made last gets exactly the given
// mode. A symbolic link anywhere on the path, a ".." step, or a step another user may change is
// refused (ERROR_ACCESS_DENIED), as is anything else that is not a folder (ERROR_DIRECTORY);
// nothing is made below a refused step. "." steps are left out.
FolderWalk WalkToFolder(const std::string& path, bool create, unsigned mode);

// Why nothing may be written in the folder (WalkToFolder's refusal), or an empty text when the
// path is safe or a step of it does not exist yet. Nothing is created.
std::string FolderRefusal(const std::string& path);

// Creates the folder and its parents where missing, as WalkToFolder does; the refusal, when
// asked for, says why a path was refused. Returns ERROR_SUCCESS or a Windows error number.
std::uint32_t EnsureFolder(const std::string& path, unsigned mode, std::string* refusal = nullptr);

}  // namespace platform
