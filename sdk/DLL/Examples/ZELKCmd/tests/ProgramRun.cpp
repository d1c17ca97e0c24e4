/*
 * Runs a child with a pipe on each output stream, collects both streams until they end or the
 * deadline passes, then reaps the child and turns its wait status into one number. Both pipes are
 * served in one poll loop, because a child blocked on a full pipe that nobody reads would never
 * finish.
 */
#include "sdk/DLL/Examples/ZELKCmd/tests/ProgramRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace zelkcmd::testing {

namespace {

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
    // A variable of extra takes the place of the inherited one of that name (the first of two
    // is the one a program reads).
    const auto named = [&extra](const char* entry) {
        // The comparison includes the equals sign: for "PATH=/x" five characters are compared, so
        // PATHS is not taken for PATH. Each entry needs that sign, since without it npos + 1 wraps
        // to 0 and every variable matches.
        for (const std::string& each : extra) {
            const std::size_t equals = each.find('=');
            if (std::strncmp(entry, each.c_str(), equals + 1) == 0) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "ZELKSTUB_", 9) != 0 && !named(*entry)) {
            entries.emplace_back(*entry);
        }
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

// The pointers lead into texts, which must stay alive and unchanged until the spawn is done. The
// closing null marks the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Reads what is there; false once the stream has ended.
bool Drain(int fd, std::string* into) {
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
        into->append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    // An interrupted read counts as a stream still open; end of file and other errors count as its
    // end.
    return got < 0 && errno == EINTR;
}

}  // namespace

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment, int timeoutMs) {
    ProgramResult result;
    int out[2];
    int err[2];
    // Close-on-exec keeps the original pipe ends out of the started program; the copies made by
    // dup2 below lack the flag and stay open there.
    if (pipe2(out, O_CLOEXEC) != 0) {
        return result;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argTexts = args;
    std::vector<std::string> envTexts = ChildEnvironment(environment);
    std::vector<char*> argv = Pointers(argTexts);
    std::vector<char*> envp = Pointers(envTexts);
    const int spawned =
        posix_spawn(&result.pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends, or the reads would never see the end of the streams
    // after the child exits.
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        result.pid = -1;
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.output, &result.errors};
    int open = 2;
    result.ended = true;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.ended = false;
            kill(result.pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && fds[i].revents != 0 && !Drain(fds[i].fd, sinks[i])) {
                // poll ignores a negative descriptor, so the finished stream drops out while the
                // other keeps its index and its sink.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(result.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed at the deadline normally gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace zelkcmd::testing
