/*
 * Forks and executes a program with its output on a pipe, and gathers that output in buffer_ as it
 * arrives. ReadLine and ReadAll both draw on Fill, the one place that reads the pipe, and both
 * give up at a deadline. Wait reaps the child once and keeps its status, so a later Wait answers
 * from status_ and a later Kill sends nothing.
 */
#include "platform/registry/tests/ChildProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace platform::registry::testing {

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                  bool mergeErrors, std::optional<uid_t> user) {
    // Built before the fork because the child may not allocate; the pointers borrow from argv.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both ends out of other children, whose copy of the write end would hold
    // back end of file; the dup2 copies lack the flag and survive exec.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return nullptr;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(fds[1], STDOUT_FILENO);
        if (mergeErrors) {
            dup2(fds[1], STDERR_FILENO);
        }
        // Groups, then gid, then uid: once the uid is given up, the process may no longer change
        // the other two. Exit code 126 marks a failed switch, 127 a failed exec.
        if (user && (setgroups(0, nullptr) != 0 || setgid(*user) != 0 || setuid(*user) != 0)) {
            _exit(126);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    // While the parent held a write end, its reads would never reach end of file.
    close(fds[1]);
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, fds[0]));
}

ChildProcess::~ChildProcess() {
    if (!waited_) {
        Kill(SIGKILL);
        Wait();
    }
    close(output_);
}

bool ChildProcess::Fill(int timeoutMs) {
    pollfd fd{output_, POLLIN, 0};
    const int ready = poll(&fd, 1, timeoutMs);
    // A timeout leaves ended_ false, so callers can tell it from the end of the output.
    if (ready <= 0) {
        return false;
    }
    char chunk[4096];
    const ssize_t got = read(output_, chunk, sizeof chunk);
    if (got <= 0) {
        ended_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

bool ChildProcess::ReadLine(std::string* line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            *line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A last line without a line feed is not returned; it stays in buffer_, where ReadAll
        // finds it.
        if (ended_ || left.count() <= 0 || (!Fill(static_cast<int>(left.count())) && ended_)) {
            return false;
        }
    }
}

std::string ChildProcess::ReadAll(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ended_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        Fill(static_cast<int>(left.count()));
    }
    std::string all;
    all.swap(buffer_);
    return all;
}

void ChildProcess::Kill(int signal) {
    // Once reaped, the pid may belong to an unrelated process.
    if (!waited_) {
        kill(pid_, signal);
    }
}

int ChildProcess::Wait() {
    if (!waited_) {
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        waited_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

int RunProgram(const std::vector<std::string>& argv, std::string* output, std::optional<uid_t> user) {
    auto child = ChildProcess::Start(argv, true, user);
    if (!child) {
        return -1;
    }
    *output = child->ReadAll(20000);
    return child->Wait();
}

}  // namespace platform::registry::testing
