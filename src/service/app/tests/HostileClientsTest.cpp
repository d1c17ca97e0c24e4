// The service program under a private TANDEMIX_ROOT against clients that misbehave: requesters
// and subscribers that never read are closed once what waits for them reaches the bound, and the
// service's memory comes back; the connection limit refuses one more client at once and tells it
// why; a storm of connects leaves a normal client served a moment after it ends; a user outside
// the port devices' group may read but not change; a client that pipelines requests and reads
// gets every answer, also one that reads them only slowly; another user's long read of a store
// holds no change back; a request cut short is refused and changes nothing.
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/rights.h"
#include "src/service/api/tests/PacketClient.h"
#include "src/service/app/tests/ServiceClientTest.h"
#include "src/service/testing/ServiceProcess.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TANDEMIX_OWN_ALLOCATOR 1  // the sanitizers keep freed memory for a while
#else
#define TANDEMIX_OWN_ALLOCATOR 0
#endif

namespace tandemix::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kPerUserLimit = 64;  // the service's limit of connections of one user

// A line of /proc/<pid>/status as a number ("RssAnon" in kB, "Threads").
long StatusValue(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::stol(line.substr(name.size() + 1));
        }
    }
    return -1;
}

// A raw connection that the test drives byte by byte and never reads unless asked.
class RawClient {
public:
    explicit RawClient(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 &&
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return fd_ >= 0; }

    // Writes frames of the request until the service closes the connection (true) or the
    // deadline passes (false); nothing is read.
    bool FloodUntilClosed(const std::vector<std::uint8_t>& request, Clock::time_point deadline) {
        std::vector<std::uint8_t> frame;
        Put32(frame, 0, static_cast<std::uint32_t>(request.size()));
        frame.insert(frame.end(), request.begin(), request.end());
        std::size_t offset = 0;
        while (Clock::now() < deadline) {
            const ssize_t put = ::send(fd_, frame.data() + offset, frame.size() - offset,
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put > 0) {
                offset = (offset + static_cast<std::size_t>(put)) % frame.size();
                continue;
            }
            if (put < 0 && (errno == EPIPE || errno == ECONNRESET)) {
                return true;
            }
            if (put < 0 && errno != EAGAIN && errno != EINTR) {
                return true;
            }
            if (HungUp(100ms)) {
                return true;
            }
        }
        return false;
    }
    // Whether the service has shut the connection down (looked at for up to `wait`), without
    // reading what it sent.
    bool HungUp(std::chrono::milliseconds wait) {
        pollfd waiting{fd_, POLLRDHUP | POLLOUT, 0};
        if (::poll(&waiting, 1, static_cast<int>(wait.count())) <= 0) {
            return false;
        }
        return (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
    int Fd() const { return fd_; }

private:
    int fd_ = -1;
};

class HostileClientsTest : public ServiceClientTest {
protected:
    void SetUp() override { ASSERT_TRUE(service_.Start()) << service_.LogText(); }
    bool Served(PacketClient& client, std::chrono::milliseconds timeout = 10s) {
        const std::uint32_t id = nextId_++;
        return client.Send(Request(0, id)) && client.Answer(id, timeout).has_value();
    }
    long Rss() { return StatusValue(service_.Pid(), "RssAnon"); }
    // Command, the longest one took so far kept in slowest.
    std::uint32_t TimedCommand(PacketClient& client, std::vector<std::uint8_t> request,
                               Clock::duration& slowest) {
        const auto start = Clock::now();
        const std::uint32_t status = Command(client, std::move(request));
        slowest = std::max(slowest, Clock::now() - start);
        return status;
    }
    // Waits (20 s at most) until every port's link is there, or without present none is.
    bool LinksBecome(const std::vector<std::uint32_t>& ports, bool present) {
        return service_.WaitUntil(
            [&] {
                return std::all_of(ports.begin(), ports.end(), [&](std::uint32_t port) {
                    return fs::is_symlink(service_.PortLink(port)) == present;
                });
            },
            20s);
    }
    // The numbers of the virtual ports in the port list, in its order; empty without an answer.
    std::vector<std::uint32_t> VirtualPorts(PacketClient& client) {
        const std::uint32_t id = nextId_++;
        std::vector<std::uint32_t> ports;
        auto list = client.Send(Request(100, id)) ? client.Answer(id) : std::nullopt;
        for (std::uint32_t i = 0; list && i < list->Word(672); ++i) {
            if (list->Word(676 + 48 * i + 24) == 0) {
                ports.push_back(list->Word(676 + 48 * i));
            }
        }
        return ports;
    }
    // The COM numbers the device map names, as the user reads it: "COM<n>" values of SERIALCOMM.
    std::vector<std::uint32_t> MappedPorts(uid_t user) {
        int said = -1;
        const pid_t child = ForkAsUser(user, &said, [](int out) {
            dup2(out, STDOUT_FILENO);
            execl(REGISTRY_CHILD, REGISTRY_CHILD, "values", "HARDWARE\\DEVICEMAP\\SERIALCOMM",
                  nullptr);
            return 127;
        });
        std::string text;
        char chunk[4096];
        for (ssize_t got = 0; (got = read(said, chunk, sizeof chunk)) > 0;) {
            text.append(chunk, static_cast<std::size_t>(got));
        }
        close(said);
        waitpid(child, nullptr, 0);
        std::vector<std::uint32_t> ports;
        for (std::size_t at = text.find(" COM"); at != std::string::npos;
             at = text.find(" COM", at + 1)) {
            ports.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(at + 4))));
        }
        std::sort(ports.begin(), ports.end());
        EXPECT_NE(text.find("values 0\n"), std::string::npos) << text;
        return ports;
    }
    // The engine's enabled flag from the program state, 0xFFFFFFFF without an answer.
    std::uint32_t EnabledFlag(PacketClient& client) {
        const std::uint32_t id = nextId_++;
        auto state = client.Send(Request(4, id)) ? client.Answer(id) : std::nullopt;
        return state && state->Status() == 0 ? state->Word(20) : 0xFFFFFFFF;
    }
    // Waits until the service's memory is back within `slack` kB of `base`.
    void ExpectMemoryBackNear(long base, long slack) {
        if (TANDEMIX_OWN_ALLOCATOR) {
            GTEST_LOG_(INFO) << "memory not compared: the sanitizer's allocator keeps freed blocks";
            return;
        }
        EXPECT_TRUE(service_.WaitUntil([&] { return Rss() <= base + slack; }, 10s))
            << "RssAnon " << Rss() << " kB, at the start " << base << " kB";
    }
};

TEST_F(HostileClientsTest, RequestersThatNeverReadAreClosedAndTheirMemoryReturns) {
    auto normal = Attached();
    ASSERT_TRUE(Served(*normal));
    // Each asks for the version without end and reads nothing: the answers wait in the socket,
    // then in the service's queue for it, until the bound closes it.
    const auto flood = [&](int count) {
        std::vector<std::thread> flooders;
        std::atomic<int> closed{0};
        for (int i = 0; i < count; ++i) {
            flooders.emplace_back([&] {
                RawClient flooder(service_.SocketPath());
                if (flooder.Connected() &&
                    flooder.FloodUntilClosed(Request(0, 7), Clock::now() + 30s)) {
                    ++closed;
                }
            });
        }
        for (auto& flooder : flooders) {
            flooder.join();
        }
        return closed.load();
    };
    // A first round has the service's code and first buffers in memory; what later rounds add
    // must go again.
    ASSERT_EQ(flood(4), 4);
    const long base = Rss();
    ASSERT_GT(base, 0);
    EXPECT_EQ(flood(4), 4);
    EXPECT_EQ(flood(4), 4);
    // The others were never held up for long, and are served as before.
    EXPECT_TRUE(Served(*normal));
    // The allocator's arenas and the threads' stack cache move by a few MB from round to round;
    // what the floods held (over a MB each) is not kept.
    ExpectMemoryBackNear(base, 6 * 1024);
}

TEST_F(HostileClientsTest, ASubscriberThatNeverReadsIsClosedAtTheBound) {
    auto driver = Attached();
    // It registers like the client library does, then reads nothing more.
    RawClient subscriber(service_.SocketPath());
    ASSERT_TRUE(subscriber.Connected());
    {
        PacketClient probe(service_.SocketPath());  // so the subscriber is surely registered
        ASSERT_TRUE(Served(probe));
    }
    const long base = Rss();
    // Removing a port that is not stored is refused (1168) and still broadcast as a change to
    // every client; the driver reads its own notifications, the subscriber does not.
    bool hungUp = false;
    const auto deadline = Clock::now() + 60s;
    while (!hungUp && Clock::now() < deadline) {
        const std::uint32_t first = nextId_;
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(driver->Send(RemovePairRequest(nextId_++, 99, 0)));
        }
        for (std::uint32_t id = first; id < nextId_; ++id) {
            auto answer = driver->Answer(id);
            ASSERT_TRUE(answer.has_value());
            ASSERT_EQ(answer->Status(), 1168u);
        }
        driver->Skipped().clear();
        hungUp = subscriber.HungUp(0ms);
    }
    EXPECT_TRUE(hungUp) << "the subscriber was never closed";
    EXPECT_TRUE(Served(*driver));
    ExpectMemoryBackNear(base, 6 * 1024);
}

TEST_F(HostileClientsTest, TheConnectionLimitRefusesOneMoreAtOnce) {
    std::vector<std::unique_ptr<PacketClient>> clients;
    for (std::size_t i = 0; i < kPerUserLimit; ++i) {
        clients.push_back(std::make_unique<PacketClient>(service_.SocketPath()));
        ASSERT_TRUE(Served(*clients.back())) << "client " << i;
    }
    PacketClient refused(service_.SocketPath());
    ASSERT_TRUE(refused.Connected());  // the socket takes it; the service closes it
    // It is told why before the close: request id 0, status 71, the limit of its user.
    auto why = refused.Receive();
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->bytes.size(), 24u);
    EXPECT_EQ(why->RequestId(), 0u);
    EXPECT_EQ(why->Status(), 71u);
    EXPECT_EQ(why->Word(20), 1u);
    EXPECT_TRUE(refused.WaitClosed(10s));
    // The log is written on a thread of its own.
    EXPECT_TRUE(service_.WaitUntil(
        [&] {
            return service_.LogText().find("too many connections of this user") !=
                   std::string::npos;
        },
        10s));
    // One goes: a new client gets its place as soon as the service has seen it go.
    clients.pop_back();
    EXPECT_TRUE(service_.WaitUntil(
        [&] {
            PacketClient again(service_.SocketPath());
            return Served(again, 2s);
        },
        20s));
    // Those that stayed are served as before.
    EXPECT_TRUE(Served(*clients.front(), 10s));
    EXPECT_TRUE(Served(*clients.back(), 10s));
}

TEST_F(HostileClientsTest, AConnectStormLeavesANormalClientServedAMomentAfterItEnds) {
    std::atomic<bool> storming{true};
    std::atomic<long> connects{0};
    std::vector<std::thread> storm;
    for (int i = 0; i < 4; ++i) {
        storm.emplace_back([&] {
            while (storming.load()) {
                RawClient passing(service_.SocketPath());
                if (passing.Connected()) {
                    ++connects;
                }
            }
        });
    }
    const long threadsBefore = StatusValue(service_.Pid(), "Threads");
    const auto end = Clock::now() + 5s;
    long threadsMost = threadsBefore;
    while (Clock::now() < end) {
        threadsMost = std::max(threadsMost, StatusValue(service_.Pid(), "Threads"));
        std::this_thread::sleep_for(50ms);  // sampling the storm, not waiting for it
    }
    storming = false;
    for (auto& thread : storm) {
        thread.join();
    }
    const auto ended = Clock::now();
    // Served within a second of the storm's end: connected, asked and answered.
    PacketClient normal(service_.SocketPath());
    ASSERT_TRUE(normal.Connected());
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(ended + 1s - Clock::now());
    EXPECT_TRUE(left.count() > 0 && Served(normal, left))
        << "not served within a second of the storm's end";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ended);
    GTEST_LOG_(INFO) << connects.load() << " connects in 5 s; service threads " << threadsBefore
                     << " before, at most " << threadsMost << " during; served " << took.count()
                     << " ms after the storm";
    EXPECT_GT(connects.load(), 100);
}

// What an unprivileged user gets for each command: statuses in request order, or 0xFFFFFFFF
// for a command that got no answer.
struct UserCommand {
    const char* name;
    std::vector<std::uint8_t> request;
    std::uint32_t expected;
};

TEST_F(HostileClientsTest, AUserOutsideThePortGroupMayReadButNotChange) {
    constexpr uid_t kNobody = 65534;
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to speak to the service as a second user (uid 65534)";
    }
    const auto portGroup = platform::PortDeviceGroup();
    ASSERT_FALSE(portGroup && platform::IsMemberOfGroup({kNobody, kNobody}, *portGroup))
        << "uid 65534 is in the port devices' group here";
    auto root = Attached();
    ASSERT_EQ(Command(*root, AddPairRequest(0, 5, 6)), 0u);
    // The test's root folder is its own; the other user must reach the socket inside it.
    ASSERT_EQ(chmod(service_.Root().c_str(), 0755), 0);

    auto enable = Request(101, 0);
    Put32(enable, 20, 0);
    auto checkUpdate = Request(200, 0);
    Put32(checkUpdate, 20, 1);
    const std::vector<UserCommand> commands = {
        {"list", Request(100, 0), 0},
        {"program state", Request(4, 0), 0},
        {"add", AddPairRequest(0, 7, 8), platform::ERROR_ACCESS_DENIED},
        {"remove", RemovePairRequest(0, 5, 6), platform::ERROR_ACCESS_DENIED},
        {"remove all", Request(104, 0), platform::ERROR_ACCESS_DENIED},
        {"disable", enable, platform::ERROR_ACCESS_DENIED},
        {"update check", checkUpdate, platform::ERROR_ACCESS_DENIED},
    };
    int results = -1;
    const pid_t child = ForkAsUser(kNobody, &results, [&](int out) {
        PacketClient client(service_.SocketPath());
        std::uint32_t id = 1;
        bool announced =
            client.Send(VersionRequest(id, kVersion, "5.9.5")) && client.Answer(id++).has_value();
        for (const UserCommand& command : commands) {
            std::vector<std::uint8_t> request = command.request;
            Put32(request, 4, id);
            std::optional<Packet> answer;
            if (announced && client.Send(request)) {
                answer = client.Answer(id);
            }
            ++id;
            const std::uint32_t status = answer ? answer->Status() : 0xFFFFFFFF;
            if (write(out, &status, sizeof status) != sizeof status) {
                return 3;
            }
        }
        return 0;
    });
    ASSERT_GT(child, 0);
    for (const UserCommand& command : commands) {
        std::uint32_t status = 0xFFFFFFFE;
        ASSERT_EQ(read(results, &status, sizeof status), static_cast<ssize_t>(sizeof status))
            << command.name;
        EXPECT_EQ(status, command.expected) << command.name;
    }
    close(results);
    int code = -1;
    ASSERT_EQ(waitpid(child, &code, 0), child);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << code;

    // Nothing changed: the pair is there, plugged, and the port it tried to add is not.
    EXPECT_EQ(VirtualPorts(*root), (std::vector<std::uint32_t>{5, 6}));
    EXPECT_TRUE(service_.WaitUntil(
        [&] {
            return service_.LogText().find(
                       "command = nServiceAddPair refused: user 65534 may not change ports") !=
                   std::string::npos;
        },
        10s))
        << service_.LogText();
    // Root may still do all of it.
    EXPECT_EQ(Command(*root, checkUpdate), 0u);
    EXPECT_EQ(Command(*root, RemovePairRequest(0, 5, 6)), 0u);
}

// Another user (uid 65534) holds a read transaction open on what it may read of a store (the
// copy): the machine registry's, then the hardware store's (the device map). Meanwhile 50 pairs are
// added and removed again, each answered OK at once, and the list and the links agree with the
// answers.
TEST_F(HostileClientsTest, AReaderOfAnotherUserHoldsNoChangeBack) {
    constexpr uid_t kNobody = 65534;
    constexpr std::uint32_t kPairs = 50;
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to read the stores as a second user (uid 65534)";
    }
    ASSERT_EQ(chmod(service_.Root().c_str(), 0755), 0);
    auto root = Attached();
    const std::string stores[] = {
        platform::FolderPath(platform::Folder::MachineState) + "/registry.db",
        platform::FolderPath(platform::Folder::Runtime) + "/hardware.db"};
    for (const std::string& store : stores) {
        SCOPED_TRACE(store);
        int said = -1;
        const pid_t child = ForkAsUser(kNobody, &said, [&](int out) {
            dup2(out, STDOUT_FILENO);
            execl(REGISTRY_CHILD, REGISTRY_CHILD, "hold-read", store.c_str(), nullptr);
            return 127;
        });
        ASSERT_GT(child, 0);
        const ForkedChild reader{child, said};
        char line[10] = {};
        ASSERT_EQ(read(said, line, sizeof line), static_cast<ssize_t>(sizeof line));
        ASSERT_EQ(std::string(line, sizeof line), "holding 0\n");

        auto slowest = Clock::duration::zero();
        const auto timed = [&](std::vector<std::uint8_t> request) {
            return TimedCommand(*root, std::move(request), slowest);
        };
        std::vector<std::uint32_t> ports;
        for (std::uint32_t pair = 0; pair < kPairs; ++pair) {
            const std::uint32_t port = 10 + 2 * pair;
            ASSERT_EQ(timed(AddPairRequest(0, port, port + 1)), 0u) << "add " << port;
            ports.insert(ports.end(), {port, port + 1});
        }
        EXPECT_EQ(VirtualPorts(*root), ports);
        EXPECT_TRUE(LinksBecome(ports, true));
        for (std::uint32_t pair = 0; pair < kPairs; ++pair) {
            const std::uint32_t port = 10 + 2 * pair;
            ASSERT_EQ(timed(RemovePairRequest(0, port, port + 1)), 0u) << "remove " << port;
        }
        EXPECT_TRUE(VirtualPorts(*root).empty());
        EXPECT_TRUE(LinksBecome(ports, false));
        const auto slowestMs = std::chrono::duration_cast<std::chrono::milliseconds>(slowest);
        GTEST_LOG_(INFO) << 2 * kPairs << " adds and removes beside the read, the slowest "
                         << slowestMs.count() << " ms";
        EXPECT_LT(slowestMs.count(), 1000);
    }
}

bool Includes(const std::vector<std::uint32_t>& all, const std::vector<std::uint32_t>& some) {
    return std::includes(all.begin(), all.end(), some.begin(), some.end());
}

bool IncludesNoneOf(const std::vector<std::uint32_t>& all, const std::vector<std::uint32_t>& some) {
    return std::none_of(some.begin(), some.end(), [&](std::uint32_t port) {
        return std::binary_search(all.begin(), all.end(), port);
    });
}

// Another user (uid 65534) takes a read lock on every byte it can of what it may open of the
// stores, and tries their databases, logs and log indexes, which lie out of its reach. Meanwhile
// 50 pairs are added, the ports disabled and enabled again, and the pairs removed: every answer
// is OK, and the list, the links and the device map (as root reads it, and as that user does)
// agree with the answers.
TEST_F(HostileClientsTest, LocksOfAnotherUserOnWhatItCanReachHoldNoChangeBack) {
    constexpr uid_t kNobody = 65534;
    constexpr std::uint32_t kPairs = 50;
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to lock the stores as a second user (uid 65534)";
    }
    ASSERT_EQ(chmod(service_.Root().c_str(), 0755), 0);
    auto root = Attached();
    // What every user may open of the two stores: the copies, with no log beside them; their
    // databases, logs and log indexes lie out of reach.
    struct Reach {
        std::string path;
        int error;  // of the lock
    };
    std::vector<Reach> reach;
    const std::pair<platform::Folder, const char*> stores[] = {
        {platform::Folder::MachineState, "registry.db"},
        {platform::Folder::Runtime, "hardware.db"}};
    for (const auto& [folder, name] : stores) {
        const std::string copy = platform::FolderPath(folder) + "/" + name;
        reach.push_back({copy, 0});
        for (const char* beside : {"-wal", "-shm"}) {
            reach.push_back({copy + beside, ENOENT});
        }
        for (const char* beside : {"", "-wal", "-shm"}) {
            reach.push_back({platform::FolderPath(folder) + "/private/" + name + beside, EACCES});
        }
    }
    std::vector<std::string> paths;
    for (const Reach& file : reach) {
        paths.push_back(file.path);
    }
    int said = -1;
    const pid_t child = ForkAsUser(kNobody, &said, [&paths](int out) {
        dup2(out, STDOUT_FILENO);
        std::vector<char*> argv = {const_cast<char*>(REGISTRY_CHILD), const_cast<char*>("lock")};
        for (const std::string& path : paths) {
            argv.push_back(const_cast<char*>(path.c_str()));
        }
        argv.push_back(nullptr);
        execv(REGISTRY_CHILD, argv.data());
        return 127;
    });
    ASSERT_GT(child, 0);
    const ForkedChild locker{child, said};
    for (const Reach& file : reach) {
        // "lock <errno>", 0 once locked.
        std::string line;
        for (char c = 0; read(said, &c, 1) == 1 && c != '\n';) {
            line += c;
        }
        EXPECT_EQ(line, "lock " + std::to_string(file.error)) << file.path;
    }

    auto slowest = Clock::duration::zero();
    const auto timed = [&](std::vector<std::uint8_t> request) {
        return TimedCommand(*root, std::move(request), slowest);
    };
    std::vector<std::uint32_t> ports;
    for (std::uint32_t pair = 0; pair < kPairs; ++pair) {
        const std::uint32_t port = 10 + 2 * pair;
        ASSERT_EQ(timed(AddPairRequest(0, port, port + 1)), 0u) << "add " << port;
        ports.insert(ports.end(), {port, port + 1});
    }
    EXPECT_EQ(VirtualPorts(*root), ports);
    EXPECT_TRUE(LinksBecome(ports, true));
    for (const uid_t user : {uid_t{0}, kNobody}) {
        SCOPED_TRACE(user);
        EXPECT_TRUE(service_.WaitUntil([&] { return Includes(MappedPorts(user), ports); }, 20s));
    }
    auto enable = Request(101, 0);
    Put32(enable, 20, 0);
    EXPECT_EQ(timed(enable), 0u) << "disable";
    EXPECT_TRUE(LinksBecome(ports, false));
    Put32(enable, 20, 1);
    EXPECT_EQ(timed(enable), 0u) << "enable";
    EXPECT_TRUE(LinksBecome(ports, true));
    for (std::uint32_t pair = 0; pair < kPairs; ++pair) {
        const std::uint32_t port = 10 + 2 * pair;
        ASSERT_EQ(timed(RemovePairRequest(0, port, port + 1)), 0u) << "remove " << port;
    }
    EXPECT_TRUE(VirtualPorts(*root).empty());
    EXPECT_TRUE(LinksBecome(ports, false));
    for (const uid_t user : {uid_t{0}, kNobody}) {
        SCOPED_TRACE(user);
        EXPECT_TRUE(
            service_.WaitUntil([&] { return IncludesNoneOf(MappedPorts(user), ports); }, 20s));
    }
    EXPECT_EQ(service_.LogText().find("is busy"), std::string::npos) << service_.LogText();
    GTEST_LOG_(INFO) << 2 * kPairs + 2 << " commands beside the locks, the slowest "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                     << " ms";
}

TEST_F(HostileClientsTest, APipeliningClientThatReadsGetsEveryAnswer) {
    constexpr std::uint32_t kRequests = 5000;
    PacketClient client(service_.SocketPath());
    ASSERT_TRUE(client.Connected());
    // All of them in one write (3.4 MB, three times what may wait for a client), read by
    // another thread as they come.
    std::vector<std::uint8_t> all;
    for (std::uint32_t id = 1; id <= kRequests; ++id) {
        const auto request = Request(0, id);
        Put32(all, all.size(), static_cast<std::uint32_t>(request.size()));
        all.insert(all.end(), request.begin(), request.end());
    }
    std::atomic<bool> written{false};
    std::thread writer([&] { written = client.SendRaw(all); });
    std::uint32_t answered = 0;
    while (answered < kRequests) {
        auto answer = client.Receive(30s);
        if (answer && answer->RequestId() == 0) {
            continue;  // a notification of the engine's start
        }
        if (!answer || answer->RequestId() != answered + 1) {
            break;
        }
        ++answered;
    }
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(answered, kRequests);
    EXPECT_TRUE(Served(client));
}

// Two clients pipeline 5,000 requests each (3.4 MB, three times what may wait for a client):
// one reads its answers at 1 KiB a second for three times the stall limit, then the rest at
// once, and gets every answer in order; the other reads nothing and is closed.
TEST_F(HostileClientsTest, AClientThatReadsSlowlyButSteadilyIsServedToTheEnd) {
    constexpr std::uint32_t kRequests = 5000;
    constexpr auto kSlowFor = 3 * std::chrono::milliseconds(5000);
    std::vector<std::uint8_t> all;
    for (std::uint32_t id = 1; id <= kRequests; ++id) {
        const auto request = Request(0, id);
        Put32(all, all.size(), static_cast<std::uint32_t>(request.size()));
        all.insert(all.end(), request.begin(), request.end());
    }
    RawClient slow(service_.SocketPath());
    RawClient idle(service_.SocketPath());
    ASSERT_TRUE(slow.Connected() && idle.Connected());
    const auto sendAll = [&all](int fd) {
        for (std::size_t sent = 0; sent < all.size();) {
            const ssize_t put = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
            if (put <= 0) {
                return;  // closed by the service
            }
            sent += static_cast<std::size_t>(put);
        }
    };
    std::thread slowWriter(sendAll, slow.Fd());
    std::thread idleWriter(sendAll, idle.Fd());
    // 128 bytes every 125 ms.
    std::vector<std::uint8_t> received;
    const auto slowEnd = Clock::now() + kSlowFor;
    bool closed = false;
    for (auto next = Clock::now(); !closed && next < slowEnd; next += 125ms) {
        std::this_thread::sleep_until(next);  // the reader's pace, not a wait for the service
        std::uint8_t piece[128];
        const ssize_t got = ::recv(slow.Fd(), piece, sizeof piece, MSG_DONTWAIT);
        closed = got == 0 || (got < 0 && errno != EAGAIN);
        if (got > 0) {
            received.insert(received.end(), piece, piece + got);
        }
    }
    ASSERT_FALSE(closed) << "closed after " << received.size() << " bytes read slowly";
    EXPECT_TRUE(idle.HungUp(20s)) << "the client that reads nothing was not closed";
    // The rest as fast as it comes: every answer, in order.
    std::uint32_t answered = 0;
    std::size_t offset = 0;
    const auto deadline = Clock::now() + 60s;
    while (answered < kRequests && Clock::now() < deadline) {
        while (received.size() - offset >= 4) {
            const std::size_t length = Get32(received, offset);
            if (received.size() - offset - 4 < length) {
                break;
            }
            const std::uint32_t id = length >= 8 ? Get32(received, offset + 8) : 0;
            offset += 4 + length;
            if (id == 0) {
                continue;  // a notification of the engine's start
            }
            ASSERT_EQ(id, answered + 1);
            ++answered;
        }
        std::uint8_t buffer[65536];
        pollfd waiting{slow.Fd(), POLLIN, 0};
        if (answered<kRequests&& ::poll(&waiting, 1, 1000)> 0) {
            const ssize_t got = ::recv(slow.Fd(), buffer, sizeof buffer, 0);
            ASSERT_GT(got, 0) << "closed after " << answered << " answers";
            received.insert(received.end(), buffer, buffer + got);
        }
    }
    slowWriter.join();
    idleWriter.join();
    EXPECT_EQ(answered, kRequests);
}

TEST_F(HostileClientsTest, EveryRequestCutShortIsRefusedAndChangesNothing) {
    auto client = Attached();
    ASSERT_EQ(Command(*client, AddPairRequest(0, 5, 6)), 0u);
    ASSERT_TRUE(service_.WaitUntil([&] { return EnabledFlag(*client) == 1u; }, 20s));
    const auto cut = [](std::vector<std::uint8_t> bytes, std::size_t size) {
        bytes.resize(size);
        return bytes;
    };
    auto disable = Request(101, 0, 23);
    auto checkOff = Request(200, 0, 20);
    const std::vector<UserCommand> commands = {
        {"disable without its value", Request(101, 0, 20), platform::ERROR_INVALID_PARAMETER},
        {"disable cut inside its value", disable, platform::ERROR_INVALID_PARAMETER},
        {"add without the pair", Request(102, 0, 20), platform::ERROR_INVALID_PARAMETER},
        {"add cut inside the pair", cut(AddPairRequest(0, 7, 8), 692),
         platform::ERROR_INVALID_PARAMETER},
        {"remove without its port", Request(103, 0, 20), platform::ERROR_INVALID_PARAMETER},
        {"update check without its value", checkOff, platform::ERROR_INVALID_PARAMETER},
        {"version exchange without the version", Request(105, 0, 672),
         platform::ERROR_INVALID_PARAMETER},
    };
    for (const UserCommand& command : commands) {
        EXPECT_EQ(Command(*client, command.request), command.expected) << command.name;
    }
    // The pair is there and plugged, the ports stay enabled, and this client's announced version
    // still holds (its port list is answered).
    EXPECT_EQ(VirtualPorts(*client), (std::vector<std::uint32_t>{5, 6}));
    EXPECT_EQ(EnabledFlag(*client), 1u);
    EXPECT_TRUE(fs::is_symlink(service_.PortLink(5)));
    // And after a restart: nothing of it was stored.
    ASSERT_EQ(service_.Stop(), 0);
    ASSERT_TRUE(service_.WaitUntil(InstanceLockFree, 20s));
    ASSERT_TRUE(service_.Start()) << service_.LogText();
    auto again = Attached();
    EXPECT_EQ(VirtualPorts(*again), (std::vector<std::uint32_t>{5, 6}));
    // The stored state enables the ports a moment after the engine is attached.
    EXPECT_TRUE(service_.WaitUntil([&] { return EnabledFlag(*again) == 1u; }, 20s));
}

}  // namespace
}  // namespace tandemix::testing
