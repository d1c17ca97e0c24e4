/*
 * Starts the service probe as a child process and checks what signals do to it. A process of its
 * own keeps the signals away from the test program. Where the service must be up first, a test
 * waits for the line "running", then sends its signals, reads the output to its end and checks the
 * exit code.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "platform/registry/tests/ChildProcess.h"
#include "platform/service/tests/NotifySocket.h"

namespace platform::service {
namespace {

using platform::registry::testing::ChildProcess;
using testing::NotifySocket;

constexpr int kTimeoutMs = 10000;

// env sets NOTIFY_SOCKET for the child alone or removes it with -u, so a value in the test's own
// environment cannot reach the probe.
std::vector<std::string> ProbeCommand(const std::string& notifyAddress,
                                      const std::string& mode = "") {
    std::vector<std::string> argv = {"/usr/bin/env"};
    if (notifyAddress.empty()) {
        argv.push_back("-u");
        argv.push_back("NOTIFY_SOCKET");
    } else {
        argv.push_back("NOTIFY_SOCKET=" + notifyAddress);
    }
    argv.push_back(SERVICE_PROBE);
    if (!mode.empty()) {
        argv.push_back(mode);
    }
    return argv;
}

// Everything the probe printed after "running", up to its end.
std::vector<std::string> RestOfOutput(ChildProcess* child) {
    std::vector<std::string> lines;
    std::string line;
    while (child->ReadLine(&line, kTimeoutMs)) {
        lines.push_back(line);
    }
    return lines;
}

TEST(StopSignalsTest, SigtermReachesTheStopControlOnceAndOtherSignalsDoNotEndTheService) {
    NotifySocket socket = NotifySocket::Abstract();
    ASSERT_TRUE(socket.Valid());
    auto child = ChildProcess::Start(ProbeCommand(socket.Address()));
    ASSERT_NE(child, nullptr);
    std::string line;
    ASSERT_TRUE(child->ReadLine(&line, kTimeoutMs));
    ASSERT_EQ(line, "running");

    // By default each of these signals ends a process, so the later output shows that the probe
    // withstood them.
    for (int signal : {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) {
        child->Kill(signal);
    }
    for (int i = 0; i < 3; ++i) {
        child->Kill(SIGTERM);
    }
    EXPECT_EQ(RestOfOutput(child.get()),
              (std::vector<std::string>{"control 1", "failed reports 0"}));
    EXPECT_EQ(child->Wait(), 0);

    const std::vector<std::string> expected = {"STATUS=Starting", "READY=1\nSTATUS=Running",
                                               "STOPPING=1\nSTATUS=Stopping", "STATUS=Stopped"};
    // The test owns the socket, so the datagrams can still be read after the child has ended.
    std::vector<std::string> received;
    std::string message;
    while (received.size() < expected.size() && socket.Receive(&message, kTimeoutMs)) {
        received.push_back(message);
    }
    EXPECT_EQ(received, expected);
}

TEST(StopSignalsTest, SigintIsTheStopControlToo) {
    auto child = ChildProcess::Start(ProbeCommand(""));
    ASSERT_NE(child, nullptr);
    std::string line;
    ASSERT_TRUE(child->ReadLine(&line, kTimeoutMs));
    ASSERT_EQ(line, "running");
    // The probe prints "running" before it reports RUNNING, so this signal may still meet a
    // pending start.
    child->Kill(SIGINT);
    EXPECT_EQ(RestOfOutput(child.get()),
              (std::vector<std::string>{"control 1", "failed reports 0"}));
    EXPECT_EQ(child->Wait(), 0);
}

TEST(StopSignalsTest, AStopSignalDuringTheStartIsNotLost) {
    auto child = ChildProcess::Start(ProbeCommand("", "early"));
    ASSERT_NE(child, nullptr);
    // The probe signals itself between its two reports, so the stop has to be kept until RUNNING.
    std::vector<std::string> lines = RestOfOutput(child.get());
    EXPECT_EQ(lines, (std::vector<std::string>{"running", "control 1", "failed reports 0"}));
    EXPECT_EQ(child->Wait(), 0);
}

}  // namespace
}  // namespace platform::service
