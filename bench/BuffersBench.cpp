// Temporary and stream buffers: bytes through a ring byte buffer, a guarded stream buffer and a
// temporary buffer that is appended to and consumed from.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/GuardedStreamBuffer.h"
#include "common/RingBuffer.h"
#include "common/TempBuffer.h"

namespace {

// Each benchmark sets up its buffer once, outside the timed loop, and in every pass asks for as
// many bytes back as it put in, so no backlog builds up between passes. The first two write one
// chunk and read it straight back, far below the 65536 given to their buffers. The third holds
// data across several calls and takes it out in unequal steps.
void RingBufferWriteRead(benchmark::State& state) {
    const auto chunk = static_cast<std::uint32_t>(state.range(0));
    okvlib::CRingBuffer ring;
    ring.Allocate(65536);
    std::vector<std::uint8_t> in(chunk, 0x5A);
    std::vector<std::uint8_t> out(chunk);
    for (auto _ : state) {
        ring.Write(in.data(), chunk);
        // Read takes the length by pointer and may change it, so it is set again on every pass.
        std::uint32_t length = chunk;
        ring.Read(out.data(), &length);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * chunk);
}
BENCHMARK(RingBufferWriteRead)->Arg(64)->Arg(4096);

void GuardedStreamWriteRead(benchmark::State& state) {
    const auto chunk = static_cast<std::uint32_t>(state.range(0));
    okvlib::CGuardedStreamBuffer stream;
    stream.SetLimit(65536);
    std::vector<std::uint8_t> in(chunk, 0x5A);
    std::vector<std::uint8_t> out(chunk);
    for (auto _ : state) {
        stream.Write(in.data(), chunk);
        std::uint32_t length = chunk;
        stream.Read(out.data(), &length);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * chunk);
}
BENCHMARK(GuardedStreamWriteRead)->Arg(64)->Arg(4096);

// Appends three chunks and consumes two, so the data keep moving forward and are compacted.
void TempBufferAppendConsume(benchmark::State& state) {
    const auto chunk = static_cast<std::uint64_t>(state.range(0));
    // The constructor gets four chunks, 256 bytes for a chunk of 64, while a pass appends 192 in
    // all and holds at most 128 at once.
    okvlib::CTempBuffer buffer(4 * chunk);
    std::vector<std::uint8_t> in(chunk, 0x5A);
    for (auto _ : state) {
        buffer.Append(in.data(), chunk);
        buffer.Append(in.data(), chunk);
        buffer.Consume(chunk);
        buffer.Append(in.data(), chunk);
        buffer.Consume(2 * chunk);
        benchmark::DoNotOptimize(buffer.GetData());
    }
    // Bytes count once, when appended: three chunks a pass.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 *
                            static_cast<std::int64_t>(chunk));
}
BENCHMARK(TempBufferAppendConsume)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
