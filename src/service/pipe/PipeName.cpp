/*
 * Turns a configured pipe name into its full path, and that path into the socket file that stands
 * for it.
 */
#include "src/service/pipe/PipeName.h"

#include "platform/folders.h"

namespace okvlib {

namespace {

bool BelongsInAFileName(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == '{' || c == '}' || c == ':';
}

}  // namespace

std::string PipePath(const std::string& configuredName) {
    return kPipePrefix + configuredName;
}

std::string PipeSocketPath(const std::string& pipePath) {
    const std::string folder = platform::FolderPath(platform::Folder::Runtime);
    // The match is exact: the service's path with a session suffix such as ":1" takes the general
    // route below and ends in "}:1.sock".
    if (pipePath == PipePath(kServicePipeName)) {
        return folder + "/" + kServiceSocketName;
    }
    const std::size_t slash = pipePath.find_last_of('\\');
    std::string name = slash == std::string::npos ? pipePath : pipePath.substr(slash + 1);
    for (char& c : name) {
        if (!BelongsInAFileName(c)) {
            c = '_';
        }
    }
    // A path that ends in a backslash leaves no name.
    if (name.empty()) {
        name = "pipe";
    }
    return folder + "/" + name + ".sock";
}

}  // namespace okvlib
