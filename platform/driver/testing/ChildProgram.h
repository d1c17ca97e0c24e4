// Runs a program as a child process for a test and waits for it with a deadline.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace platform::driver::testing {

// The program's exit status, or -1 when it could not start, was killed, or did not end within
// the time (it is then killed).
inline int RunProgram(const std::vector<std::string>& args, int timeoutMs) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    // The child's exit is waited for through its process descriptor, with a deadline.
    const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd entry{exited, POLLIN, 0};
    const bool done = exited >= 0 && poll(&entry, 1, timeoutMs) > 0;
    if (exited >= 0) {
        close(exited);
    }
    if (!done) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace platform::driver::testing
