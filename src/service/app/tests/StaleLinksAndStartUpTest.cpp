// The service program's links and start-up refusals under a private TANDEMIX_ROOT: no link
// outlives a service killed with SIGKILL, an overlapped pair on a serial port of the machine
// included; killed together with its guard, no link leads to another user's terminal; a killed
// guard is replaced; a damaged or empty registry database is named, with what to do, and left as
// it is; every refused start says why on standard error; a port-link folder that is a symbolic
// link is not used; a log that cannot be written is reported on standard error once; another
// user can neither open nor hold the instance lock.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/driver/PtyInstance.h"
#include "platform/folders.h"
#include "platform/tests/AccessList.h"
#include "src/service/api/tests/PacketClient.h"
#include "src/service/app/tests/ServiceClientTest.h"
#include "src/service/testing/LinkProgram.h"
#include "src/service/testing/ServiceProcess.h"

namespace tandemix::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Calls condition every few milliseconds until it holds or the deadline passes.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// The link guard of a killed service holds its instance lock until it has swept and ended; a new
// start before that ends at once as a second instance.
bool InstanceLockFree(const ServiceProcess& service) {
    const std::string lock =
        fs::path(service.SocketPath()).parent_path().string() + "/qmzelksrv.lock";
    const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

bool HasComLinks(const std::string& folder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().filename().string().rfind("COM", 0) == 0) {
            return true;
        }
    }
    return false;
}

// A small file of /proc, read with plain calls: empty when the process has gone meanwhile.
std::string ProcText(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "r"),
                                                         std::fclose);
    if (!file) {
        return "";
    }
    char buffer[1024];
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    return std::string(buffer, got);
}

// The live link guard of the service: a child named qmzelksrv-guard that is not a zombie; 0
// when there is none.
pid_t LinkGuardOf(pid_t service) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "pid (comm) state ppid ..."; a process may end while it is read.
        const std::string stat = ProcText(entry.path().string() + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(qmzelksrv-guard)") == std::string::npos) {
            continue;
        }
        char state = 0;
        int parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            parent == service && state != 'Z') {
            return static_cast<pid_t>(std::stoi(name));
        }
    }
    return 0;
}

// Kills the service and its guard as a kill of their process group does, both at once: the
// service is stopped first, since a service that sees its guard end starts another one, which
// would then remove the links.
void KillWithItsGuard(pid_t service) {
    const pid_t guard = LinkGuardOf(service);
    ASSERT_GT(guard, 0);
    ASSERT_EQ(kill(service, SIGSTOP), 0);
    ASSERT_EQ(kill(guard, SIGKILL), 0);
    ASSERT_EQ(kill(service, SIGKILL), 0);
}

// Where the links in the folder lead.
// The links to pseudo-terminals (the virtual ports'), by name.
std::map<std::string, std::string> LinkTargets(const std::string& folder) {
    std::map<std::string, std::string> targets;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        // A link the guard removes while the folder is listed is gone, not an error.
        std::error_code gone;
        const std::string target = fs::read_symlink(entry.path(), gone).string();
        if (!gone && platform::driver::PtyInstance::IsTerminalPath(target)) {
            targets[entry.path().filename().string()] = target;
        }
    }
    return targets;
}

// The file behind a path, as (device, inode); nothing when the path leads nowhere.
std::optional<std::pair<dev_t, ino_t>> NodeOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return std::make_pair(info.st_dev, info.st_ino);
}

using StaleLinksAndStartUpTest = ServiceClientTest;

// How soon a killed service's guard has removed its links: a moment, which a sanitized guard
// (reading the device map through a sanitized store) stretches to about a second.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kGuardWithin{5000};
#else
constexpr std::chrono::milliseconds kGuardWithin{1000};
#endif

TEST_F(StaleLinksAndStartUpTest, NoLinkLeadsToAnotherUsersTerminalOnceServiceAndGuardAreKilled) {
    constexpr uid_t kNobody = 65534;
    constexpr int kTerminals = 16;
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service's own pseudo-terminals and a second user";
    }
    ASSERT_TRUE(service_.Start()) << service_.LogText();
    auto client = Attached();
    ASSERT_EQ(Command(*client, AddPairRequest(0, 5, 6)), 0u);
    ASSERT_EQ(Command(*client, AddPairRequest(0, 9, 9)), 0u);
    ASSERT_TRUE(service_.WaitUntil(
        [&] { return LinkTargets(service_.PortLinksFolder()).size() == 3; }, 20s));
    const auto targets = LinkTargets(service_.PortLinksFolder());
    for (const auto& [name, target] : targets) {
        EXPECT_EQ(target.rfind(service_.Root() + "/run/tandemix/pts/", 0), 0u)
            << name << " leads to " << target;
    }
    // Killed together, as a kill of the process group does: nobody removes the links.
    KillWithItsGuard(service_.Pid());
    EXPECT_EQ(service_.WaitExit(10s), 128 + SIGKILL);

    // Another user's program opens new pseudo-terminals, as many as the numbers just freed and
    // more; it reports the nodes it was given.
    int results = -1;
    const pid_t child = ForkAsUser(kNobody, &results, [](int out) {
        for (int i = 0; i < kTerminals; ++i) {
            const int master = posix_openpt(O_RDWR | O_NOCTTY);
            char name[64] = {};
            struct stat info {};
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
                ptsname_r(master, name, sizeof name) != 0 || stat(name, &info) != 0) {
                return 3;
            }
            const std::pair<dev_t, ino_t> node{info.st_dev, info.st_ino};
            if (write(out, &node, sizeof node) != sizeof node) {
                return 4;
            }
        }
        close(out);
        pause();  // keeps the terminals until the test has looked
        return 0;
    });
    ASSERT_GT(child, 0);
    std::set<std::pair<dev_t, ino_t>> given;
    for (int i = 0; i < kTerminals; ++i) {
        std::pair<dev_t, ino_t> node{};
        ASSERT_EQ(read(results, &node, sizeof node), static_cast<ssize_t>(sizeof node));
        given.insert(node);
    }
    close(results);
    for (const auto& [name, target] : LinkTargets(service_.PortLinksFolder())) {
        const auto node = NodeOf(service_.PortLinksFolder() + "/" + name);
        EXPECT_TRUE(!node || given.count(*node) == 0)
            << name << " leads to " << target << ", a terminal of user " << kNobody;
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The next start finds its instance, sweeps the links and serves the ports again.
    ASSERT_TRUE(service_.Start()) << service_.LogText();
    EXPECT_TRUE(service_.WaitUntil([&] { return fs::is_symlink(service_.PortLink(9)); }, 20s));
}

TEST_F(StaleLinksAndStartUpTest, AKilledLinkGuardIsReplaced) {
    ASSERT_TRUE(service_.Start()) << service_.LogText();
    auto client = Attached();
    ASSERT_EQ(Command(*client, AddPairRequest(0, 9, 9)), 0u);
    ASSERT_TRUE(service_.WaitUntil([&] { return fs::is_symlink(service_.PortLink(9)); }, 20s));
    const pid_t first = LinkGuardOf(service_.Pid());
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    pid_t second = 0;
    EXPECT_TRUE(service_.WaitUntil(
        [&] {
            second = LinkGuardOf(service_.Pid());
            return second > 0 && second != first;
        },
        10s))
        << service_.LogText();
    // The first is reaped, not left a zombie.
    EXPECT_TRUE(
        service_.WaitUntil([&] { return !fs::exists("/proc/" + std::to_string(first)); }, 10s));
    EXPECT_TRUE(service_.WaitUntil(
        [&] { return service_.LogText().find("a new one (process") != std::string::npos; }, 10s));
    // The new guard is armed: it removes the links to pseudo-terminals when the service is killed.
    ASSERT_EQ(kill(service_.Pid(), SIGKILL), 0);
    EXPECT_TRUE(WaitFor([&] { return LinkTargets(service_.PortLinksFolder()).empty(); }, 5000ms))
        << "links left after the kill";
    EXPECT_EQ(service_.WaitExit(10s), 128 + SIGKILL);
}

TEST_F(StaleLinksAndStartUpTest, NoLinkOutlivesAServiceKilledWithSigkill) {
    ASSERT_TRUE(service_.Start()) << service_.LogText();
    auto client = Attached();
    ASSERT_EQ(Command(*client, AddPairRequest(0, 5, 6)), 0u);
    ASSERT_EQ(Command(*client, AddPairRequest(0, 9, 9)), 0u);
    ASSERT_TRUE(service_.WaitUntil(
        [&] {
            return fs::is_symlink(service_.PortLink(5)) && fs::is_symlink(service_.PortLink(6)) &&
                   fs::is_symlink(service_.PortLink(9));
        },
        20s));
    ASSERT_EQ(kill(service_.Pid(), SIGKILL), 0);
    const auto killed = Clock::now();
    EXPECT_TRUE(WaitFor([&] { return !HasComLinks(service_.PortLinksFolder()); }, kGuardWithin))
        << "links left " << kGuardWithin.count() << " ms after the kill";
    GTEST_LOG_(INFO)
        << "links gone "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()
        << " ms after the kill";
    EXPECT_EQ(service_.WaitExit(10s), 128 + SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return InstanceLockFree(service_); }, 5000ms));
    // A new start finds a clean folder and serves the pairs again.
    ASSERT_TRUE(service_.Start()) << service_.LogText() << ReadAll(service_.OutputPath());
    EXPECT_TRUE(service_.WaitUntil([&] { return fs::is_symlink(service_.PortLink(9)); }, 20s));
}

// The COM link the service gives one of the machine's own serial ports (COM1 -> /dev/ttyS0):
// its number, and the node; 0 when the machine has none.
std::uint32_t MachinePortLink(const std::string& folder, std::string& node) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (!error && name.rfind("COM", 0) == 0 &&
            name.find_first_not_of("0123456789", 3) == std::string::npos &&
            !platform::driver::PtyInstance::IsTerminalPath(target)) {
            node = target;
            return static_cast<std::uint32_t>(std::stoul(name.substr(3)));
        }
    }
    return 0;
}

// A pair over one of the machine's serial ports (an overlapped port): COM<n> leads to the virtual
// port, which exchanges data with its peer, and COM<n>_ZELK_OVL to the machine's device. A kill
// leaves no link at all; the next start plugs the pair over the port again, and its removal
// gives COM<n> back to the device with no alias left. The device node is never opened.
TEST_F(StaleLinksAndStartUpTest, AnOverlappedPairOnAMachinePortLeavesNothingAfterSigkill) {
    ASSERT_TRUE(service_.Start()) << service_.LogText();
    std::string node;
    const std::uint32_t number = MachinePortLink(service_.PortLinksFolder(), node);
    if (number == 0) {
        GTEST_SKIP() << "this machine has no serial port of its own";
    }
    constexpr std::uint32_t kPeer = 200;
    const std::string own = service_.PortLink(number);
    const std::string alias = own + "_ZELK_OVL";
    const auto target = [](const std::string& link) {
        std::error_code error;
        return fs::read_symlink(link, error).string();
    };
    const auto overlapped = [&] {
        return platform::driver::PtyInstance::IsTerminalPath(target(own)) &&
               target(alias) == node && fs::is_symlink(service_.PortLink(kPeer));
    };
    {
        auto client = Attached();
        ASSERT_EQ(Command(*client, AddPairRequest(0, number, kPeer)), 0u);
        ASSERT_TRUE(service_.WaitUntil(overlapped, 20s)) << service_.LogText();
        LinkProgram one(own);
        LinkProgram peer(service_.PortLink(kPeer));
        ASSERT_TRUE(one.IsOpen() && peer.IsOpen());
        // Bytes written before the service has seen both opens may be dropped: write until read.
        EXPECT_TRUE(service_.WaitUntil(
            [&] { return one.Write("over COM") && peer.Read(8, 200ms) == "over COM"; }, 20s));
    }
    ASSERT_EQ(kill(service_.Pid(), SIGKILL), 0);
    EXPECT_TRUE(WaitFor([&] { return !HasComLinks(service_.PortLinksFolder()); }, 5000ms))
        << "links left after the kill";
    EXPECT_EQ(service_.WaitExit(10s), 128 + SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return InstanceLockFree(service_); }, 5000ms));

    ASSERT_TRUE(service_.Start()) << service_.LogText() << ReadAll(service_.OutputPath());
    ASSERT_TRUE(service_.WaitUntil(overlapped, 20s)) << service_.LogText();
    auto client = Attached();
    ASSERT_EQ(Command(*client, RemovePairRequest(0, number, kPeer)), 0u);
    EXPECT_TRUE(
        service_.WaitUntil([&] { return target(own) == node && !fs::is_symlink(alias); }, 20s));
    EXPECT_EQ(service_.Stop(), 0) << service_.LogText();
    EXPECT_FALSE(HasComLinks(service_.PortLinksFolder()));
}

// The systemd unit's stop command (ExecStopPost, without the "-" that tells systemd to ignore its
// exit code), with the program path the installation writes in.
std::string UnitStopCommand(const std::string& program) {
    std::ifstream unit(TANDEMIX_UNIT_TEMPLATE);
    const std::string key = "ExecStopPost=-";
    const std::string placeholder = "@QMZELKSRV_PATH@";
    std::string line;
    while (std::getline(unit, line)) {
        if (line.rfind(key, 0) != 0) {
            continue;
        }
        std::string command = line.substr(key.size());
        const std::size_t at = command.find(placeholder);
        return at == std::string::npos ? command : command.replace(at, placeholder.size(), program);
    }
    return "";
}

// The exit code of a shell command run as the unit runs it (this process's TANDEMIX_ROOT is the
// service's); -1 when it did not end normally.
int RunCommand(const std::string& command) {
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Killed together with its guard, a root service leaves its links: to its own devpts instance's
// terminals, the machine's serial ports' (and, with an overlapped pair on one of them, that port's
// alias). The unit's stop command removes every one of them; while a service runs it touches
// nothing.
TEST_F(StaleLinksAndStartUpTest, TheUnitsStopCommandRemovesWhatAServiceKilledWithItsGuardLeaves) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service's own devpts instance";
    }
    const std::string stop = UnitStopCommand(service_.Program());
    ASSERT_NE(stop.find(service_.Program()), std::string::npos) << stop;
    ASSERT_TRUE(service_.Start()) << service_.LogText();
    std::string node;
    const std::uint32_t machinePort = MachinePortLink(service_.PortLinksFolder(), node);
    {
        auto client = Attached();
        ASSERT_EQ(Command(*client, AddPairRequest(0, 5, 6)), 0u);
        ASSERT_EQ(Command(*client, AddPairRequest(0, 9, 9)), 0u);
        if (machinePort != 0) {
            ASSERT_EQ(Command(*client, AddPairRequest(0, machinePort, 200)), 0u);
        }
    }
    const std::size_t virtualLinks = machinePort != 0 ? 5 : 3;
    ASSERT_TRUE(service_.WaitUntil(
        [&] { return LinkTargets(service_.PortLinksFolder()).size() == virtualLinks; }, 20s));
    const std::string alias = service_.PortLink(machinePort) + "_ZELK_OVL";
    EXPECT_TRUE(machinePort == 0 || fs::is_symlink(alias));

    // While it runs, the stop command leaves its links alone.
    EXPECT_EQ(RunCommand(stop), 1);
    EXPECT_EQ(LinkTargets(service_.PortLinksFolder()).size(), virtualLinks);

    KillWithItsGuard(service_.Pid());
    EXPECT_EQ(service_.WaitExit(10s), 128 + SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return InstanceLockFree(service_); }, 5000ms));
    ASSERT_EQ(LinkTargets(service_.PortLinksFolder()).size(), virtualLinks)
        << "nobody removes the links of a service killed with its guard";

    EXPECT_EQ(RunCommand(stop), 0) << stop;
    std::string left;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(service_.PortLinksFolder(), error)) {
        left += " " + entry.path().filename().string();
    }
    EXPECT_FALSE(HasComLinks(service_.PortLinksFolder())) << "left:" << left;
    // The next start finds the folder clean and plugs the pairs again.
    ASSERT_TRUE(service_.Start()) << service_.LogText() << ReadAll(service_.OutputPath());
    EXPECT_TRUE(service_.WaitUntil([&] { return fs::is_symlink(service_.PortLink(9)); }, 20s));
}

// A stopped process that is let go on however the test ends: a guard held still by the test
// finishes its sweep and ends.
struct HeldStill {
    pid_t pid;
    ~HeldStill() { kill(pid, SIGCONT); }
};

// qmzelksrv --remove-links beside a live service, and beside the live guard of a service that was
// killed: the guard holds the root's instance lock as long as it lives, so the command refuses,
// says why on standard error and removes nothing. Once the guard has swept and ended, the
// command runs on an empty folder.
TEST_F(StaleLinksAndStartUpTest, RemoveLinksBesideALiveServiceOrGuardRemovesNothingAndSaysWhy) {
    const std::string errors = service_.Root() + "/remove-links.err";
    const auto removeLinks = [&] {
        std::remove(errors.c_str());
        return RunCommand(service_.Program() + " --remove-links 2>" + errors);
    };
    const std::string refusal =
        "qmzelksrv --remove-links: a service or its link guard still runs; its links stay.\n";
    ASSERT_TRUE(service_.Start()) << service_.LogText();
    {
        auto client = Attached();
        ASSERT_EQ(Command(*client, AddPairRequest(0, 5, 6)), 0u);
        ASSERT_EQ(Command(*client, AddPairRequest(0, 9, 9)), 0u);
    }
    ASSERT_TRUE(service_.WaitUntil(
        [&] { return LinkTargets(service_.PortLinksFolder()).size() == 3; }, 20s));
    const auto links = LinkTargets(service_.PortLinksFolder());

    EXPECT_EQ(removeLinks(), 1);
    EXPECT_EQ(ReadAll(errors), refusal);
    EXPECT_EQ(LinkTargets(service_.PortLinksFolder()), links) << "beside the service";

    // The service ends while its guard is held still: the guard lives on, armed, and has not swept.
    const pid_t guard = LinkGuardOf(service_.Pid());
    ASSERT_GT(guard, 0);
    ASSERT_EQ(kill(guard, SIGSTOP), 0);
    const HeldStill held{guard};
    ASSERT_EQ(kill(service_.Pid(), SIGKILL), 0);
    EXPECT_EQ(service_.WaitExit(10s), 128 + SIGKILL);
    EXPECT_EQ(removeLinks(), 1);
    EXPECT_EQ(ReadAll(errors), refusal);
    EXPECT_EQ(LinkTargets(service_.PortLinksFolder()), links) << "beside the guard";

    ASSERT_EQ(kill(guard, SIGCONT), 0);
    EXPECT_TRUE(WaitFor([&] { return InstanceLockFree(service_); }, 5000ms));
    EXPECT_TRUE(LinkTargets(service_.PortLinksFolder()).empty()) << "the guard swept";
    EXPECT_EQ(removeLinks(), 0) << ReadAll(errors);
}

// A root service whose devpts folder (the runtime folder's "pts") another user could change (here
// it is that user's) mounts nothing there: it runs on the machine's pseudo-terminals, and its log
// names the folder and why. (A root or runtime folder another user could change is not used at
// all: UnsafeFoldersTest.)
TEST(ServiceOnAnUnsafeRootTest, UsesTheMachinesTerminalsAndLogsWhy) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: only a root service mounts an instance of its own";
    }
    char pattern[] = "/tmp/tandemix-unsafe-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    const std::string pts = root + "/run/tandemix/pts";
    fs::create_directories(pts);
    ASSERT_EQ(chown(pts.c_str(), 65534, 65534), 0);
    {
        ServiceProcess service(root);
        ASSERT_TRUE(service.Start()) << ReadAll(service.OutputPath());
        const std::string expected = "No pseudo-terminals of the service's own are mounted on " +
                                     pts + ": " + pts +
                                     " (owner 65534, mode 0755) may be changed by user 65534 (its "
                                     "owner). The ports use the machine's (/dev/pts).";
        EXPECT_TRUE(service.WaitUntil(
            [&] { return service.LogText().find(expected) != std::string::npos; }, 20s))
            << service.LogText();
        EXPECT_EQ(service.Stop(), 0);
        EXPECT_EQ(Occurrences(service.LogText(), "No pseudo-terminals of the service's own"), 1u);
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

// Another user (uid 65534) who tries before every start to open the instance lock file and, where
// it may, to hold a shared lock on it as long as it can (taken again the moment a killed
// service lets go) keeps no start out: the file is the service's own. Five starts, each right
// after a kill -9, all serve.
TEST_F(StaleLinksAndStartUpTest, AnotherUserCannotHoldTheInstanceLock) {
    constexpr uid_t kNobody = 65534;
    constexpr int kRounds = 5;
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to try the lock as a second user (uid 65534)";
    }
    const std::string lock =
        fs::path(service_.SocketPath()).parent_path().string() + "/qmzelksrv.lock";
    ASSERT_TRUE(service_.Start()) << service_.LogText();
    ASSERT_EQ(chmod(service_.Root().c_str(), 0755), 0);
    int commands[2] = {-1, -1};
    ASSERT_EQ(pipe(commands), 0);
    int results = -1;
    // Each byte from the test: one more try. It answers open's errno (0 when it opened the file).
    const pid_t child = ForkAsUser(kNobody, &results, [&](int out) {
        close(commands[1]);
        std::vector<int> held;
        char go = 0;
        while (read(commands[0], &go, 1) == 1) {
            const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            const int error = fd < 0 ? errno : 0;
            if (write(out, &error, sizeof error) != sizeof error) {
                return 3;
            }
            if (fd >= 0) {
                flock(fd, LOCK_SH);  // waits for the service to let go, then holds it
                held.push_back(fd);
            }
        }
        return 0;
    });
    close(commands[0]);
    ASSERT_GT(child, 0);
    // However the test ends: the other user's process goes, and with it what it holds.
    const ForkedChild other{child, results, commands[1]};
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(write(commands[1], "g", 1), 1);
        int error = -1;
        ASSERT_EQ(read(results, &error, sizeof error), static_cast<ssize_t>(sizeof error));
        EXPECT_EQ(error, EACCES);
        Attached();  // served
        ASSERT_EQ(kill(service_.Pid(), SIGKILL), 0);
        EXPECT_EQ(service_.WaitExit(10s), 128 + SIGKILL);
        ASSERT_TRUE(WaitFor([&] { return InstanceLockFree(service_); }, 5000ms));
        ASSERT_TRUE(service_.Start()) << service_.LogText() << ReadAll(service_.OutputPath());
    }
}

// A start while another of root's processes holds the machine registry's write lock says that
// the store is busy and names it (the database, which only root may reach), rather than blaming
// the owner of the file or calling it damaged.
TEST_F(StaleLinksAndStartUpTest, AStartBesideABusyRegistryNamesTheBusyStore) {
    ASSERT_TRUE(service_.Start()) << service_.LogText();
    ASSERT_EQ(service_.Stop(), 0);
    ASSERT_TRUE(WaitFor([&] { return InstanceLockFree(service_); }, 5000ms));
    const std::string file =
        platform::FolderPath(platform::Folder::MachineState) + "/private/registry.db";
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closed(writer, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(service_.Launch());
    EXPECT_EQ(service_.WaitExit(30s), 255);
    const std::string output = ReadAll(service_.OutputPath());
    EXPECT_NE(output.find("qmzelksrv: ClearVolatileKeys: the store " + file + " is busy"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("must run as the user"), std::string::npos) << output;
    EXPECT_EQ(output.find("damaged"), std::string::npos) << output;
}

TEST_F(StaleLinksAndStartUpTest, ADamagedRegistryIsNamedAndLeftAsItIs) {
    // Garbage, and the empty file that a crash or a full disk leaves between two runs.
    for (const std::string& damaged : {std::string(8192, '\x5a'), std::string()}) {
        SCOPED_TRACE(damaged.size());
        ServiceProcess service;  // a root of its own for each
        const std::string database =
            platform::FolderPath(platform::Folder::MachineState) + "/registry.db";
        fs::create_directories(fs::path(database).parent_path());
        std::ofstream(database, std::ios::binary) << damaged;
        ASSERT_TRUE(service.Launch());
        const auto code = service.WaitExit(30s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 255);
        const std::string output = ReadAll(service.OutputPath());
        EXPECT_NE(output.find(database), std::string::npos) << output;
        EXPECT_NE(output.find("Move it aside (mv " + database + " " + database + ".damaged)"),
                  std::string::npos)
            << output;
        EXPECT_EQ(ReadAll(database), damaged) << "the damaged database was changed";
        EXPECT_FALSE(fs::exists(database + "-journal"));
    }
}

// The database of a service that ran, cut to its header by a crash with its log and log index
// beside it: the start names it and leaves the three as they were; moved aside, the next start
// takes up what other users last read of it.
TEST_F(StaleLinksAndStartUpTest, ADamagedRegistryWithItsLogIsLeftAsItIs) {
    ASSERT_TRUE(service_.Start()) << service_.LogText();
    ASSERT_EQ(Command(*Attached(), AddPairRequest(0, 5, 6)), 0u);
    ASSERT_EQ(kill(service_.Pid(), SIGKILL), 0);
    EXPECT_EQ(service_.WaitExit(10s), 128 + SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return InstanceLockFree(service_); }, 5000ms));
    const std::string database =
        platform::FolderPath(platform::Folder::MachineState) + "/private/registry.db";
    ASSERT_TRUE(fs::exists(database + "-wal"));
    fs::resize_file(database, 100);
    std::map<std::string, std::string> before;
    for (const char* beside : {"", "-wal", "-shm"}) {
        before[beside] = ReadAll(database + beside);
    }
    ASSERT_TRUE(service_.Launch());
    EXPECT_EQ(service_.WaitExit(30s), 255);
    const std::string output = ReadAll(service_.OutputPath());
    EXPECT_NE(output.find("the machine registry " + database + " is damaged"), std::string::npos)
        << output;
    for (const char* beside : {"", "-wal", "-shm"}) {
        EXPECT_EQ(ReadAll(database + beside), before[beside]) << beside << " was changed";
    }
    fs::rename(database, database + ".damaged");
    ASSERT_TRUE(service_.Start()) << service_.LogText() << ReadAll(service_.OutputPath());
    auto list = Attached();
    const std::uint32_t id = nextId_++;
    ASSERT_TRUE(list->Send(Request(100, id)));
    const auto ports = list->Answer(id);
    ASSERT_TRUE(ports.has_value());
    std::vector<std::uint32_t> virtualPorts;
    for (std::uint32_t i = 0; i < ports->Word(672); ++i) {
        if (ports->Word(676 + 48 * i + 24) == 0) {
            virtualPorts.push_back(ports->Word(676 + 48 * i));
        }
    }
    EXPECT_EQ(virtualPorts, (std::vector<std::uint32_t>{5, 6})) << "the pair that the copy held";
}

// A start that something in the service's folders makes impossible.
struct RefusedStart {
    const char* name;
    std::function<void(const ServiceProcess&)> plant;
    std::function<std::string(const ServiceProcess&)> line;  // what standard error must say
};

TEST_F(StaleLinksAndStartUpTest, EveryRefusedStartSaysWhatAndWhyOnStandardError) {
    const auto database = [](const ServiceProcess&) {
        return platform::FolderPath(platform::Folder::MachineState) + "/registry.db";
    };
    std::vector<RefusedStart> cases = {
        {"a file where the socket goes",
         [](const ServiceProcess& service) {
             fs::create_directories(fs::path(service.SocketPath()).parent_path());
             std::ofstream(service.SocketPath()) << "not a socket";
         },
         [](const ServiceProcess& service) {
             return "qmzelksrv: the service cannot start: the pipe " + service.SocketPath() +
                    " cannot be set up: something that is not a socket stands in its place; "
                    "remove it (error 80).";
         }},
        {"a registry that is a symbolic link",
         [&](const ServiceProcess& service) {
             fs::create_directories(fs::path(database(service)).parent_path());
             std::ofstream(service.Root() + "/elsewhere.db") << "";
             fs::create_symlink(service.Root() + "/elsewhere.db", database(service));
         },
         [&](const ServiceProcess& service) {
             return "the machine registry " + database(service) +
                    " is a symbolic link, which the service does not follow";
         }},
        {"a registry that is a folder",
         [&](const ServiceProcess& service) { fs::create_directories(database(service)); },
         [&](const ServiceProcess& service) {
             return "the machine registry " + database(service) +
                    " is a folder, not a database file";
         }},
        {"a registry of a newer layout",
         [&](const ServiceProcess& service) {
             fs::create_directories(fs::path(database(service)).parent_path());
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(database(service).c_str(), &db), SQLITE_OK);
             EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr),
                       SQLITE_OK);
             sqlite3_close(db);
         },
         [&](const ServiceProcess& service) {
             return "the machine registry " + database(service) +
                    " has a layout this release does not know (a newer release wrote it) and is "
                    "left as it is.";
         }},
    };
    if (geteuid() == 0) {
        cases.push_back(
            {"a runtime folder (the socket's and the instance lock's) of another user",
             [](const ServiceProcess& service) {
                 const std::string folder = fs::path(service.SocketPath()).parent_path().string();
                 fs::create_directories(folder);
                 ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
             },
             [](const ServiceProcess& service) {
                 const std::string folder = fs::path(service.SocketPath()).parent_path().string();
                 return "qmzelksrv: the service cannot start: its instance lock " + folder +
                        "/qmzelksrv.lock is not taken: " + folder +
                        " (owner 65534, mode 0755) may be changed by user 65534 (its owner) "
                        "(error 5).";
             }});
    }
    for (const RefusedStart& test : cases) {
        SCOPED_TRACE(test.name);
        ServiceProcess service;
        test.plant(service);
        ASSERT_TRUE(service.Launch());
        const auto code = service.WaitExit(30s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 255);
        const std::string output = ReadAll(service.OutputPath());
        const std::string expected = test.line(service);
        const std::size_t at = output.find(expected);
        ASSERT_NE(at, std::string::npos) << output;
        // One line, and the program's own: it begins with the program's name.
        const std::size_t newline = output.rfind('\n', at);
        const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
        const std::string line = output.substr(start, output.find('\n', at) - start);
        EXPECT_EQ(line.rfind("qmzelksrv: ", 0), 0u) << output;
        EXPECT_EQ(Occurrences(output, "qmzelksrv: "), 1u) << output;
    }
}

TEST_F(StaleLinksAndStartUpTest, APortLinkFolderThatIsASymbolicLinkIsNotUsed) {
    const std::string elsewhere = service_.Root() + "/elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(fs::path(service_.PortLinksFolder()).parent_path());
    fs::create_directory_symlink(elsewhere, service_.PortLinksFolder());
    ASSERT_TRUE(service_.Start()) << service_.LogText();
    auto client = Attached();
    Command(*client, AddPairRequest(0, 9, 9));
    // The plug has been tried once the list has been answered after it.
    const std::uint32_t id = nextId_++;
    ASSERT_TRUE(client->Send(Request(100, id)));
    auto list = client->Answer(id);
    ASSERT_TRUE(list.has_value());
    EXPECT_FALSE(HasComLinks(elsewhere)) << "a link was made in the folder the link leads to";
    EXPECT_TRUE(fs::is_symlink(service_.PortLinksFolder()));
}

TEST_F(StaleLinksAndStartUpTest, ALogThatCannotBeWrittenIsReportedOnceOnStandardError) {
    const std::string logs = service_.LogFolder();
    const std::string elsewhere = service_.Root() + "/elsewhere-logs";
    fs::create_directories(elsewhere);
    fs::create_directories(fs::path(logs).parent_path());
    fs::create_directory_symlink(elsewhere, logs);
    ASSERT_TRUE(service_.Start()) << ReadAll(service_.OutputPath());
    auto client = Attached();
    EXPECT_EQ(Command(*client, AddPairRequest(0, 9, 9)), 0u);
    EXPECT_EQ(service_.Stop(), 0);
    const std::string output = ReadAll(service_.OutputPath());
    EXPECT_EQ(Occurrences(output, "cannot be written"), 1u) << output;
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Everything below the folder, links not followed: each entry's kind, mode, owner and size; the
// service's standard output, which the test itself writes, left out.
std::map<std::string, std::string> Inventory(const std::string& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename() == "qmzelksrv.out") {
            continue;
        }
        struct stat info {};
        lstat(entry.path().c_str(), &info);
        found[entry.path().string()] = std::to_string(info.st_mode) + "/" +
                                       std::to_string(info.st_uid) + "/" +
                                       std::to_string(info.st_size);
    }
    return found;
}

// A start under a TANDEMIX_ROOT with a folder another user may change on the way (its owner, a
// group's write bit, an access list), or with a link on the way: it ends (255) before it writes,
// mounts or makes anything there or where the link leads, and a line of its own on standard
// error names the folder and the cause.
TEST(UnsafeFoldersTest, AStartOnAPathAnotherUserMayChangeMakesNothingThereAndNamesTheFolder) {
    constexpr uid_t kNobody = 65534;
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give folders to another user (uid 65534)";
    }
    struct Case {
        const char* what;
        std::function<void(const std::string& root, const std::string& outside)> plant;
        const char* named;      // the folder the refusal names, below the root
        const char* cause;      // what the refusal says of it
        const char* untouched;  // below the root: stays as it was, as does the link's target
    };
    const Case cases[] = {
        {"a root of another user whose var is a link",
         [](const std::string& root, const std::string& outside) {
             fs::create_directory_symlink(outside, root + "/var");
             ASSERT_EQ(chown(root.c_str(), kNobody, kNobody), 0);
         },
         "", "user 65534 (its owner)", ""},
        {"var a link to a folder elsewhere",
         [](const std::string& root, const std::string& outside) {
             fs::create_directory_symlink(outside, root + "/var");
         },
         "/var", "is a symbolic link, which is not followed", "/var"},
        {"a root every user may write to",
         [](const std::string& root, const std::string&) {
             ASSERT_EQ(chmod(root.c_str(), 0777), 0);
         },
         "", "every user (its mode)", ""},
        {"run with an access list granting another user write",
         [](const std::string& root, const std::string&) {
             fs::create_directories(root + "/run");
             ASSERT_EQ(platform::testing::SetAccessList(
                           root + "/run", platform::testing::AccessFor::eUser, kNobody),
                       0);
         },
         "/run", "user 65534 (its access list)", "/run"},
        {"the lock's folder writable by a group other than root's",
         [](const std::string& root, const std::string&) {
             fs::create_directories(root + "/run/tandemix");
             ASSERT_EQ(chown((root + "/run/tandemix").c_str(), 0, kNobody), 0);
             ASSERT_EQ(chmod((root + "/run/tandemix").c_str(), 0775), 0);
         },
         "/run/tandemix", "group 65534 (its group write bit)", "/run"},
    };
    char pattern[] = "/tmp/tandemix-unsafe-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string scratch = pattern;
    ASSERT_EQ(chmod(scratch.c_str(), 0755), 0);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = scratch + "/root" + std::to_string(index);
        const std::string outside = scratch + "/outside" + std::to_string(index++);
        fs::create_directories(root);
        fs::create_directories(outside);
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        c.plant(root, outside);
        const std::string untouched = root + c.untouched;
        const auto before = Inventory(untouched);
        {
            ServiceProcess service(root);
            ASSERT_TRUE(service.Launch());
            EXPECT_EQ(service.WaitExit(30s).value_or(-1), 255) << "the start was not refused";
            const std::string output = ReadAll(service.OutputPath());
            const std::string named = root + c.named + " ";
            bool said = false;
            std::istringstream lines(output);
            for (std::string line; std::getline(lines, line);) {
                said = said || (line.rfind("qmzelksrv: ", 0) == 0 &&
                                line.find(named) != std::string::npos &&
                                line.find(c.cause) != std::string::npos);
            }
            EXPECT_TRUE(said) << "no line names " << named << "and " << c.cause << ":\n" << output;
            EXPECT_EQ(output.find("must run as the user"), std::string::npos) << output;
        }
        EXPECT_TRUE(fs::is_empty(outside)) << "something was made where the link leads";
        EXPECT_EQ(Inventory(untouched), before) << "something was made or changed in " << untouched;
    }
    fs::remove_all(scratch);
}

}  // namespace
}  // namespace tandemix::testing
