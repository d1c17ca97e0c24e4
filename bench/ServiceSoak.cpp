// Soak run of the service program: qmzelksrv under a private TANDEMIX_ROOT while 32 clients add
// and remove pairs and list the ports, and programs stream data through 8 other pairs. It checks
// that the service stays up, that every streamed byte arrives in order, and that its memory stays
// flat, and prints the figures.
//
// The hostile mode adds, beside them, clients that misbehave: flooders that send requests without
// end and never read an answer, subscribers that announce their version and never read a
// notification (each connects again once the service has closed it), and threads that connect
// and close again as fast as they can. It prints the service's memory, threads and descriptors
// and the normal clients' answer times, and how often the service closed a hostile client.
//
//   service_soak [seconds [clients [streams [hostile]]]]   (default 60 32 8; at most 32 and 8;
//                                                           "hostile" for the hostile mode)
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/serial/BytePattern.h"
#include "bench/serial/SerialEnd.h"
#include "platform/registry/Registry.h"
#include "src/service/api/tests/PacketClient.h"
#include "src/service/testing/ServiceProcess.h"

namespace {

using namespace std::chrono_literals;
using tandemix::bench::BytePattern;
using tandemix::bench::SerialEnd;
using tandemix::testing::AddPairRequest;
using tandemix::testing::PacketClient;
using tandemix::testing::Put32;
using tandemix::testing::RemovePairRequest;
using tandemix::testing::Request;
using tandemix::testing::ServiceProcess;
using tandemix::testing::VersionRequest;

constexpr int kMaxClients = 32;
constexpr int kMaxStreams = 8;
constexpr std::uint32_t kFirstStreamPort = 11;   // 11-12 ... 25-26
constexpr std::uint32_t kFirstClientPort = 101;  // 101-102 ... 163-164
constexpr std::uint64_t kWindow = 16 * 1024;     // bytes a writer may be ahead of its reader
// The hostile mode's cast.
constexpr int kFlooders = 4;
constexpr int kSilentSubscribers = 4;
constexpr int kStormThreads = 4;

// Descriptors a process holds.
long OpenDescriptors(pid_t pid) {
    std::error_code error;
    long count = 0;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return error ? -1 : count;
}

// VmRSS or Threads of a process, from /proc.
long ProcField(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return -1;
}

struct ClientFigures {
    std::atomic<std::uint64_t> adds{0}, removes{0}, lists{0}, failures{0}, unanswered{0};
    std::atomic<std::uint64_t> notifications{0};
    std::atomic<std::uint64_t> longestMs{0}, totalMs{0};
    std::mutex waitsLock;
    std::vector<std::uint32_t> waits;  // every answer's time, ms

    std::uint32_t Percentile(double share) {
        std::lock_guard guard(waitsLock);
        if (waits.empty()) {
            return 0;
        }
        std::vector<std::uint32_t> sorted = waits;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(share * sorted.size()))];
    }
};

struct HostileFigures {
    std::atomic<std::uint64_t> floodersClosed{0}, subscribersClosed{0}, stormConnects{0};
    std::atomic<std::uint64_t> stormRefused{0};
};

// A raw socket of a hostile client; -1 when the service could not be reached.
int ConnectRaw(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<std::uint8_t> Framed(const std::vector<std::uint8_t>& packet) {
    std::vector<std::uint8_t> frame;
    Put32(frame, 0, static_cast<std::uint32_t>(packet.size()));
    frame.insert(frame.end(), packet.begin(), packet.end());
    return frame;
}

// Whether the service has shut the connection down, looked at for up to `ms`.
bool HungUp(int fd, int ms) {
    pollfd waiting{fd, POLLRDHUP, 0};
    return ::poll(&waiting, 1, ms) > 0 && (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Sends version requests without end and reads nothing; connects again once closed.
void RunFlooder(const std::string& socket, std::atomic<bool>& stop, HostileFigures& figures) {
    const std::vector<std::uint8_t> frame = Framed(Request(0, 7));
    while (!stop.load()) {
        const int fd = ConnectRaw(socket);
        if (fd < 0) {
            continue;
        }
        std::size_t offset = 0;
        while (!stop.load()) {
            const ssize_t put = ::send(fd, frame.data() + offset, frame.size() - offset,
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put > 0) {
                offset = (offset + static_cast<std::size_t>(put)) % frame.size();
            } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                ++figures.floodersClosed;
                break;
            } else if (HungUp(fd, 100)) {
                ++figures.floodersClosed;
                break;
            }
        }
        ::close(fd);
    }
}

// Announces its version, then never reads; connects again once closed.
void RunSilentSubscriber(const std::string& socket, std::atomic<bool>& stop,
                         HostileFigures& figures) {
    while (!stop.load()) {
        PacketClient client(socket);
        if (!client.Connected()) {
            continue;
        }
        auto version = VersionRequest(1, 0x00050905, "5.9.5");
        if (!client.Send(version) || !client.Answer(1, 10s)) {
            continue;
        }
        // From here on nothing is read: what the service sends piles up for it.
        while (!stop.load() && !client.HungUp(500ms)) {
        }
        if (!stop.load()) {
            ++figures.subscribersClosed;
        }
    }
}

// Connects and closes again, as fast as the service lets it.
void RunStorm(const std::string& socket, std::atomic<bool>& stop, HostileFigures& figures) {
    while (!stop.load()) {
        const int fd = ConnectRaw(socket);
        if (fd >= 0) {
            ++figures.stormConnects;
            ::close(fd);
        } else {
            ++figures.stormRefused;
        }
    }
}

// One request and its answer; notifications read on the way are counted and dropped.
std::optional<tandemix::testing::Packet> Ask(PacketClient& client,
                                             std::vector<std::uint8_t> request, std::uint32_t id,
                                             ClientFigures& figures) {
    Put32(request, 4, id);
    if (!client.Send(request)) {
        return std::nullopt;
    }
    const auto sent = std::chrono::steady_clock::now();
    // The engine serves one change at a time, so under this load an answer may take seconds:
    // only one that never comes counts as lost.
    auto answer = client.Answer(id, 60s);
    const auto waited =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - sent)
                                       .count());
    std::uint64_t longest = figures.longestMs.load();
    while (waited > longest && !figures.longestMs.compare_exchange_weak(longest, waited)) {
    }
    figures.totalMs += waited;
    {
        std::lock_guard guard(figures.waitsLock);
        figures.waits.push_back(static_cast<std::uint32_t>(waited));
    }
    figures.notifications += client.Skipped().size();
    client.Skipped().clear();
    return answer;
}

bool AnnounceAndAttach(PacketClient& client, std::uint32_t& id, ClientFigures& figures) {
    auto version = Ask(client, VersionRequest(0, 0x00050905, "5.9.5"), id++, figures);
    if (!version || version->Word(20) != 1) {
        return false;
    }
    for (int i = 0; i < 200; ++i) {
        auto state = Ask(client, Request(4, 0), id++, figures);
        if (state && state->Status() == 0) {
            return true;
        }
    }
    return false;
}

void RunClient(const std::string& socket, int index, std::atomic<bool>& stop,
               ClientFigures& figures) {
    PacketClient client(socket);
    std::uint32_t id = 1;
    if (!client.Connected() || !AnnounceAndAttach(client, id, figures)) {
        ++figures.failures;
        return;
    }
    const std::uint32_t port = kFirstClientPort + 2 * static_cast<std::uint32_t>(index);
    // One command and its counters; false when its answer never came.
    const auto step = [&](std::vector<std::uint8_t> request, std::atomic<std::uint64_t>& done) {
        auto answer = Ask(client, std::move(request), id++, figures);
        if (!answer) {
            ++figures.unanswered;
            return false;
        }
        ++done;
        figures.failures += answer->Status() != 0;
        return true;
    };
    while (!stop.load()) {
        if (!step(AddPairRequest(0, port, port + 1), figures.adds) ||
            !step(Request(100, 0), figures.lists) ||
            !step(RemovePairRequest(0, port, port + 1), figures.removes)) {
            return;
        }
    }
}

struct Stream {
    SerialEnd writer;
    SerialEnd reader;
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> read{0};
    std::atomic<bool> corrupt{false};
    // The writer has made its last write: only then is `written` the whole stream.
    std::atomic<bool> writerDone{false};
};

void RunWriter(Stream& stream, std::uint64_t seed, std::atomic<bool>& stop) {
    BytePattern pattern(seed);
    std::uint8_t buffer[512];
    std::size_t pending = 0;
    std::size_t offset = 0;
    while (!stop.load()) {
        if (stream.written.load() - stream.read.load() >= kWindow) {
            tandemix::bench::WaitReady(stream.writer.Fd(), 0, 1);
            continue;
        }
        if (pending == 0) {
            pattern.Fill(buffer, sizeof buffer);
            pending = sizeof buffer;
            offset = 0;
        }
        if (!tandemix::bench::WaitReady(stream.writer.Fd(), POLLOUT, 100)) {
            continue;
        }
        const ssize_t put = ::write(stream.writer.Fd(), buffer + offset, pending);
        if (put > 0) {
            offset += static_cast<std::size_t>(put);
            pending -= static_cast<std::size_t>(put);
            stream.written += static_cast<std::uint64_t>(put);
        }
    }
    stream.writerDone = true;
}

void RunReader(Stream& stream, std::uint64_t seed) {
    BytePattern pattern(seed);
    std::uint8_t buffer[4096];
    // Once the writer has made its last write, keep reading until everything written has come or
    // 10 s passed. (Stopping on the writers' stop flag instead could end the reader while the
    // writer's last write was still under way, and count that write as lost.)
    auto drainDeadline = std::chrono::steady_clock::time_point::max();
    while (!stream.writerDone.load() || stream.read.load() < stream.written.load()) {
        if (stream.writerDone.load() &&
            drainDeadline == std::chrono::steady_clock::time_point::max()) {
            drainDeadline = std::chrono::steady_clock::now() + 10s;
        }
        if (std::chrono::steady_clock::now() > drainDeadline) {
            break;
        }
        if (!tandemix::bench::WaitReady(stream.reader.Fd(), POLLIN, 100)) {
            continue;
        }
        const ssize_t got = ::read(stream.reader.Fd(), buffer, sizeof buffer);
        if (got > 0) {
            if (!pattern.Check(buffer, static_cast<std::size_t>(got))) {
                stream.corrupt = true;
            }
            stream.read += static_cast<std::uint64_t>(got);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int clients = argc > 2 ? std::clamp(std::atoi(argv[2]), 0, kMaxClients) : kMaxClients;
    const int streamCount = argc > 3 ? std::clamp(std::atoi(argv[3]), 0, kMaxStreams) : kMaxStreams;
    const bool hostile = argc > 4 && std::string(argv[4]) == "hostile";
    ServiceProcess service;
    if (!service.Start()) {
        std::fprintf(stderr, "qmzelksrv did not start:\n%s\n", service.LogText().c_str());
        return 1;
    }
    ClientFigures setupFigures;
    auto setupClient = std::make_unique<PacketClient>(service.SocketPath());
    PacketClient& setup = *setupClient;
    std::uint32_t id = 1;
    if (!AnnounceAndAttach(setup, id, setupFigures)) {
        std::fprintf(stderr, "the engine was not attached\n");
        return 1;
    }
    std::vector<std::unique_ptr<Stream>> streams;
    for (int i = 0; i < streamCount; ++i) {
        const std::uint32_t port = kFirstStreamPort + 2 * static_cast<std::uint32_t>(i);
        auto added = Ask(setup, AddPairRequest(0, port, port + 1), id++, setupFigures);
        if (!added || added->Status() != 0) {
            std::fprintf(stderr, "pair %u-%u not added\n", port, port + 1);
            return 1;
        }
        auto stream = std::make_unique<Stream>();
        std::string error;
        const bool opened = service.WaitUntil(
            [&] {
                return (stream->writer.IsOpen() ||
                        stream->writer.Open(service.PortLink(port), error)) &&
                       (stream->reader.IsOpen() ||
                        stream->reader.Open(service.PortLink(port + 1), error));
            },
            20s);
        if (!opened) {
            std::fprintf(stderr, "pair %u-%u not opened: %s\n", port, port + 1, error.c_str());
            return 1;
        }
        streams.push_back(std::move(stream));
    }
    // A client that stays connected must read what the service sends it; this one is done.
    setupClient.reset();
    // Let the service take up the opens before the clock starts.
    service.WaitUntil([] { return false; }, 1s);

    std::atomic<bool> stop{false};
    std::atomic<bool> stopStreams{false};
    ClientFigures figures;
    std::vector<std::thread> threads;
    for (int i = 0; i < streamCount; ++i) {
        threads.emplace_back(RunWriter, std::ref(*streams[i]), 1000 + i, std::ref(stopStreams));
        threads.emplace_back(RunReader, std::ref(*streams[i]), 1000 + i);
    }
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back(RunClient, service.SocketPath(), i, std::ref(stop), std::ref(figures));
    }
    const pid_t pid = service.Pid();
    const long rssAtStart = ProcField(pid, "VmRSS");
    const long threadsAtStart = ProcField(pid, "Threads");
    const long descriptorsAtStart = OpenDescriptors(pid);
    HostileFigures hostileFigures;
    std::atomic<bool> stopHostile{false};
    std::vector<std::thread> hostiles;
    if (hostile) {
        for (int i = 0; i < kFlooders; ++i) {
            hostiles.emplace_back(RunFlooder, service.SocketPath(), std::ref(stopHostile),
                                  std::ref(hostileFigures));
        }
        for (int i = 0; i < kSilentSubscribers; ++i) {
            hostiles.emplace_back(RunSilentSubscriber, service.SocketPath(), std::ref(stopHostile),
                                  std::ref(hostileFigures));
        }
        for (int i = 0; i < kStormThreads; ++i) {
            hostiles.emplace_back(RunStorm, service.SocketPath(), std::ref(stopHostile),
                                  std::ref(hostileFigures));
        }
    }
    std::vector<long> rss;
    std::vector<long> threadCounts;
    std::vector<long> descriptorCounts;
    const auto start = std::chrono::steady_clock::now();
    const auto pauseUntil = [&](std::chrono::steady_clock::time_point when) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            when - std::chrono::steady_clock::now());
        if (left > 0ms) {
            service.WaitUntil([] { return false; }, left);
        }
    };
    for (int s = 5; s <= seconds; s += 5) {
        pauseUntil(start + std::chrono::seconds(s));
        if (!service.Running()) {
            break;
        }
        rss.push_back(ProcField(pid, "VmRSS"));
        threadCounts.push_back(ProcField(pid, "Threads"));
        descriptorCounts.push_back(OpenDescriptors(pid));
    }
    stopHostile = true;
    for (auto& thread : hostiles) {
        thread.join();
    }
    // What the service holds once the hostile clients have gone, a moment later.
    service.WaitUntil([] { return false; }, 2s);
    const long rssAfter = ProcField(pid, "VmRSS");
    const long threadsAfter = ProcField(pid, "Threads");
    const long descriptorsAfter = OpenDescriptors(pid);
    stop = true;
    stopStreams = true;
    for (auto& thread : threads) {
        thread.join();
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool alive = service.Running();
    const int exitCode = alive ? service.Stop() : -2;
    if (const char* keep = std::getenv("TANDEMIX_SOAK_LOG")) {
        std::ofstream(keep) << service.LogText();
    }

    std::printf("service soak: %d clients, %d streams, %.1f s\n", clients, streamCount, elapsed);
    std::printf("  service alive to the end: %s, exit code after SIGTERM: %d\n",
                alive ? "yes" : "NO", exitCode);
    std::printf("  commands: %" PRIu64 " adds, %" PRIu64 " lists, %" PRIu64
                " removes (%.0f/s); "
                "%" PRIu64 " failed statuses, %" PRIu64 " unanswered; %" PRIu64
                " notifications received\n",
                figures.adds.load(), figures.lists.load(), figures.removes.load(),
                (figures.adds + figures.lists + figures.removes) / elapsed, figures.failures.load(),
                figures.unanswered.load(), figures.notifications.load());
    const std::uint64_t answered = figures.adds + figures.lists + figures.removes;
    std::printf("  answer time: mean %.0f ms, p50 %u ms, p99 %u ms, longest %" PRIu64 " ms\n",
                answered != 0 ? static_cast<double>(figures.totalMs.load()) / answered : 0.0,
                figures.Percentile(0.5), figures.Percentile(0.99), figures.longestMs.load());
    if (hostile) {
        std::printf("  hostile: %d flooders closed %" PRIu64
                    " times, %d silent subscribers "
                    "closed %" PRIu64 " times, %d storm threads connected %" PRIu64
                    " times (%" PRIu64 " connects failed)\n",
                    kFlooders, hostileFigures.floodersClosed.load(), kSilentSubscribers,
                    hostileFigures.subscribersClosed.load(), kStormThreads,
                    hostileFigures.stormConnects.load(), hostileFigures.stormRefused.load());
    }
    std::printf("  service at the start: VmRSS %ld kB, %ld threads, %ld descriptors\n", rssAtStart,
                threadsAtStart, descriptorsAtStart);
    std::printf("  service 2 s after the %s: VmRSS %ld kB, %ld threads, %ld descriptors\n",
                hostile ? "hostile clients went" : "run", rssAfter, threadsAfter, descriptorsAfter);
    std::uint64_t total = 0;
    bool lost = false;
    for (int i = 0; i < streamCount; ++i) {
        const Stream& stream = *streams[i];
        total += stream.read.load();
        const bool whole = stream.read.load() == stream.written.load() && !stream.corrupt.load();
        lost |= !whole;
        std::printf("  stream COM%u->COM%u: %" PRIu64 " written, %" PRIu64 " read, %s\n",
                    kFirstStreamPort + 2 * i, kFirstStreamPort + 2 * i + 1, stream.written.load(),
                    stream.read.load(), whole ? "intact" : "LOST OR CORRUPT");
    }
    std::printf("  streamed %.2f MB in all (%.1f KB/s)\n", total / 1e6, total / 1e3 / elapsed);
    std::printf("  service VmRSS kB every 5 s:");
    for (long value : rss) {
        std::printf(" %ld", value);
    }
    std::printf("\n  service threads every 5 s:");
    for (long value : threadCounts) {
        std::printf(" %ld", value);
    }
    std::printf("\n  service descriptors every 5 s:");
    for (long value : descriptorCounts) {
        std::printf(" %ld", value);
    }
    std::printf("\n");
    if (rss.size() >= 3) {
        // Start-up and first use fill the allocator's arenas: flat means the later half stays.
        const std::size_t middle = rss.size() / 2;
        std::printf("  VmRSS change: %+ld kB in the first half, %+ld kB in the second\n",
                    rss[middle] - rss.front(), rss.back() - rss[middle]);
    }
    return alive && exitCode == 0 && !lost && figures.unanswered.load() == 0 ? 0 : 1;
}
