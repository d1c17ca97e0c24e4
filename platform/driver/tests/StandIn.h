// Runs the program stand-in as a child process and talks to it line by line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace platform::driver::testing {

class StandIn {
public:
    StandIn();
    ~StandIn();
    bool Started() const { return pid_ > 0; }
    std::uint32_t Pid() const { return static_cast<std::uint32_t>(pid_); }
    // Sends the command and waits up to the time for the answer; empty when none came.
    std::string Command(const std::string& line, int timeoutMs = 5000);

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string pending_;
};

}  // namespace platform::driver::testing
