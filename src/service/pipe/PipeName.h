// The name of the service's pipe, which the service and the client library build the same way,
// and the socket file that stands for a pipe name on this system.
#pragma once

#include <string>

namespace okvlib {

// What every pipe path begins with.
inline constexpr char kPipePrefix[] = "\\\\.\\pipe\\";

// The configured name of the service's pipe: the prefix once more, then the pipe's own GUID. The
// path opened is kPipePrefix followed by this name.
inline constexpr char kServicePipeName[] = "\\\\.\\pipe\\{6EB78416-D8E8-4BCF-A95F-1237D9517A62}";

// The socket file of the service's pipe, in the runtime folder.
inline constexpr char kServiceSocketName[] = "qmzelksrv.sock";

// kPipePrefix followed by the configured name.
std::string PipePath(const std::string& configuredName);

// The socket that stands for a pipe path: the service's pipe is qmzelksrv.sock in the runtime
// folder; any other pipe is its last name component (characters that do not belong in a file name
// replaced by '_') with ".sock", in the same folder.
std::string PipeSocketPath(const std::string& pipePath);

}  // namespace okvlib
