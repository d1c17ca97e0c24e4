// zelkcmd: adds, removes, lists, enables and disables virtual pairs and loopbacks through the
// client API library, which it binds at run time. One command per run.
#pragma once

#include <string>
#include <vector>

namespace zelkcmd {

// Runs the command line (args[0] is the program's name) and gives the exit code: 0 for the banner,
// a shown usage text and a command that succeeded; -1 for a syntax error, an unknown help topic, a
// port number beyond COM65535, an unreachable service, a failed API call and a library that
// cannot be bound. Usage texts ("help", "--help", "-h", "/?"), syntax errors and port numbers out
// of range are answered before the service is reached.
int RunZelkCmd(const std::vector<std::string>& args);

}  // namespace zelkcmd
