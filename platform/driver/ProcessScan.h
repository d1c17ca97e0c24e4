// Which process has a terminal open: found by the descriptors in /proc/<pid>/fd.
#pragma once

#include <cstdint>
#include <string>

namespace platform::driver {

// The id of a process with the device open, another process's before this one's (the newest
// first when several have it); 0 when none.
std::uint32_t FindOpener(const std::string& devicePath);

}  // namespace platform::driver
