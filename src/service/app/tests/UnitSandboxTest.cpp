// The service started as its systemd unit starts it, under the unit's sandbox (unit_sandbox sets up
// the namespaces and the system call filter; util-linux setpriv takes away new privileges and every
// capability outside the unit's bounding set): it serves. A pair added with zelkcmd plugs with its
// terminals in the service's own devpts instance, bytes cross the pair, a member of the ports'
// group who is another user opens a port and is named as its opener, a port's loop takes its
// real-time priority while it follows a program that opens the port again and again, and the
// unit's stop command, under the same sandbox, removes what a service killed with its guard left.
// Each capability of the unit's set is what one of those needs: without it, that one fails.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/driver/PtyInstance.h"
#include "platform/rights.h"
#include "sdk/DLL/Examples/ZELKCmd/tests/ProgramRun.h"
#include "src/service/app/tests/ServiceClientTest.h"

namespace tandemix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kNoProcess = 0xFFFFFFFF;
// LeakSanitizer stops a process's threads with ptrace at its exit, which the unit's system call
// filter (@debug) refuses: a sanitized service runs without it here.
#if defined(__SANITIZE_ADDRESS__)
const std::vector<std::string> kSandboxedEnvironment = {"ASAN_OPTIONS=detect_leaks=0"};
#else
const std::vector<std::string> kSandboxedEnvironment;
#endif
constexpr uid_t kNobody = 65534;
constexpr int kDeadlineMs = 20000;

std::string ReadAll(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The words of the unit's setting, all its lines together.
std::vector<std::string> UnitSetting(const std::string& key) {
    std::ifstream unit(TANDEMIX_UNIT_TEMPLATE);
    std::vector<std::string> words;
    for (std::string line; std::getline(unit, line);) {
        if (line.rfind(key + "=", 0) != 0) {
            continue;
        }
        std::istringstream values(line.substr(key.size() + 1));
        for (std::string word; values >> word;) {
            words.push_back(word);
        }
    }
    return words;
}

// A line of /proc/<pid>/status ("NoNewPrivs:\t1"), its value; empty when there is none.
std::string StatusValue(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":\t", 0) == 0) {
            return line.substr(name.size() + 2);
        }
    }
    return "";
}

// The capabilities of a mask as capsh (libcap2-bin) names them ("cap_chown", ...); nothing when
// capsh did not tell.
std::optional<std::set<std::string>> CapshNames(const std::string& mask) {
    const auto result = zelkcmd::testing::RunProgram(
        "/usr/sbin/capsh", {"capsh", "--decode=0x" + mask}, {}, kDeadlineMs);
    const std::size_t equals = result.output.find('=');
    if (result.status != 0 || equals == std::string::npos) {
        return std::nullopt;
    }
    std::set<std::string> names;
    std::istringstream list(result.output.substr(equals + 1));
    for (std::string name; std::getline(list, name, ',');) {
        name.erase(std::remove(name.begin(), name.end(), '\n'), name.end());
        names.insert(name);
    }
    return names;
}

// Whether a thread of the process runs first in, first out.
bool AThreadRunsAtRealTime(pid_t pid) {
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const int policy = sched_getscheduler(std::stoi(task.path().filename().string()));
        if (policy >= 0 && (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO) {
            return true;
        }
    }
    return false;
}

// A port's state in the service's port list.
struct PortState {
    bool opened = false;
    std::uint32_t opener = kNoProcess;
};

class UnitSandboxTest : public ServiceClientTest {
protected:
    // What a sandboxed service did for its clients.
    struct Served {
        bool added = false;        // zelkcmd add 5 6 answered OK
        bool ownInstance = false;  // COM5 leads into the service's devpts instance
        bool exchanged = false;    // bytes crossed from COM5 to COM6
        int memberOpen = -1;       // the errno of the group member's open of COM5, 0 when opened
        pid_t member = 0;
        std::uint32_t memberOpener = kNoProcess;  // COM5's opener as the port list names it
        std::string notes;                        // what zelkcmd said, which opens failed
    };

    void SetUp() override {
#if !defined(__x86_64__)
        GTEST_SKIP() << "unit_sandbox's system call filter is written for x86-64";
#endif
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: the service's own devpts instance and its capabilities";
        }
        if (!platform::PortDeviceGroup()) {
            GTEST_SKIP() << "needs the group dialout, which the ports' terminals are given to";
        }
    }

    // Starts the service under the unit's sandbox, without the capability when one is named.
    static bool StartSandboxed(ServiceProcess& service, const std::string& without = "") {
        std::vector<std::string> command = {UNIT_SANDBOX};
        if (!without.empty()) {
            command.insert(command.end(), {"--without", without});
        }
        command.push_back(TANDEMIX_UNIT_TEMPLATE);
        service.RunUnder(command);
        return service.Start(20s, kSandboxedEnvironment);
    }

    // The virtual port's state in the port list; nothing when the list does not hold it.
    std::optional<PortState> Port(ServiceProcess& service, std::uint32_t number) {
        PacketClient client(service.SocketPath());
        Attach(client);
        const std::uint32_t id = nextId_++;
        auto list = client.Send(Request(100, id)) ? client.Answer(id) : std::nullopt;
        constexpr std::size_t kRecordSize = 48;
        for (std::uint32_t i = 0; list && list->Status() == 0 && i < list->Word(672); ++i) {
            const std::size_t record = 676 + kRecordSize * i;
            // The pair's six words, then physical, its information, enabled, opened, the opener.
            if (record + kRecordSize <= list->bytes.size() && list->Word(record) == number &&
                list->Word(record + 24) == 0) {
                return PortState{list->Word(record + 36) == 1, list->Word(record + 40)};
            }
        }
        return std::nullopt;
    }

    // The port's opener once the service has told its open; kNoProcess when it did not in time.
    std::uint32_t OpenerOnceOpened(ServiceProcess& service, std::uint32_t number) {
        std::uint32_t opener = kNoProcess;
        service.WaitUntil(
            [&] {
                const auto state = Port(service, number);
                opener = state && state->opened ? state->opener : kNoProcess;
                return opener != kNoProcess;
            },
            20s);
        return opener;
    }

    Served Serve(ServiceProcess& service) {
        Served served;
        const auto add = zelkcmd::testing::RunProgram(ZELKCMD_PROGRAM, {"zelkcmd", "add", "5", "6"},
                                                      {}, kDeadlineMs);
        served.added = add.status == 0 && add.output.find("OK") != std::string::npos;
        served.notes =
            "zelkcmd add 5 6: " + std::to_string(add.status) + ", " + add.output + add.errors;
        // An add that comes while the start still plugs the stored ports is answered before its
        // links are there.
        service.WaitUntil(
            [&] {
                return fs::is_symlink(service.PortLink(5)) && fs::is_symlink(service.PortLink(6));
            },
            20s);
        std::error_code error;
        const std::string target = fs::read_symlink(service.PortLink(5), error).string();
        served.ownInstance = target.rfind(platform::driver::PtyInstance::Folder() + "/", 0) == 0;
        {
            LinkProgram one(service.PortLink(5));
            LinkProgram peer(service.PortLink(6));
            // Bytes written before the service has seen both opens may be dropped: write until
            // read.
            served.notes += std::string("; COM5 ") + (one.IsOpen() ? "opened" : "not opened") +
                            ", COM6 " + (peer.IsOpen() ? "opened" : "not opened");
            served.exchanged =
                one.IsOpen() && peer.IsOpen() &&
                service.WaitUntil(
                    [&] { return one.Write("sandbox") && peer.Read(7, 200ms) == "sandbox"; }, 20s);
        }
        // The member's open is told only once the service has seen these closed.
        service.WaitUntil(
            [&] {
                const auto state = Port(service, 5);
                return state && !state->opened;
            },
            20s);
        const std::string link = service.PortLink(5);
        int results = -1;
        served.member = ForkAsUser(
            kNobody, &results,
            [&link](int out) {
                // As a program this user started: its /proc entries are its own.
                prctl(PR_SET_DUMPABLE, 1);
                const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
                const int error = fd < 0 ? errno : 0;
                if (write(out, &error, sizeof error) != sizeof error) {
                    return 3;
                }
                pause();
                return 0;
            },
            {static_cast<gid_t>(*platform::PortDeviceGroup())});
        ForkedChild member{served.member, results};
        if (read(results, &served.memberOpen, sizeof served.memberOpen) !=
            sizeof served.memberOpen) {
            served.memberOpen = -1;
        }
        if (served.memberOpen == 0) {
            served.memberOpener = OpenerOnceOpened(service, 5);
        }
        return served;
    }
};

TEST_F(UnitSandboxTest, TheServiceServesUnderItsUnitsSandbox) {
    ASSERT_TRUE(StartSandboxed(service_)) << service_.LogText() << ReadAll(service_.OutputPath());
    const pid_t pid = service_.Pid();
    EXPECT_EQ(StatusValue(pid, "NoNewPrivs"), "1");
    EXPECT_EQ(StatusValue(pid, "Seccomp"), "2");
    // The bounding set, read back through capsh.
    std::set<std::string> expected;
    for (std::string name : UnitSetting("CapabilityBoundingSet")) {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char letter) { return std::tolower(letter); });
        expected.insert(name);
    }
    EXPECT_EQ(CapshNames(StatusValue(pid, "CapBnd")), expected);

    const Served served = Serve(service_);
    EXPECT_TRUE(served.added) << served.notes;
    EXPECT_TRUE(served.ownInstance) << fs::read_symlink(service_.PortLink(5));
    EXPECT_TRUE(served.exchanged) << served.notes;
    EXPECT_EQ(served.memberOpen, 0) << std::strerror(served.memberOpen);
    EXPECT_EQ(served.memberOpener, static_cast<std::uint32_t>(served.member));

    // A program that opens COM6 again and again, each time until the service has found it: no
    // thread of the service takes a real-time priority for it.
    for (int i = 0; i < 5; ++i) {
        LinkProgram program(service_.PortLink(6));
        ASSERT_TRUE(program.IsOpen());
        EXPECT_EQ(OpenerOnceOpened(service_, 6), static_cast<std::uint32_t>(getpid()));
    }
    EXPECT_FALSE(AThreadRunsAtRealTime(pid));

    // Killed together with its guard (its only child), the service leaves its links and its
    // instance (which the next start takes up again); the unit's stop command, in the same
    // sandbox, removes the links.
    const std::string children =
        ReadAll("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    ASSERT_NE(children, "");
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    ASSERT_EQ(kill(std::stoi(children), SIGKILL), 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(service_.WaitExit(10s), 128 + SIGKILL);
    ASSERT_TRUE(service_.WaitUntil(InstanceLockFree, 10s));
    ASSERT_TRUE(fs::is_symlink(service_.PortLink(5)));
    const auto stop = zelkcmd::testing::RunProgram(
        UNIT_SANDBOX, {UNIT_SANDBOX, TANDEMIX_UNIT_TEMPLATE, service_.Program(), "--remove-links"},
        kSandboxedEnvironment, kDeadlineMs);
    EXPECT_EQ(stop.status, 0) << stop.errors;
    EXPECT_FALSE(fs::is_symlink(service_.PortLink(5)));
}

// Each capability of the unit's set taken out on its own: the one thing it is for fails, and the
// service serves all the same.
TEST_F(UnitSandboxTest, EachCapabilityOfTheUnitIsWhatOneThingNeeds) {
    struct Case {
        const char* capability;
        std::function<bool(const Served&)> failed;
        const char* what;
    };
    const auto opener = [](const Served& served) {
        return served.memberOpen == 0 && served.memberOpener == 0;
    };
    const Case cases[] = {
        {"CAP_SYS_ADMIN", [](const Served& served) { return !served.ownInstance; },
         "the links lead to the machine's terminals, not the service's own instance"},
        {"CAP_CHOWN", [](const Served& served) { return served.memberOpen == EACCES; },
         "the group's members cannot open a port"},
        {"CAP_DAC_READ_SEARCH", opener, "another user's program is not found as the opener"},
        {"CAP_SYS_PTRACE", opener, "another user's program is not found as the opener"},
    };
    std::set<std::string> named;
    for (const Case& each : cases) {
        named.insert(each.capability);
    }
    const auto unitSet = UnitSetting("CapabilityBoundingSet");
    EXPECT_EQ(named, std::set<std::string>(unitSet.begin(), unitSet.end()))
        << "a capability of the unit that no case takes out, or a case for one it lacks";

    for (const Case& each : cases) {
        SCOPED_TRACE(std::string("without ") + each.capability);
        ServiceProcess service;  // a root of its own, this process's TANDEMIX_ROOT meanwhile
        ASSERT_TRUE(StartSandboxed(service, each.capability))
            << service.LogText() << ReadAll(service.OutputPath());
        const Served served = Serve(service);
        EXPECT_TRUE(served.added && served.exchanged)
            << "it serves all the same: " << served.notes << service.LogText();
        EXPECT_TRUE(each.failed(served)) << each.what;
        EXPECT_EQ(service.Stop(), 0);
        EXPECT_EQ(service.SanitizerReport(), "");
    }
}

}  // namespace
}  // namespace tandemix::testing
