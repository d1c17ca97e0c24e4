// The base of the tests that run the service program and talk to it as its clients do: the
// program, the request ids, a client's first steps (connect, announce the version, wait for the
// engine), a command and its status, and a program that opens a port's link.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "src/service/api/tests/PacketClient.h"
#include "src/service/testing/LinkProgram.h"
#include "src/service/testing/ServiceProcess.h"

namespace tandemix::testing {

// Whether a new service could take the root's instance lock now: the link guard of a service
// that ended holds it until it has swept that service's links.
inline bool InstanceLockFree() {
    const std::string path = platform::FolderPath(platform::Folder::Runtime) + "/qmzelksrv.lock";
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT;
    }
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

class ServiceClientTest : public ::testing::Test {
protected:
    static constexpr std::uint32_t kVersion = 0x00050905;

    void TearDown() override {
        // What the program wrote to its output: a sanitizer's report ends up there.
        service_.Stop();
        EXPECT_EQ(service_.SanitizerReport(), "");
    }
    std::unique_ptr<PacketClient> Client() {
        auto client = std::make_unique<PacketClient>(service_.SocketPath());
        EXPECT_TRUE(client->Connected());
        return client;
    }
    // Announces this system's version and waits until the engine is attached (the program
    // state is no longer refused).
    void Attach(PacketClient& client) {
        using namespace std::chrono_literals;
        ASSERT_TRUE(client.Send(VersionRequest(nextId_, kVersion, "5.9.5")));
        auto answer = client.Answer(nextId_++);
        ASSERT_TRUE(answer && answer->Word(20) == 1u);
        ASSERT_TRUE(service_.WaitUntil(
            [&] {
                const std::uint32_t id = nextId_++;
                auto state = client.Send(Request(4, id)) ? client.Answer(id) : std::nullopt;
                return state && state->Status() == 0;
            },
            20s));
    }
    std::unique_ptr<PacketClient> Attached() {
        auto client = Client();
        Attach(*client);
        return client;
    }
    // The status of the command's answer, 0xFFFFFFFF when none came.
    std::uint32_t Command(PacketClient& client, std::vector<std::uint8_t> request) {
        const std::uint32_t id = nextId_++;
        Put32(request, 4, id);
        EXPECT_TRUE(client.Send(request));
        auto answer = client.Answer(id);
        return answer ? answer->Status() : 0xFFFFFFFF;
    }
    // A program on the port's link, opened as soon as the link is there; a caller that may
    // have raced a stop or an unplug checks HungUp() and opens again.
    std::unique_ptr<LinkProgram> OpenLink(std::uint32_t number) {
        using namespace std::chrono_literals;
        std::unique_ptr<LinkProgram> program;
        service_.WaitUntil(
            [&] {
                program = std::make_unique<LinkProgram>(service_.PortLink(number));
                return program->IsOpen();
            },
            20s);
        return program;
    }

    // Runs body in a child process as the user (its own group, and the supplementary groups
    // given), with the write end of a pipe; the parent gets the child's process id and the read
    // end in *results. The child ends with body's result, or 2 when it could not become the user.
    static pid_t ForkAsUser(uid_t user, int* results, const std::function<int(int)>& body,
                            const std::vector<gid_t>& groups = {}) {
        int ends[2] = {-1, -1};
        if (pipe(ends) != 0) {
            return -1;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(ends[0]);
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(user) != 0 ||
                setuid(user) != 0) {
                _exit(2);
            }
            _exit(body(ends[1]));
        }
        close(ends[1]);
        *results = ends[0];
        return child;
    }
    // A child of ForkAsUser that goes however the test ends: its pipes are closed (results, and
    // one that tells it what to do where there is one), it is killed and reaped.
    struct ForkedChild {
        pid_t pid;
        int results;
        int commands = -1;
        ~ForkedChild() {
            close(results);
            if (commands >= 0) {
                close(commands);
            }
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    };

    ServiceProcess service_;
    std::uint32_t nextId_ = 1;
};

}  // namespace tandemix::testing
