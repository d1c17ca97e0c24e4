// The service program's links and start-up refusals under a private TANDEMIX_ROOT: no link
// outlives a service killed with SIGKILL, an overlapped pair on a serial port of the machine
// included; a damaged registry database is named, with what to do, and left as it is; a port-link
// folder that is a symbolic link is not used; a log that cannot be written is reported on standard
// error once.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/folders.h"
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

using StaleLinksAndStartUpTest = ServiceClientTest;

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
    EXPECT_TRUE(WaitFor([&] { return !HasComLinks(service_.PortLinksFolder()); }, 1000ms))
        << "links left a second after the kill";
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
            target.rfind("/dev/pts/", 0) != 0) {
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
        return target(own).rfind("/dev/pts/", 0) == 0 && target(alias) == node &&
               fs::is_symlink(service_.PortLink(kPeer));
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

TEST_F(StaleLinksAndStartUpTest, ADamagedRegistryIsNamedAndLeftAsItIs) {
    const std::string database =
        platform::FolderPath(platform::Folder::MachineState) + "/registry.db";
    fs::create_directories(fs::path(database).parent_path());
    const std::string damaged(8192, '\x5a');
    std::ofstream(database, std::ios::binary) << damaged;
    ASSERT_TRUE(service_.Launch());
    const auto code = service_.WaitExit(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 255);
    const std::string output = ReadAll(service_.OutputPath());
    EXPECT_NE(output.find(database), std::string::npos) << output;
    EXPECT_NE(output.find("Move it aside (mv " + database + " " + database + ".damaged)"),
              std::string::npos)
        << output;
    EXPECT_EQ(ReadAll(database), damaged) << "the damaged database was changed";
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

}  // namespace
}  // namespace tandemix::testing
