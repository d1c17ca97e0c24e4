// The service program qmzelksrv as a process under a private TANDEMIX_ROOT, spoken to over its
// real socket: the notifications of a command reach every client before the command's answer,
// SIGTERM stops it cleanly with the pairs saved, a new start brings them back with live links,
// a start-up that cannot set up its pipe ends with a failure, and a second service on the same
// root ends at once without disturbing the first.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/registry/Registry.h"
#include "src/service/api/tests/PacketClient.h"
#include "src/service/app/tests/ServiceClientTest.h"
#include "src/service/testing/LinkProgram.h"
#include "src/service/testing/ServiceProcess.h"

namespace tandemix::testing {
namespace {

using namespace std::chrono_literals;
namespace reg = platform::registry;

constexpr char kServiceKey[] = "System\\CurrentControlSet\\Services\\qmzelksrv";

std::optional<std::vector<std::uint8_t>> ServiceValue(const char* name) {
    reg::HKEY key = nullptr;
    if (reg::OpenKey(reg::HKEY_LOCAL_MACHINE, kServiceKey, reg::KEY_READ, &key) !=
        platform::ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    const std::uint32_t error = reg::ReadValue(key, name, &type, &data);
    reg::CloseKey(key);
    if (error != platform::ERROR_SUCCESS) {
        return std::nullopt;
    }
    return data;
}

void SetServiceValue(const char* name, std::uint32_t value) {
    reg::HKEY key = nullptr;
    ASSERT_EQ(reg::CreateKey(reg::HKEY_LOCAL_MACHINE, kServiceKey, reg::REG_OPTION_NON_VOLATILE,
                             reg::KEY_ALL_ACCESS, &key),
              platform::ERROR_SUCCESS);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), 0, 0, 0};
    EXPECT_EQ(reg::SetValue(key, name, reg::REG_DWORD, bytes, 4), platform::ERROR_SUCCESS);
    reg::CloseKey(key);
}

// The serial-port device map: each value's name and data.
std::map<std::string, std::vector<std::uint8_t>> SerialCommEntries() {
    std::map<std::string, std::vector<std::uint8_t>> entries;
    reg::HKEY key = nullptr;
    if (reg::OpenKey(reg::HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", reg::KEY_READ,
                     &key) != platform::ERROR_SUCCESS) {
        return entries;
    }
    for (std::uint32_t index = 0;; ++index) {
        std::string name;
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
        if (reg::EnumerateValueEntry(key, index, &name, &type, &data) != platform::ERROR_SUCCESS) {
            break;
        }
        entries[name] = std::move(data);
    }
    reg::CloseKey(key);
    return entries;
}

std::map<std::string, std::string> LinkTargets(const std::string& folder) {
    std::map<std::string, std::string> targets;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        targets[entry.path().filename().string()] =
            std::filesystem::read_symlink(entry.path(), error).string();
    }
    return targets;
}

std::string FileText(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class QmZelkSrvTest : public ServiceClientTest {
protected:
    void SetUp() override {
        // Information lines too, so the log shows the stop.
        reg::HKEY key = nullptr;
        ASSERT_EQ(reg::CreateKey(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomark\\Tandemix",
                                 reg::REG_OPTION_NON_VOLATILE, reg::KEY_ALL_ACCESS, &key),
                  platform::ERROR_SUCCESS);
        const std::uint8_t level[4] = {2, 0, 0, 0};
        EXPECT_EQ(reg::SetValue(key, "LogLevel", reg::REG_DWORD, level, 4),
                  platform::ERROR_SUCCESS);
        reg::CloseKey(key);
    }
    bool Linked(std::uint32_t number) {
        return std::filesystem::is_symlink(service_.PortLink(number));
    }
    bool NoLinks() {
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator(service_.PortLinksFolder(), error)) {
            if (entry.path().filename().string().rfind("COM", 0) == 0) {
                return false;
            }
        }
        return true;
    }
};

// Notifications of the start-up (enable state, physical ports) may come at any time; what a
// command causes is the rest.
bool CausedByCommand(const Packet& packet) {
    if (packet.RequestId() != 0) {
        return true;
    }
    if (packet.Code() == 2) {
        return false;
    }
    if (packet.Code() == 0) {
        return packet.Word(20) != 101 && packet.Word(20) != 0xFFFFFFFF;
    }
    return packet.Code() == 1 && packet.Word(676) == 0;
}

std::vector<Packet> ReceiveCaused(PacketClient& client, std::size_t count) {
    std::vector<Packet> packets;
    while (packets.size() < count) {
        auto packet = client.Receive();
        if (!packet) {
            break;
        }
        if (CausedByCommand(*packet)) {
            packets.push_back(std::move(*packet));
        }
    }
    return packets;
}

void ExpectAddOfFiveAndSix(const std::vector<Packet>& packets) {
    ASSERT_GE(packets.size(), 2u);
    const Packet& device = packets[0];
    EXPECT_EQ(device.RequestId(), 0u);
    EXPECT_EQ(device.Code(), 1u);
    EXPECT_EQ(device.bytes.size(), 684u + 2 * 48);
    EXPECT_EQ(device.SizeWord(), 684u + 2 * 48);
    EXPECT_EQ(device.DataLength(), 2u * 48 + 4);
    EXPECT_EQ(device.Word(20), 5u);
    EXPECT_EQ(device.Word(672), 1u);  // arrived
    EXPECT_EQ(device.Word(676), 0u);  // virtual
    EXPECT_EQ(device.Word(680), 2u);
    EXPECT_EQ(device.Word(684), 5u);
    EXPECT_EQ(device.Word(688), 6u);
    EXPECT_EQ(device.Word(684 + 24), 0u);  // Physical
    EXPECT_EQ(device.Word(684 + 48), 6u);
    EXPECT_EQ(device.Word(688 + 48), 5u);
    const Packet& general = packets[1];
    EXPECT_EQ(general.RequestId(), 0u);
    EXPECT_EQ(general.Code(), 0u);
    EXPECT_EQ(general.bytes.size(), 672u);
    EXPECT_EQ(general.Word(20), 102u);
}

TEST_F(QmZelkSrvTest, AnAddIsNotifiedToEveryClientBeforeItIsAnswered) {
    // With the ports disabled nothing is plugged, so no open-state report of a port comes in
    // between.
    SetServiceValue("EnableStatus", 0);
    ASSERT_TRUE(service_.Start()) << service_.LogText();
    auto first = Client();
    auto second = Client();
    Attach(*first);
    // The service takes a client in on its own thread; one answered request shows the second
    // client is among those the notifications go to.
    const std::uint32_t probe = nextId_++;
    ASSERT_TRUE(second->Send(Request(3, probe)));
    ASSERT_TRUE(second->Answer(probe).has_value());
    ASSERT_TRUE(first->Send(AddPairRequest(500, 5, 6)));
    const auto seen = ReceiveCaused(*first, 3);
    ASSERT_EQ(seen.size(), 3u);
    ExpectAddOfFiveAndSix(seen);
    EXPECT_EQ(seen[2].RequestId(), 500u);
    EXPECT_EQ(seen[2].Code(), 102u);
    EXPECT_EQ(seen[2].Status(), 0u);
    EXPECT_EQ(seen[2].bytes.size(), 672u);
    // The other client, which never announced a version, hears of the change all the same.
    ExpectAddOfFiveAndSix(ReceiveCaused(*second, 2));

    // Removing it: port 5 disappeared with no records, then subtype 103.
    ASSERT_TRUE(first->Send(RemovePairRequest(501, 5, 6)));
    const auto removed = ReceiveCaused(*first, 3);
    ASSERT_EQ(removed.size(), 3u);
    EXPECT_EQ(removed[0].Code(), 1u);
    EXPECT_EQ(removed[0].Word(20), 5u);
    EXPECT_EQ(removed[0].Word(672), 0u);
    EXPECT_EQ(removed[0].Word(680), 0u);
    EXPECT_EQ(removed[1].Code(), 0u);
    EXPECT_EQ(removed[1].Word(20), 103u);
    EXPECT_EQ(removed[2].RequestId(), 501u);
    EXPECT_EQ(removed[2].Status(), 0u);
    EXPECT_EQ(service_.Stop(), 0);
}

TEST_F(QmZelkSrvTest, SigtermSavesThePairsAndANewStartBringsThemBack) {
    SetServiceValue("EnableStatus", 1);
    ASSERT_TRUE(service_.Start()) << service_.LogText();
    {
        auto client = Client();
        Attach(*client);
        EXPECT_EQ(Command(*client, AddPairRequest(0, 41, 42)), 0u);
        EXPECT_EQ(Command(*client, AddPairRequest(0, 43, 43)), 0u);
        ASSERT_TRUE(
            service_.WaitUntil([&] { return Linked(41) && Linked(42) && Linked(43); }, 20s));
        // A program holds a port open and a client stays connected through the stop.
        LinkProgram holder(service_.PortLink(41));
        ASSERT_TRUE(holder.IsOpen());
        EXPECT_EQ(service_.Stop(), 0) << service_.LogText();
    }
    EXPECT_TRUE(NoLinks());
    const auto stored = ServiceValue("PortsList");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), 2u * 24);
    // The stop unplugged every port without recording a disable.
    EXPECT_EQ(ServiceValue("EnableStatus"), (std::vector<std::uint8_t>{1, 0, 0, 0}));
    const std::string log = service_.LogText();
    EXPECT_NE(log.find("Service Stopped."), std::string::npos) << log;
    EXPECT_EQ(log.find("Service stopped with error"), std::string::npos);

    ASSERT_TRUE(service_.Start()) << service_.LogText();
    ASSERT_TRUE(service_.WaitUntil([&] { return Linked(41) && Linked(42) && Linked(43); }, 20s))
        << service_.LogText();
    // A program that finds itself hung up opens again (an open that came before the port's ring
    // was built waits for it, see ALinkOpenedTheMomentItAppearsIsServed).
    std::map<std::uint32_t, std::unique_ptr<LinkProgram>> programs;
    for (const std::uint32_t number : {41u, 42u, 43u}) {
        programs[number] = OpenLink(number);
        ASSERT_TRUE(programs[number]->IsOpen()) << number << ": " << strerror(errno);
    }
    // The service learns of the opens on its own threads; data written before that may be
    // refused, so each side writes until the other has read it whole. What a slow round left
    // behind may arrive with a later one, in pieces: the reader looks for the text in all it got.
    const auto delivered = [&](std::uint32_t from, std::uint32_t to, const std::string& text) {
        std::string received;
        return service_.WaitUntil(
            [&] {
                for (const std::uint32_t number : {from, to}) {
                    if (programs[number]->HungUp()) {
                        programs[number] = OpenLink(number);
                        received.clear();
                    }
                }
                if (!programs[from]->Write(text)) {
                    return false;
                }
                received += programs[to]->Read(text.size(), 500ms);
                return received.find(text) != std::string::npos;
            },
            20s);
    };
    EXPECT_TRUE(delivered(41, 42, "ping 41")) << service_.LogText();
    EXPECT_TRUE(delivered(42, 41, "pong 42"));
    EXPECT_TRUE(delivered(43, 43, "echo 43"));
    programs.clear();
    EXPECT_EQ(service_.Stop(), 0) << service_.LogText();
    EXPECT_TRUE(NoLinks());
}

// A program that watches the link folder and opens each link the moment it appears, while a
// new start enables the stored pairs, is served: never hung up, and its bytes reach the peer.
TEST_F(QmZelkSrvTest, ALinkOpenedTheMomentItAppearsIsServed) {
    SetServiceValue("EnableStatus", 1);
    ASSERT_TRUE(service_.Start()) << service_.LogText();
    std::vector<std::uint32_t> numbers;
    {
        auto client = Attached();
        for (std::uint32_t pair = 0; pair < 8; ++pair) {
            EXPECT_EQ(Command(*client, AddPairRequest(0, 51 + 2 * pair, 52 + 2 * pair)), 0u);
            numbers.push_back(51 + 2 * pair);
            numbers.push_back(52 + 2 * pair);
        }
        EXPECT_EQ(Command(*client, AddPairRequest(0, 71, 71)), 0u);
        numbers.push_back(71);
    }
    EXPECT_EQ(service_.Stop(), 0) << service_.LogText();
    ASSERT_TRUE(NoLinks());

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, service_.PortLinksFolder().c_str(), IN_CREATE | IN_MOVED_TO),
              0);
    ASSERT_TRUE(service_.Start()) << service_.LogText();
    std::map<std::uint32_t, std::unique_ptr<LinkProgram>> programs;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (programs.size() < numbers.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{watch, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) {
            continue;
        }
        alignas(inotify_event) char events[4096];
        const ssize_t got = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string name = event->len != 0 ? event->name : "";
            if (name.rfind("COM", 0) != 0) {
                continue;
            }
            const auto number = static_cast<std::uint32_t>(std::stoul(name.substr(3)));
            // Only the pairs' own links: the machine's serial ports have COM links too, and
            // those are never opened here.
            if (std::find(numbers.begin(), numbers.end(), number) == numbers.end() ||
                name != "COM" + std::to_string(number)) {
                continue;
            }
            auto program = std::make_unique<LinkProgram>(service_.PortLink(number));
            if (program->IsOpen() && programs.count(number) == 0) {
                programs[number] = std::move(program);
            }
        }
    }
    ::close(watch);
    ASSERT_EQ(programs.size(), numbers.size()) << service_.LogText();
    const auto exchange = [&](std::uint32_t from, std::uint32_t to) {
        const std::string text = "from " + std::to_string(from);
        EXPECT_TRUE(programs[from]->Write(text)) << from;
        EXPECT_EQ(programs[to]->Read(text.size(), 10s), text) << from << " -> " << to;
    };
    for (std::uint32_t pair = 0; pair < 8; ++pair) {
        exchange(51 + 2 * pair, 52 + 2 * pair);
        exchange(52 + 2 * pair, 51 + 2 * pair);
    }
    exchange(71, 71);
    for (const auto& [number, program] : programs) {
        EXPECT_FALSE(program->HungUp()) << "COM" << number;
    }
    programs.clear();
    EXPECT_EQ(service_.Stop(), 0) << service_.LogText();
}

// The numbers of the virtual ports in a port-list answer.
std::set<std::uint32_t> VirtualPorts(const Packet& list) {
    constexpr std::size_t kCount = 672;
    constexpr std::size_t kRecords = 676;
    constexpr std::size_t kRecordSize = 48;
    constexpr std::size_t kPhysical = 24;  // after the six words of the pair
    std::set<std::uint32_t> ports;
    const std::uint32_t count = list.Word(kCount);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t record = kRecords + kRecordSize * i;
        if (record + kRecordSize <= list.bytes.size() && list.Word(record + kPhysical) == 0) {
            ports.insert(list.Word(record));
        }
    }
    return ports;
}

TEST_F(QmZelkSrvTest, EveryAddAnsweredBeforeAKillIsBackAfterTheRestart) {
    // Each round is a service of its own that is killed right after its add was answered; the
    // next round's service must already hold every pair answered before. Ports stay disabled:
    // what is stored is the point, and a start is quicker so.
    SetServiceValue("EnableStatus", 0);
    constexpr std::uint32_t kRounds = TANDEMIX_SANITIZED ? 3 : 50;
    std::set<std::uint32_t> answered;
    const auto listed = [&](PacketClient& client) {
        const std::uint32_t id = nextId_++;
        EXPECT_TRUE(client.Send(Request(100, id)));
        auto answer = client.Answer(id);
        return answer && answer->Status() == 0 ? VirtualPorts(*answer) : std::set<std::uint32_t>{};
    };
    for (std::uint32_t round = 0; round <= kRounds; ++round) {
        ASSERT_TRUE(service_.Start()) << service_.LogText();
        auto client = Client();
        Attach(*client);
        ASSERT_EQ(listed(*client), answered) << "round " << round;
        if (round == kRounds) {
            break;
        }
        const std::uint32_t port = 101 + 2 * round;
        ASSERT_EQ(Command(*client, AddPairRequest(0, port, port + 1)), 0u);
        ASSERT_EQ(kill(service_.Pid(), SIGKILL), 0);
        answered.insert({port, port + 1});
        ASSERT_EQ(service_.WaitExit(20s), 128 + SIGKILL);
        ASSERT_TRUE(service_.WaitUntil(InstanceLockFree, 20s)) << "round " << round;
    }
    EXPECT_EQ(answered.size(), 2 * kRounds);
}

TEST_F(QmZelkSrvTest, AStartThatCannotSetUpItsPipeFailsAfterTearingDown) {
    // Something that is not a socket stands where the pipe belongs.
    const std::string socket = service_.SocketPath();
    std::filesystem::create_directories(std::filesystem::path(socket).parent_path());
    std::ofstream(socket) << "not a socket";
    ASSERT_TRUE(service_.Launch());
    const auto code = service_.WaitExit(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 255);
    const std::string log = service_.LogText();
    EXPECT_NE(log.find("CZelkService::main:  ("), std::string::npos) << log;
    EXPECT_NE(log.find("Module(\"ZelkIface\")"), std::string::npos) << log;
    EXPECT_NE(log.find("Service stopped with error"), std::string::npos) << log;
    EXPECT_TRUE(NoLinks());
}

TEST_F(QmZelkSrvTest, ASecondServiceOnTheSameRootEndsAndLeavesTheFirstAlone) {
    SetServiceValue("EnableStatus", 1);
    ASSERT_TRUE(service_.Start()) << service_.LogText();
    auto client = Client();
    Attach(*client);
    EXPECT_EQ(Command(*client, AddPairRequest(0, 51, 52)), 0u);
    ASSERT_TRUE(service_.WaitUntil([&] { return Linked(51) && Linked(52); }, 20s));
    const auto links = LinkTargets(service_.PortLinksFolder());
    const auto serialComm = SerialCommEntries();
    ASSERT_EQ(links.count("COM51"), 1u);
    ASSERT_FALSE(serialComm.empty());

    // The same program and root; its output goes to the same file as the first one's.
    ServiceProcess second(service_.Root());
    ASSERT_TRUE(second.Launch());
    const auto code = second.WaitExit(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_NE(FileText(service_.OutputPath())
                  .find("qmzelksrv is already running for " + service_.Root() + "\n"),
              std::string::npos)
        << FileText(service_.OutputPath());

    EXPECT_EQ(LinkTargets(service_.PortLinksFolder()), links);
    EXPECT_EQ(SerialCommEntries(), serialComm);
    // The second one did not even start a log of its own.
    const std::string log = service_.LogText();
    EXPECT_EQ(log.find("Start service"), log.rfind("Start service")) << log;
    // The first one still serves clients and programs on its links.
    auto fresh = Client();
    Attach(*fresh);
    auto one = OpenLink(51);
    auto two = OpenLink(52);
    ASSERT_TRUE(one->IsOpen() && two->IsOpen()) << strerror(errno);
    EXPECT_TRUE(service_.WaitUntil(
        [&] { return one->Write("after 51") && two->Read(8, 500ms) == "after 51"; }, 20s));
    EXPECT_EQ(service_.Stop(), 0) << service_.LogText();
}

}  // namespace
}  // namespace tandemix::testing
