// The service program run as a process: a private TANDEMIX_ROOT, SIGTERM as the stop, the log
// file and the init system's notifications.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/registry/Registry.h"
#include "platform/registry/tests/ChildProcess.h"
#include "platform/service/tests/NotifySocket.h"

namespace {

namespace reg = platform::registry;
using platform::registry::testing::ChildProcess;
using platform::service::testing::NotifySocket;
using Lines = std::vector<std::string>;

// The limit holds for a single read or receive, not for a whole test, so a loop of several reads
// may wait longer in total.
constexpr int kTimeoutMs = 10000;

// The test process and the program share one store: SetUp puts TANDEMIX_ROOT in this process's
// environment and the child inherits it. A test can therefore plant registry values before the
// start, and look at keys and log files afterwards, with the same platform calls.
class ServiceProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char folder[] = "/tmp/tandemix-program-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root_ = folder;
        // mkdtemp makes the folder with mode 0700; this lets other users list and enter it too.
        ASSERT_EQ(chmod(folder, 0755), 0);
        setenv("TANDEMIX_ROOT", folder, 1);
        ASSERT_TRUE(socket_.Valid());
    }
    void TearDown() override {
        unsetenv("TANDEMIX_ROOT");
        // The overload with an error code does not throw, so a failed removal cannot turn a passed
        // test into a failed one.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // The value is stored as four little-endian bytes of which just the lowest is filled: 3
    // becomes 03 00 00 00, and anything above 255 would be cut.
    static void SetValue(const char* path, const char* name, std::uint32_t value, bool isVolatile) {
        reg::HKEY key = nullptr;
        ASSERT_EQ(
            reg::CreateKey(reg::HKEY_LOCAL_MACHINE, path,
                           isVolatile ? reg::REG_OPTION_VOLATILE : reg::REG_OPTION_NON_VOLATILE,
                           reg::KEY_ALL_ACCESS, &key),
            platform::ERROR_SUCCESS);
        std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), 0, 0, 0};
        EXPECT_EQ(reg::SetValue(key, name, reg::REG_DWORD, bytes, 4), platform::ERROR_SUCCESS);
        reg::CloseKey(key);
    }
    // Any error on opening counts as "not there", not just a missing key.
    static bool KeyExists(const char* path) {
        reg::HKEY key = nullptr;
        if (reg::OpenKey(reg::HKEY_LOCAL_MACHINE, path, reg::KEY_READ, &key) !=
            platform::ERROR_SUCCESS) {
            return false;
        }
        reg::CloseKey(key);
        return true;
    }

    // Going through /usr/bin/env sets the variables in the child alone; the test process keeps its
    // own environment. An empty failAt leaves TANDEMIX_PROBE_FAIL unset, so no step fails.
    std::unique_ptr<ChildProcess> StartProgram(const std::string& failAt = "") {
        std::vector<std::string> argv = {"/usr/bin/env", "NOTIFY_SOCKET=" + socket_.Address()};
        if (!failAt.empty()) {
            argv.push_back("TANDEMIX_PROBE_FAIL=" + failAt);
        }
        argv.push_back(ZELK_SERVICE_PROBE);
        return ChildProcess::Start(argv);
    }
    static Lines ReadUntilEnd(ChildProcess* child) {
        Lines lines;
        std::string line;
        while (child->ReadLine(&line, kTimeoutMs)) {
            lines.push_back(line);
        }
        return lines;
    }
    // Received messages are used up. If one does not come in time the list is shorter than count,
    // so check the size before indexing.
    Lines Notifications(std::size_t count) {
        Lines messages;
        std::string message;
        while (messages.size() < count && socket_.Receive(&message, kTimeoutMs)) {
            messages.push_back(message);
        }
        return messages;
    }
    // Every log file of the service, one after another.
    static std::string ServiceLog() {
        std::string text;
        std::error_code error;
        // With the error code, a missing folder gives an empty text instead of an exception. The
        // order of the files is unspecified, so look for phrases in the result, not for their
        // positions.
        for (const auto& entry : std::filesystem::directory_iterator(
                 platform::FolderPath(platform::Folder::ServiceLogs), error)) {
            std::ifstream file(entry.path());
            text.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        return text;
    }

    std::string root_;
    NotifySocket socket_ = NotifySocket::Abstract();
};

TEST_F(ServiceProgramTest, RunsUntilSigtermThenStopsCleanly) {
    SetValue("SOFTWARE\\Quillomark\\Tandemix", "LogLevel", 3, false);
    SetValue("HARDWARE\\DEVICEMAP\\SERIALCOMM", "\\Device\\Stale0", 1, true);
    auto child = StartProgram();
    ASSERT_NE(child, nullptr);
    Lines started;
    std::string line;
    // The program goes on running after its fourth step, so reading to the end would not finish
    // here. Having seen "enable 1", the test knows that start-up got as far as its last step.
    while (started.size() < 4 && child->ReadLine(&line, kTimeoutMs)) {
        started.push_back(line);
    }
    ASSERT_EQ(started, (Lines{"create api side", "create engine", "run api side", "enable 1"}));
    // The volatile keys of an earlier run are gone once the service runs.
    EXPECT_FALSE(KeyExists("HARDWARE\\DEVICEMAP\\SERIALCOMM"));

    // The second signal checks that a repeated stop does not repeat the teardown: both delete
    // steps are expected once.
    child->Kill(SIGTERM);
    child->Kill(SIGTERM);
    EXPECT_EQ(ReadUntilEnd(child.get()), (Lines{"delete api side", "delete engine"}));
    EXPECT_EQ(child->Wait(), 0);
    EXPECT_EQ(Notifications(4), (Lines{"STATUS=Starting", "READY=1\nSTATUS=Running",
                                       "STOPPING=1\nSTATUS=Stopping", "STATUS=Stopped"}));

    // Read after Wait, when the process has ended and can add nothing more.
    const std::string log = ServiceLog();
    EXPECT_NE(log.find("[SERVICE]"), std::string::npos) << log;
    EXPECT_NE(log.find("Start service. Version program 50905. "), std::string::npos) << log;
    EXPECT_NE(log.find("CZelkService::OnStop:  ("), std::string::npos) << log;
    EXPECT_NE(log.find("Service Stopped.\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("): End of Service startup point."), std::string::npos) << log;
    EXPECT_EQ(log.find("Service stopped with error"), std::string::npos) << log;
}

TEST_F(ServiceProgramTest, AFailedStartUpTearsDownAndExitsWithFailure) {
    auto child = StartProgram("create engine");
    ASSERT_NE(child, nullptr);
    // Both delete steps are expected although "create engine" threw, so teardown does not depend
    // on how far start-up came.
    EXPECT_EQ(ReadUntilEnd(child.get()),
              (Lines{"create api side", "create engine", "delete api side", "delete engine"}));
    // The exit status does not carry the error number; error 2 is found in the last notification
    // and in the log.
    EXPECT_EQ(child->Wait(), 255);
    const Lines notifications = Notifications(4);
    ASSERT_EQ(notifications.size(), 4u);
    // Readiness is announced before the objects are built, so it is sent even in a run whose
    // start-up then fails.
    EXPECT_EQ(notifications[1], "READY=1\nSTATUS=Running");
    EXPECT_EQ(notifications[3], "STATUS=Stopped, error 2");

    const std::string log = ServiceLog();
    EXPECT_NE(log.find("Exception: Error(2), Module(\"DriverSession\"), Line(77), "
                       "Desc(\"no session\")"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Service start-up failed (2). Stopping."), std::string::npos) << log;
    EXPECT_NE(log.find("main:  ("), std::string::npos) << log;
    EXPECT_NE(log.find("Service stopped with error 2."), std::string::npos) << log;
}

TEST_F(ServiceProgramTest, NoLoggerMeansExitAtOnceWithFailure) {
    // A root that is a file: no log folder can be made below it.
    const std::string file = root_ + "/file";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // child starts.
    std::ofstream(file) << "x";
    // Not StartProgram, because this child needs another TANDEMIX_ROOT than the one it would
    // inherit.
    auto child = ChildProcess::Start({"/usr/bin/env", "TANDEMIX_ROOT=" + file,
                                      "NOTIFY_SOCKET=" + socket_.Address(), ZELK_SERVICE_PROBE});
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(ReadUntilEnd(child.get()).empty());
    EXPECT_EQ(child->Wait(), 255);
    std::string message;
    // No waiting is needed: the child has ended, so a message from it would already be here.
    EXPECT_FALSE(socket_.Receive(&message, 0));
}

}  // namespace
