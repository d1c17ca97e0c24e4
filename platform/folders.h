// Where the system keeps its files. Every answer honours TANDEMIX_ROOT, which puts the whole
// system (state, logs, runtime sockets, port links) under one folder.
#pragma once

#include <cstdint>
#include <string>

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

// Creates the folder and its parents where missing; the last component gets the given mode.
// Returns ERROR_SUCCESS or a Windows error number.
std::uint32_t EnsureFolder(const std::string& path, unsigned mode);

}  // namespace platform
