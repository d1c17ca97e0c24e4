// Throughput of the serial data stream: the codec's reader and cutter, the node parser, and a
// driver packet's stream carried along a pair and a loopback to the receiving port.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "common/testing/RecordingLogger.h"
#include "dep/serlib/public_ptr/SerialLoopbackPtr.h"
#include "dep/serlib/public_ptr/SerialPortPtr.h"
#include "dep/serlib/public_ptr/SerialRefreshPtr.h"
#include "dep/serlib/public_ptr/testing/RecordingPortFactory.h"
#include "dep/serlib/stream/ZelStream.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A receiving port that only counts what it gets, and routes its own streams as the product
// port does.
class CountingPort : public CSerialPort_Ptr {
public:
    CountingPort(std::uint32_t number, QmLoggerPtr logger)
        : CSerialPort_Ptr(number, nullptr, std::move(logger)) {}
    std::uint32_t GetPortNumber() override { return PortNumber(); }
    std::uint32_t OnPeerOpened(SerialObjectPtr) override { return 1; }
    std::uint32_t OnSerialData(SerialObjectPtr, const std::uint8_t* data,
                               std::uint32_t length) override {
        bytes += length;
        benchmark::DoNotOptimize(data);
        return 1;
    }
    std::uint32_t SendZELData(SerialObjectPtr from, const std::uint8_t* data, std::uint32_t length,
                              SerialObjectPtr to) override {
        const SerialObjectPtr target = to ? std::move(to) : GetNext();
        if (!target) {
            return 0;
        }
        if (dynamic_cast<CountingPort*>(target.get()) != nullptr) {
            return CSerialObject_Ptr::SendZELData(std::move(from), data, length, nullptr);
        }
        return target->SendZELData(std::move(from), data, length, nullptr);
    }
    std::uint64_t bytes = 0;
};

// A logger at the service's usual level: traces are declined.
QmLoggerPtr ServiceLogger() {
    return std::make_shared<tandemix::testing::RecordingLogger>(IQmLogger::kInfo);
}

Bytes SerialData(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(i * 31);
    }
    return data;
}

// One driver packet's stream: a single SerialData record that fills the packet.
Bytes PacketStream() {
    Bytes stream;
    serlib::AppendSerialData(stream, SerialData(serlib::kMaxSerialDataChunk));
    return stream;
}

// A stream of small settings records, as a program that keeps changing its lines sends.
Bytes SettingsStream() {
    Bytes stream;
    const serlib::HandFlowBytes handFlow = {};
    for (int i = 0; stream.size() < 1000; ++i) {
        serlib::AppendRecord(stream, serlib::ZelRecord::Word(serlib::SerialBaudRate, 9600 + i));
        serlib::AppendRecord(stream, serlib::ZelRecord::Byte(serlib::SerialModemControl, i & 3));
        serlib::AppendRecord(stream, serlib::ZelRecord::HandFlow(handFlow));
        serlib::AppendRecord(stream, serlib::ZelRecord::Byte(serlib::SerialLineStatus, 0));
    }
    return stream;
}

void BM_ReaderWalk(benchmark::State& state, Bytes stream) {
    for (auto _ : state) {
        serlib::ZelStreamReader reader(stream);
        serlib::ZelRecord record;
        std::size_t records = 0;
        while (reader.Next(record) != serlib::ZelReadResult::End) {
            ++records;
        }
        benchmark::DoNotOptimize(records);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK_CAPTURE(BM_ReaderWalk, PacketStream, PacketStream());
BENCHMARK_CAPTURE(BM_ReaderWalk, SettingsStream, SettingsStream());

void BM_SplitSerialData(benchmark::State& state) {
    const Bytes data = SerialData(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto records = serlib::SplitSerialData(data);
        benchmark::DoNotOptimize(records.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_SplitSerialData)->Arg(1085)->Arg(64 * 1024);

// The parser alone, on a node whose next is the receiving port.
void BM_Parse(benchmark::State& state, Bytes stream) {
    const QmLoggerPtr logger = ServiceLogger();
    auto sender = std::make_shared<CountingPort>(5, logger);
    auto receiver = std::make_shared<CountingPort>(6, logger);
    for (auto _ : state) {
        sender->ClearSettingsCache();  // every settings record is a change
        sender->SendZELDataAfterParsing(sender, stream.data(),
                                        static_cast<std::uint32_t>(stream.size()), receiver);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK_CAPTURE(BM_Parse, PacketStream, PacketStream());
BENCHMARK_CAPTURE(BM_Parse, SettingsStream, SettingsStream());

struct Pair {
    QmLoggerPtr logger = ServiceLogger();
    std::shared_ptr<CountingPort> lower = std::make_shared<CountingPort>(5, logger);
    std::shared_ptr<CountingPort> higher = std::make_shared<CountingPort>(6, logger);
    std::shared_ptr<CSerialRefresh_Ptr> pass =
        std::make_shared<CSerialRefresh_Ptr>(nullptr, logger);
    Pair() { tandemix::testing::LinkPair(lower, pass, higher); }
    ~Pair() { tandemix::testing::UnlinkPair(lower, pass, higher); }
};

// A driver packet's stream as the port's reader hands it to its ring: from the lower port it is
// parsed at the pass-through node, from the higher port at the higher port itself.
void BM_PairForward(benchmark::State& state, bool fromLower) {
    Pair pair;
    const Bytes stream = PacketStream();
    const auto& sender = fromLower ? pair.lower : pair.higher;
    const auto& receiver = fromLower ? pair.higher : pair.lower;
    for (auto _ : state) {
        sender->SendZELData(sender, stream.data(), static_cast<std::uint32_t>(stream.size()),
                            sender->GetNext());
    }
    if (receiver->bytes != state.iterations() * serlib::kMaxSerialDataChunk) {
        state.SkipWithError("data lost on the way");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK_CAPTURE(BM_PairForward, LowerToHigher, true);
BENCHMARK_CAPTURE(BM_PairForward, HigherToLower, false);

void BM_LoopbackForward(benchmark::State& state) {
    const QmLoggerPtr logger = ServiceLogger();
    auto port = std::make_shared<CountingPort>(7, logger);
    auto pass = std::make_shared<CSerialRefresh_Ptr>(nullptr, logger);
    auto loop = std::make_shared<CSerialLoopback_Ptr>(logger);
    tandemix::testing::LinkLoopback(port, pass, loop);
    const Bytes stream = PacketStream();
    for (auto _ : state) {
        port->SendZELData(port, stream.data(), static_cast<std::uint32_t>(stream.size()),
                          port->GetNext());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    tandemix::testing::UnlinkLoopback(port, pass, loop);
}
BENCHMARK(BM_LoopbackForward);

// One record handed through the pass-through node under its node mutex.
void BM_PassThroughReceiver(benchmark::State& state) {
    Pair pair;
    const Bytes data = SerialData(serlib::kMaxSerialDataChunk);
    for (auto _ : state) {
        pair.pass->OnSerialData(pair.lower, data.data(), static_cast<std::uint32_t>(data.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_PassThroughReceiver);

// Both ports of a pair sending at once, each on its own thread.
void BM_PairBothWays(benchmark::State& state) {
    static std::unique_ptr<Pair> pair;
    if (state.thread_index() == 0) {
        pair = std::make_unique<Pair>();
    }
    // The other thread waits for the pair in the benchmark's own start barrier.
    const Bytes stream = PacketStream();
    for (auto _ : state) {
        const auto& sender = state.thread_index() == 0 ? pair->lower : pair->higher;
        sender->SendZELData(sender, stream.data(), static_cast<std::uint32_t>(stream.size()),
                            sender->GetNext());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    if (state.thread_index() == 0) {
        pair.reset();
    }
}
BENCHMARK(BM_PairBothWays)->Threads(2)->UseRealTime();

}  // namespace
