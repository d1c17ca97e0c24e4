// Runs another program for a test: its output comes back through a pipe, it can be killed, and
// it may run as another user.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::registry::testing {

class ChildProcess {
public:
    // Starts argv[0] with the arguments; standard output (and standard error with mergeErrors)
    // goes to a pipe. With `user` set the child switches to that uid and gid before it starts.
    static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                               bool mergeErrors = false,
                                               std::optional<uid_t> user = std::nullopt);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of output without its line feed; false at the end or after the deadline.
    bool ReadLine(std::string* line, int timeoutMs);
    // Everything until the output ends (at most timeoutMs).
    std::string ReadAll(int timeoutMs);
    void Kill(int signal);
    // The exit code, or 128 + the signal that ended it.
    int Wait();

private:
    ChildProcess(pid_t pid, int output) : pid_(pid), output_(output) {}
    bool Fill(int timeoutMs);

    pid_t pid_;
    int output_;
    bool waited_ = false;
    int status_ = 0;
    std::string buffer_;
    bool ended_ = false;
};

// Runs a program to its end; returns its exit code and its output (standard error included).
int RunProgram(const std::vector<std::string>& argv, std::string* output,
               std::optional<uid_t> user = std::nullopt);

}  // namespace platform::registry::testing
