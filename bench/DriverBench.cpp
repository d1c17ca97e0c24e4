// The driver layer on its own: bitrate emulation, and data through the layer (application face,
// port devices, a pseudo-terminal, a program) against a bare pseudo-terminal, in one run.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "dep/serlib/stream/ZelDataType.h"
#include "platform/driver/ApplicationFace.h"
#include "platform/driver/testing/DriverClient.h"
#include "platform/driver/testing/Forwarder.h"

namespace {

using namespace platform;
using namespace platform::driver;
using Clock = std::chrono::steady_clock;

// Two paths carry the same load: a bulk transfer, then single bytes echoed one at a time by a
// thread that plays the program. One path enters through the face of COM5, crosses two forwarders
// and reaches the program at COM6; the other is a plain master and slave pair. Both return the
// same figures, which the first benchmark turns into ratios. The second benchmark uses one port
// and times how long written data take to come out as packets.
constexpr std::size_t kThroughputBytes = 16 * 1024 * 1024;
// The program must echo exactly as many bytes as the timing side sends, so both take their count
// from here.
constexpr int kRoundTrips = 2000;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The 10 seconds apply to each wait, not to the whole read. A timeout, an error or end of file
// gives false, with the bytes so far left in the buffer.
bool ReadFully(int fd, std::uint8_t* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 10000) <= 0) {
            return false;
        }
        const ssize_t n = read(fd, buffer + got, size - got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteFully(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = write(fd, data + sent, size - sent);
        if (n < 0) {
            // EAGAIN means a non-blocking descriptor is full at the moment; the poll below waits
            // for room instead of spinning. Other errors end the transfer.
            if (errno != EAGAIN) {
                return false;
            }
            pollfd entry{fd, POLLOUT, 0};
            poll(&entry, 1, 10000);
            continue;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The program's side: reads the bulk, then echoes single bytes.
void Program(int fd, std::size_t bulk, int echoes, std::atomic<bool>& ok) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::size_t got = 0;
    while (got < bulk) {
        // Capped so that the bulk phase cannot swallow the first echo byte. If it did, the echo
        // loop would wait for a byte the other side sends only after getting its answer.
        const std::size_t want = std::min(buffer.size(), bulk - got);
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 10000) <= 0) {
            ok = false;
            return;
        }
        const ssize_t n = read(fd, buffer.data(), want);
        if (n <= 0) {
            ok = false;
            return;
        }
        got += static_cast<std::size_t>(n);
    }
    for (int i = 0; i < echoes; ++i) {
        std::uint8_t byte = 0;
        if (!ReadFully(fd, &byte, 1) || !WriteFully(fd, &byte, 1)) {
            ok = false;
            return;
        }
    }
    ok = true;
}

// Without raw mode the terminal would echo the bulk back to the master and hold input until a
// newline, which the 0x5A bytes never supply.
void MakeRaw(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

struct Figures {
    double megabytesPerSecond = 0;
    double roundTripMicroseconds = 0;
    // Stays false on the early returns, so a failed setup is never taken for a measurement.
    bool ok = false;
};

Figures ThroughTheLayer() {
    Figures figures;
    testing::TemporaryRoot root;
    testing::Session session;
    auto face5 = std::shared_ptr<ApplicationFace>();
    const std::uint32_t com5 = session.Plug("COM5");
    const std::uint32_t com6 = session.Plug("COM6");
    auto port5 = testing::PortClient::Open(com5);
    auto port6 = testing::PortClient::Open(com6);
    face5 = FindApplicationFace("COM5");
    if (!port5 || !port6 || !face5) {
        return figures;
    }
    // One forwarder per direction: the bulk goes from COM5 to COM6 and the echoes come back. Both
    // exist before either end is opened, because a forwarder answers the open.
    testing::Forwarder toSix(port5, port6);
    testing::Forwarder toFive(port6, port5);
    if (face5->Open(5000) != ERROR_SUCCESS) {
        return figures;
    }
    const int fd = open(root.LinkPath("COM6").c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
        return figures;
    }
    // The program's open is answered by the forwarder; wait for it to be taken.
    std::atomic<bool> programOk{false};
    std::vector<std::uint8_t> bulk(kThroughputBytes, 0x5A);
    const auto start = Clock::now();
    std::thread program([&] { Program(fd, bulk.size(), kRoundTrips, programOk); });
    face5->Write(bulk, 60000);
    // The program has read everything once its first echo comes back.
    std::uint8_t byte = 1;
    face5->Write(std::span<const std::uint8_t>(&byte, 1), 10000);
    bool echoed = face5->Read(&byte, 1, 60000) == 1;
    const auto bulkDone = Clock::now();
    // Starts at 1 because the first echo already served to end the bulk phase; 1999 trips are
    // timed.
    for (int i = 1; i < kRoundTrips && echoed; ++i) {
        face5->Write(std::span<const std::uint8_t>(&byte, 1), 10000);
        echoed = face5->Read(&byte, 1, 10000) == 1;
    }
    const auto end = Clock::now();
    // The thread uses fd and sets programOk, so it must finish before the descriptor is closed and
    // the flag is read. After a lost echo, its own poll timeout lets it end.
    program.join();
    close(fd);
    face5->Close(5000);
    // Decimal megabytes: 16777216 bytes in 0.1 s give about 168.
    figures.megabytesPerSecond = kThroughputBytes / 1e6 / Seconds(bulkDone - start);
    figures.roundTripMicroseconds = Seconds(end - bulkDone) * 1e6 / (kRoundTrips - 1);
    figures.ok = echoed && programOk;
    return figures;
}

Figures BarePty() {
    Figures figures;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        return figures;
    }
    MakeRaw(slave);
    std::atomic<bool> programOk{false};
    std::vector<std::uint8_t> bulk(kThroughputBytes, 0x5A);
    const auto start = Clock::now();
    std::thread program([&] { Program(slave, bulk.size(), kRoundTrips, programOk); });
    // A short write shows up later: the program then counts the echo byte as bulk, no echo returns
    // and the figures stay not ok.
    WriteFully(master, bulk.data(), bulk.size());
    std::uint8_t byte = 1;
    bool echoed = WriteFully(master, &byte, 1) && ReadFully(master, &byte, 1);
    const auto bulkDone = Clock::now();
    for (int i = 1; i < kRoundTrips && echoed; ++i) {
        echoed = WriteFully(master, &byte, 1) && ReadFully(master, &byte, 1);
    }
    const auto end = Clock::now();
    program.join();
    close(slave);
    close(master);
    figures.megabytesPerSecond = kThroughputBytes / 1e6 / Seconds(bulkDone - start);
    figures.roundTripMicroseconds = Seconds(end - bulkDone) * 1e6 / (kRoundTrips - 1);
    figures.ok = echoed && programOk;
    return figures;
}

void BM_LayerAgainstBarePty(benchmark::State& state) {
    for (auto _ : state) {
        const Figures layer = ThroughTheLayer();
        const Figures bare = BarePty();
        if (!layer.ok || !bare.ok) {
            state.SkipWithError("a transfer failed");
            return;
        }
        state.counters["layer_MBps"] = layer.megabytesPerSecond;
        state.counters["bare_MBps"] = bare.megabytesPerSecond;
        // Below 1 the layer is slower: 150 against 300 MB/s gives 0.5. The latency ratio reads the
        // other way, above 1 for a slower layer.
        state.counters["throughput_ratio"] = layer.megabytesPerSecond / bare.megabytesPerSecond;
        state.counters["layer_rtt_us"] = layer.roundTripMicroseconds;
        state.counters["bare_rtt_us"] = bare.roundTripMicroseconds;
        state.counters["latency_ratio"] = layer.roundTripMicroseconds / bare.roundTripMicroseconds;
    }
}
// One iteration already moves 16 MiB and makes 2000 round trips on each path, and a further one
// would overwrite the counters.
BENCHMARK(BM_LayerAgainstBarePty)->Iterations(1)->Unit(benchmark::kMillisecond);

// 1000 bytes a program writes at 9600 baud with bitrate emulation on: about 1000 * 10 / 9600 s.
void BM_BitrateEmulation9600(benchmark::State& state) {
    testing::TemporaryRoot root;
    testing::Session session;
    const std::uint32_t index = session.Plug("COM5");
    auto port = testing::PortClient::Open(index);
    if (!port || !QmZelRealSpeed(port->Handle(), 1)) {
        state.SkipWithError("no port");
        return;
    }
    const int fd = open(root.LinkPath("COM5").c_str(), O_RDWR | O_NOCTTY);
    // The order matters: the program's open must arrive as a packet before it can be answered with
    // status 0.
    if (fd < 0 || !port->NextOfType(PortDataType_Open) || !QmZelOpenStatus(port->Handle(), 0)) {
        state.SkipWithError("no open");
        return;
    }
    std::vector<testing::StreamRecord> settings;
    // Takes the records that follow the open off the port before the clock starts, until at least
    // six have come.
    port->CollectRecords(settings, [](const auto& r) { return r.size() >= 6; });
    const std::vector<std::uint8_t> data(1000, 'b');
    for (auto _ : state) {
        const auto start = Clock::now();
        WriteFully(fd, data.data(), data.size());
        std::size_t got = 0;
        while (got < data.size()) {
            auto packet = port->NextPacket(10000);
            if (!packet) {
                state.SkipWithError("data lost");
                return;
            }
            for (const auto& record : testing::Records(*packet)) {
                // A packet can hold several records; those of another kind add nothing to the
                // count.
                got += record.kind == serlib::SerialData ? record.bytes.size() : 0;
            }
        }
        // Manual time leaves the setup out and runs from the write until the last data byte has
        // arrived.
        state.SetIterationTime(Seconds(Clock::now() - start));
    }
    close(fd);
}
BENCHMARK(BM_BitrateEmulation9600)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
