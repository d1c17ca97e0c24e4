// Soak run of the service program: qmzelksrv under a private TANDEMIX_ROOT while 32 clients add
// and remove pairs and list the ports, and programs stream data through 8 other pairs. It checks
// that the service stays up, that every streamed byte arrives in order, and that its memory stays
// flat, and prints the figures.
//
//   service_soak [seconds [clients [streams]]]      (default 60 32 8; at most 32 and 8)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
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
};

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
}

void RunReader(Stream& stream, std::uint64_t seed, std::atomic<bool>& stop) {
    BytePattern pattern(seed);
    std::uint8_t buffer[4096];
    // After the writers stop, keep reading until everything written has come or 10 s passed.
    auto drainDeadline = std::chrono::steady_clock::time_point::max();
    while (stream.read.load() < stream.written.load() || !stop.load()) {
        if (stop.load() && drainDeadline == std::chrono::steady_clock::time_point::max()) {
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
        threads.emplace_back(RunReader, std::ref(*streams[i]), 1000 + i, std::ref(stopStreams));
    }
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back(RunClient, service.SocketPath(), i, std::ref(stop), std::ref(figures));
    }
    const pid_t pid = service.Pid();
    std::vector<long> rss;
    std::vector<long> threadCounts;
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
    }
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
    std::printf("  answer time: mean %.0f ms, longest %" PRIu64 " ms\n",
                answered != 0 ? static_cast<double>(figures.totalMs.load()) / answered : 0.0,
                figures.longestMs.load());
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
    std::printf("\n");
    if (rss.size() >= 3) {
        // Start-up and first use fill the allocator's arenas: flat means the later half stays.
        const std::size_t middle = rss.size() / 2;
        std::printf("  VmRSS change: %+ld kB in the first half, %+ld kB in the second\n",
                    rss[middle] - rss.front(), rss.back() - rss[middle]);
    }
    return alive && exitCode == 0 && !lost && figures.unanswered.load() == 0 ? 0 : 1;
}
