/*
 * Starts the child with its standard input and output on two pipes and exchanges single lines with
 * it. Command writes a line, then gathers output in pending_ until a whole line is there. Answers
 * are matched to commands by order alone, so commands go one after another. The destructor closes
 * the child's input first, then waits for its exit and reaps it.
 */
#include "platform/driver/tests/StandIn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace platform::driver::testing {

StandIn::StandIn() {
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the write end of its own input, which would
    // hide the end of input from it; the copies made on 0 and 1 stay open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(TANDEMIX_STANDIN_PATH), nullptr};
    if (posix_spawn(&pid_, TANDEMIX_STANDIN_PATH, &actions, nullptr, argv, environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
}

StandIn::~StandIn() {
    if (toChild_ >= 0) {
        close(toChild_);  // end of input: the child leaves
    }
    if (pid_ > 0) {
        // It leaves at once on end of input; a child stuck in a read is ended.
        const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        // A pidfd turns readable when the process exits, which gives the wait a limit of two
        // seconds that waitpid lacks. Without one the child is killed at once.
        pollfd entry{exited, POLLIN, 0};
        if (exited < 0 || poll(&entry, 1, 2000) <= 0) {
            kill(pid_, SIGKILL);
        }
        if (exited >= 0) {
            close(exited);
        }
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (fromChild_ >= 0) {
        close(fromChild_);
    }
}

std::string StandIn::Command(const std::string& line, int timeoutMs) {
    const std::string text = line + "\n";
    if (write(toChild_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return {};
    }
    // One deadline covers the whole answer, so output arriving in pieces does not restart the
    // time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string answer = pending_.substr(0, end);
            // A read may bring more than one line: of "ok\nne", "ok" is returned and "ne" waits
            // for the next call.
            pending_.erase(0, end + 1);
            return answer;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{fromChild_, POLLIN, 0};
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            return {};
        }
        char buffer[512];
        const ssize_t n = read(fromChild_, buffer, sizeof(buffer));
        if (n <= 0) {
            return {};
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace platform::driver::testing
