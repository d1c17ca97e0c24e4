// End to end on a private session bus: the test starts its own dbus-daemon whose service folder
// holds the control's service file, and the real qmzelksrv under a private root; then a Python
// script (python3-dbus) calls the control by its bus name, so the bus starts qmzelkax, and
// adds, lists, conflicts, removes and introspects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/DLL/Examples/ZELKCmd/tests/ProgramRun.h"
#include "src/service/testing/ServiceProcess.h"

namespace qmzelkax {
namespace {

constexpr int kDeadlineMs = 30000;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits up to timeoutMs for the process to end (any parent); true when it ended.
bool WaitForEnd(pid_t pid, int timeoutMs) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        return errno == ESRCH;
    }
    pollfd wait{pidfd, POLLIN, 0};
    const bool ended = poll(&wait, 1, timeoutMs) == 1;
    close(pidfd);
    return ended;
}

// A dbus-daemon of the test's own: a session bus whose services are those of the folder.
class PrivateBus {
public:
    explicit PrivateBus(const std::string& folder) : m_folder(folder) {}
    ~PrivateBus() { Stop(); }

    bool Start() {
        const std::string config = m_folder + "/session.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n <type>session</type>\n <listen>unix:dir="
            << m_folder << "</listen>\n <servicedir>" << m_folder
            << "/services</servicedir>\n <policy context=\"default\">\n"
               "  <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "  <allow eavesdrop=\"true\"/>\n  <allow own=\"*\"/>\n </policy>\n</busconfig>\n";
        // Everything the child needs is made before the fork: it only calls exec-safe functions.
        const std::string configArg = "--config-file=" + config;
        const std::string logPath = LogPath();
        int address[2];
        if (pipe2(address, O_CLOEXEC) != 0) {
            return false;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(address[1], 3);  // without close-on-exec
            const int log =
                open(LogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            dup2(log, 1);
            dup2(log, 2);
            execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--print-address=3",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(address[1]);
        m_address = ReadLine(address[0]);
        close(address[0]);
        return m_pid > 0 && !m_address.empty();
    }

    void Stop() {
        if (m_pid <= 0) {
            return;
        }
        kill(m_pid, SIGTERM);
        if (!WaitForEnd(m_pid, kDeadlineMs)) {
            kill(m_pid, SIGKILL);
        }
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    const std::string& Address() const { return m_address; }
    std::string LogPath() const { return m_folder + "/bus.log"; }

private:
    static std::string ReadLine(int fd) {
        std::string line;
        pollfd wait{fd, POLLIN, 0};
        char c = 0;
        while (poll(&wait, 1, kDeadlineMs) == 1 && read(fd, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }

    std::string m_folder;
    pid_t m_pid = -1;
    std::string m_address;
};

class BusEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tandemix-bus-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        std::filesystem::create_directory(folder + "/services");
        // The service file as installed, naming the program of this build.
        std::string service = ReadFile(QMZELKAX_SERVICE_TEMPLATE);
        const std::string placeholder = "@QMZELKAX_PATH@";
        service.replace(service.find(placeholder), placeholder.size(), QMZELKAX_PROGRAM);
        std::ofstream(folder + "/services/com.quillomark.QMZELK.service") << service;

        ASSERT_TRUE(service_.Start()) << service_.OutputPath();
        // Started after the service: the bus, and so qmzelkax, inherit its TANDEMIX_ROOT.
        bus = std::make_unique<PrivateBus>(folder);
        ASSERT_TRUE(bus->Start()) << ReadFile(bus->LogPath());
    }

    void TearDown() override {
        bus.reset();
        EXPECT_EQ(service_.Stop(), 0) << service_.LogText();
        std::filesystem::remove_all(folder);
    }

    std::string folder;
    tandemix::testing::ServiceProcess service_;
    std::unique_ptr<PrivateBus> bus;
};

TEST_F(BusEndToEnd, AScriptDrivesTheControlThroughTheSessionBus) {
    const auto run =
        zelkcmd::testing::RunProgram(TANDEMIX_SYSTEM_PYTHON, {"python3", QMZELKAX_BUS_CLIENT},
                                     {"DBUS_SESSION_BUS_ADDRESS=" + bus->Address()}, 60000);
    ASSERT_TRUE(run.ended) << run.output << run.errors;
    EXPECT_EQ(run.status, 0) << run.output << run.errors << ReadFile(bus->LogPath());

    std::istringstream lines(run.output);
    std::string pidLine;
    std::getline(lines, pidLine);
    ASSERT_EQ(pidLine.rfind("pid ", 0), 0u) << run.output << run.errors;
    const pid_t program = std::stoi(pidLine.substr(4));
    std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest,
              "event 5 6 1\n"
              "pairs 1\n"
              "pair 5 6\n"
              "info 5 6 0 0 1 0 1 0 0 -1 -1 0 0\n"
              "error com.quillomark.QMZELK.Error.qmzelkErrorPortAlreadyExists\n"
              "message This port (or ports pair) is already exists.\n"
              "last 201\n"
              "pairs 0\n"
              "api 5.9.5\n"
              "method Enable EnumPairs EnumPhysical GetLastError GetPair GetPairInfo "
              "GetPhysical IsEnabled RemoveAll RemoveLoopback RemovePair SetLoopback SetPair "
              "SetPairEx\n"
              "property ApiVersion RequiredApiVersion Version\n"
              "signal OnEventAppState OnEventGeneral OnEventPortSettings\n"
              "signal-args i:PortNo1 i:PortNo2 i:PortType\n")
        << run.errors;

    // The bus going away ends qmzelkax, which ends its API session on the way out.
    bus->Stop();
    EXPECT_TRUE(WaitForEnd(program, kDeadlineMs));
    const std::string log = ReadFile(bus->LogPath());
    EXPECT_EQ(log.find("QmZelkApiUninit() was not called"), std::string::npos) << log;
    EXPECT_EQ(log.find("qmzelkax:"), std::string::npos) << log;
    // A sanitized qmzelkax reports into the bus's log.
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

}  // namespace
}  // namespace qmzelkax
