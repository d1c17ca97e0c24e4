// Measures serial lines the way two programs use them: each end opened as pyserial opens a port,
// each driven by its own thread. A line is a pair of devices ("A:B"), one device whose output
// comes back to itself ("A", a loopback), or a bare pseudo-terminal made here (master and slave)
// as the reference. Prints one line of key=value figures; exits 1, with the reason on stderr,
// when a measurement failed (bytes lost or changed, a stall, a device that did not open).
//
//   serial_pair_bench stream [--bytes N] [--chunk N] (--bare-pty COUNT | LINE...)
//   serial_pair_bench latency [--trips N] [--warmup N] (--bare-pty 1 | LINE)
//   serial_pair_bench open-all [--timeout-ms N] [--since-epoch-us T] PATH...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/serial/LineExchange.h"
#include "bench/serial/SerialEnd.h"

namespace {

using namespace tandemix::bench;

constexpr int kHandshakeMs = 10000;

struct Options {
    std::string command;
    std::map<std::string, std::string> named;
    std::vector<std::string> positional;

    std::uint64_t Number(const std::string& name, std::uint64_t fallback) const {
        const auto it = named.find(name);
        return it == named.end() ? fallback : std::strtoull(it->second.c_str(), nullptr, 10);
    }
};

std::optional<Options> ParseOptions(int argc, char** argv) {
    if (argc < 2) {
        return std::nullopt;
    }
    Options options;
    options.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            options.named[arg.substr(2)] = argv[++i];
        } else {
            options.positional.push_back(arg);
        }
    }
    return options;
}

// The ends of the lines measured: one end for a loopback, two for a pair.
struct Line {
    SerialEnd a;
    SerialEnd b;
    bool Loopback() const { return !b.IsOpen(); }
};

bool OpenLines(const Options& options, std::vector<Line>& lines, std::string& error) {
    const std::uint64_t bare = options.Number("bare-pty", 0);
    for (std::uint64_t i = 0; i < bare; ++i) {
        Line& line = lines.emplace_back();
        if (!line.a.OpenBarePty(line.b, error)) {
            return false;
        }
    }
    for (const std::string& spec : options.positional) {
        Line& line = lines.emplace_back();
        const auto colon = spec.find(':');
        if (!line.a.Open(spec.substr(0, colon), error)) {
            return false;
        }
        if (colon != std::string::npos && !line.b.Open(spec.substr(colon + 1), error)) {
            return false;
        }
    }
    if (lines.empty()) {
        error = "no line to measure";
        return false;
    }
    return true;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Every end of every line streams the pattern both ways at once; all start together once every
// line's handshake is done.
int Stream(const Options& options) {
    std::vector<Line> lines;
    std::string error;
    if (!OpenLines(options, lines, error)) {
        std::fprintf(stderr, "stream: %s\n", error.c_str());
        return 1;
    }
    const std::uint64_t bytes = options.Number("bytes", 100'000'000);
    const auto chunk = static_cast<std::size_t>(options.Number("chunk", 64 * 1024));

    struct EndRun {
        bool ok = false;
        std::string error;
        Clock::time_point start{};
        Clock::time_point end{};
    };
    std::size_t ends = 0;
    for (const Line& line : lines) {
        ends += line.Loopback() ? 1 : 2;
    }
    std::vector<EndRun> runs(lines.size() * 2);
    std::latch started(static_cast<std::ptrdiff_t>(ends));
    const auto drive = [&](int fd, int handshake, TransferPlan plan, EndRun& run) {
        run.ok = handshake == 0   ? LeadHandshake(fd, kHandshakeMs, run.error)
                 : handshake == 1 ? FollowHandshake(fd, kHandshakeMs, run.error)
                                  : LoopbackHandshake(fd, kHandshakeMs, run.error);
        started.arrive_and_wait();
        if (!run.ok) {
            return;
        }
        run.start = Clock::now();
        const TransferResult result = Transfer(fd, plan);
        run.ok = result.ok;
        run.error = result.error;
        run.end = std::max(result.sent, result.received);
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::uint64_t seedA = 2 * i + 1;
        const std::uint64_t seedB = 2 * i + 2;
        if (lines[i].Loopback()) {
            threads.emplace_back(drive, lines[i].a.Fd(), 2,
                                 TransferPlan{bytes, seedA, bytes, seedA, chunk},
                                 std::ref(runs[2 * i]));
            continue;
        }
        threads.emplace_back(drive, lines[i].a.Fd(), 0,
                             TransferPlan{bytes, seedA, bytes, seedB, chunk},
                             std::ref(runs[2 * i]));
        threads.emplace_back(drive, lines[i].b.Fd(), 1,
                             TransferPlan{bytes, seedB, bytes, seedA, chunk},
                             std::ref(runs[2 * i + 1]));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    std::optional<Clock::time_point> first;
    Clock::time_point last{};
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const bool used = i % 2 == 0 || !lines[i / 2].Loopback();
        if (!used) {
            continue;
        }
        if (!runs[i].ok) {
            std::fprintf(stderr, "stream: line %zu end %c: %s\n", i / 2 + 1, i % 2 ? 'B' : 'A',
                         runs[i].error.c_str());
            return 1;
        }
        first = first ? std::min(*first, runs[i].start) : runs[i].start;
        last = std::max(last, runs[i].end);
    }
    // A pair carries the pattern both ways, a loopback once.
    std::vector<double> rates;
    double moved = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool loop = lines[i].Loopback();
        const Clock::time_point end =
            loop ? runs[2 * i].end : std::max(runs[2 * i].end, runs[2 * i + 1].end);
        const double lineBytes = static_cast<double>(bytes) * (loop ? 1 : 2);
        moved += lineBytes;
        rates.push_back(lineBytes / 1e6 / Seconds(end - *first));
    }
    const double seconds = Seconds(last - *first);
    const auto [low, high] = std::minmax_element(rates.begin(), rates.end());
    std::printf(
        "stream ok=1 lines=%zu bytes_per_direction=%llu chunk=%zu seconds=%.4f mbps=%.2f "
        "mbps_min=%.2f mbps_max=%.2f jain=%.4f min_over_max=%.4f\n",
        lines.size(), static_cast<unsigned long long>(bytes), chunk, seconds, moved / 1e6 / seconds,
        *low, *high, JainIndex(rates), *low / *high);
    return 0;
}

// One-byte round trips from end A of the line (to end B and back, or around a loopback).
int Latency(const Options& options) {
    std::vector<Line> lines;
    std::string error;
    if (!OpenLines(options, lines, error)) {
        std::fprintf(stderr, "latency: %s\n", error.c_str());
        return 1;
    }
    const int trips = static_cast<int>(options.Number("trips", 10000));
    const int warmup = static_cast<int>(options.Number("warmup", 100));
    Line& line = lines.front();
    RoundTrips result;
    if (line.Loopback()) {
        if (LoopbackHandshake(line.a.Fd(), kHandshakeMs, result.error)) {
            result = PingPong(line.a.Fd(), trips, warmup);
        }
    } else {
        bool echoed = false;
        std::string echoError;
        std::thread echo([&] {
            echoed = FollowHandshake(line.b.Fd(), kHandshakeMs, echoError) &&
                     Echo(line.b.Fd(), trips + warmup, echoError);
        });
        if (LeadHandshake(line.a.Fd(), kHandshakeMs, result.error)) {
            result = PingPong(line.a.Fd(), trips, warmup);
        }
        echo.join();
        if (result.ok && !echoed) {
            result.ok = false;
            result.error = "echo: " + echoError;
        }
    }
    if (!result.ok) {
        std::fprintf(stderr, "latency: %s\n", result.error.c_str());
        return 1;
    }
    double sum = 0;
    for (double us : result.microseconds) {
        sum += us;
    }
    std::printf("latency ok=1 trips=%d median_us=%.2f p99_us=%.2f mean_us=%.2f max_us=%.2f\n",
                trips, Percentile(result.microseconds, 0.5), Percentile(result.microseconds, 0.99),
                sum / static_cast<double>(result.microseconds.size()),
                *std::max_element(result.microseconds.begin(), result.microseconds.end()));
    return 0;
}

// How long until every device opened as a serial program opens it, counted from the given wall
// clock time (the moment the script asked for the ports) or from this program's start.
int OpenAll(const Options& options) {
    const auto since = options.named.count("since-epoch-us") != 0
                           ? std::chrono::system_clock::time_point(
                                 std::chrono::microseconds(options.Number("since-epoch-us", 0)))
                           : std::chrono::system_clock::now();
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(options.Number("timeout-ms", 30000));
    for (const std::string& path : options.positional) {
        SerialEnd end;
        std::string error;
        while (!end.Open(path, error)) {
            if (Clock::now() >= deadline) {
                std::fprintf(stderr, "open-all: %s\n", error.c_str());
                return 1;
            }
            // A device that is not there yet, or still locked, gives no notice when it comes: it
            // is tried again each millisecond, the resolution of the figure.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now() - since).count();
    std::printf("open-all ok=1 links=%zu ms=%.2f\n", options.positional.size(), ms);
    return 0;
}

void Usage() {
    std::fprintf(
        stderr,
        "usage: serial_pair_bench stream [--bytes N] [--chunk N] (--bare-pty COUNT | LINE...)\n"
        "       serial_pair_bench latency [--trips N] [--warmup N] (--bare-pty 1 | LINE)\n"
        "       serial_pair_bench open-all [--timeout-ms N] [--since-epoch-us T] PATH...\n"
        "a LINE is A:B for a pair of devices, or A for a device that loops back\n");
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = ParseOptions(argc, argv);
    if (!options) {
        Usage();
        return 2;
    }
    if (options->command == "stream") {
        return Stream(*options);
    }
    if (options->command == "latency") {
        return Latency(*options);
    }
    if (options->command == "open-all") {
        return OpenAll(*options);
    }
    Usage();
    return 2;
}
