// Which process has a terminal open: found by the descriptors in /proc/<pid>/fd.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform::driver {

// The id of a process with the device open, another process's before this one's (the newest
// first when several have it); 0 when none. The scan gives up with 0 once stillOpen, asked now
// and then, answers false.
std::uint32_t FindOpener(const std::string& devicePath,
                         const std::function<bool()>& stillOpen = nullptr);

}  // namespace platform::driver
