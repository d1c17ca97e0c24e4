// The tandemix-reg command line: reads, sets, deletes, lists and watches registry keys.
#pragma once

#include <cstdio>

namespace platform::registry::tool {

inline constexpr int kExitDone = 0;
inline constexpr int kExitRefused = 1;  // the registry answered an error
inline constexpr int kExitUsage = 2;

int RunRegTool(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace platform::registry::tool
