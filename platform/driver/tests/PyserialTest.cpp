// pyserial opens a COM link and talks, through this test standing in for the service, to the
// application face of a second port.
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/driver/ApplicationFace.h"
#include "platform/driver/testing/DriverClient.h"
#include "platform/driver/testing/Forwarder.h"
#include "platform/errors.h"

extern char** environ;

namespace platform::driver {
namespace {

using testing::Forwarder;
using testing::PortClient;

constexpr const char* kPython = "/usr/bin/python3";

// Runs the program and waits for it; its exit status, or -1.
int RunProgram(const std::vector<std::string>& args, int timeoutMs) {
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

TEST(Pyserial, OpensTheLinkAndTalksToTheFace) {
    struct stat info {};
    ASSERT_EQ(stat(kPython, &info), 0) << "python3 is missing";
    ASSERT_EQ(RunProgram({kPython, "-c", "import serial"}, 20000), 0)
        << "python3-serial is missing";

    testing::TemporaryRoot root;
    testing::Session session;
    const std::uint32_t com5 = session.Plug("COM5");
    const std::uint32_t com6 = session.Plug("COM6");
    auto port5 = PortClient::Open(com5);
    auto port6 = PortClient::Open(com6);
    ASSERT_TRUE(port5 && port6);
    auto face = FindApplicationFace("COM6");
    ASSERT_TRUE(face);
    {
        Forwarder toSix(port5, port6);
        Forwarder toFive(port6, port5);
        ASSERT_EQ(face->Open(5000), ERROR_SUCCESS);

        std::atomic<int> result{-2};
        std::thread script([&] {
            result = RunProgram({kPython, TANDEMIX_PYSERIAL_SCRIPT, root.LinkPath("COM5")}, 20000);
        });
        EXPECT_EQ(face->ReadExactly(19, 15000), "ping from pyserial\n");
        EXPECT_EQ(face->Write("pong from the face\n", 5000), ERROR_SUCCESS);
        script.join();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(face->Close(5000), ERROR_SUCCESS);
    }
}

}  // namespace
}  // namespace platform::driver
