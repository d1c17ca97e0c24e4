// What a packet costs to build and to read on either end, and what the stored pair list costs
// to load and to write back.
#include <benchmark/benchmark.h>

#include <vector>

#include "src/service/PortsList.h"
#include "src/service/protocol/ApiAnswers.h"
#include "src/service/protocol/ApiNotifications.h"
#include "src/service/protocol/ApiRequests.h"

using namespace tandemix::protocol;

namespace {

// Inputs are built before the timed loops, so a pass covers only the protocol or list calls. This
// helper supplies numbered, enabled records to the port list and notification benchmarks. For
// answers, one benchmark times building from records and another parses a finished answer back
// into records. The request benchmark reads and answers in one pass, and the last one parses a
// stored list and builds it again.
std::vector<QmZelkPortRecord> Records(std::size_t count) {
    std::vector<QmZelkPortRecord> records(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto number = static_cast<std::uint32_t>(i + 1);
        // Flipping the lowest bit makes neighbours name each other: 2 gets 3 and 3 gets 2, while 1
        // gets 0.
        records[i].Pair = {number, number ^ 1, 1, 0, 1, 0};
        records[i].Enabled = 1;
    }
    return records;
}

void BM_ServeShortRequest(benchmark::State& state) {
    const ApiPacket sent = BuildAddPairRequest({5, 6, 0, 0, 1, 0});
    ApiRequest request;
    for (auto _ : state) {
        // Reads from the unchanged sent packet on every pass, because the request's own packet is
        // then handed to AnswerShort.
        ApiRequest::Read(sent.Data(), sent.Size(), &request);
        benchmark::DoNotOptimize(request.Pair());
        AnswerShort(request.Packet(), 0);
        benchmark::DoNotOptimize(request.Packet().Data());
    }
}
BENCHMARK(BM_ServeShortRequest);

void BM_BuildPortListAnswer(benchmark::State& state) {
    const std::vector<QmZelkPortRecord> records = Records(state.range(0));
    const ApiPacket request = BuildRequest(100);
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildPortListAnswer(request, records).Data());
    }
    // The size is worked out from the record count: 772 bytes for 2 records, 12964 for 256.
    state.SetBytesProcessed(state.iterations() * (676 + 48 * state.range(0)));
}
BENCHMARK(BM_BuildPortListAnswer)->Arg(2)->Arg(256);

void BM_ReadPortListAnswer(benchmark::State& state) {
    const ApiPacket answer = BuildPortListAnswer(BuildRequest(100), Records(state.range(0)));
    // Kept outside the loop, so every pass reads into the same vector.
    std::vector<QmZelkPortRecord> records;
    for (auto _ : state) {
        ReadPortListAnswer(answer.Data(), answer.Size(), &records);
        benchmark::DoNotOptimize(records.data());
    }
    state.SetBytesProcessed(state.iterations() * answer.Size());
}
BENCHMARK(BM_ReadPortListAnswer)->Arg(2)->Arg(256);

void BM_ReadDeviceNotification(benchmark::State& state) {
    const ApiPacket packet = BuildDeviceNotification(5, true, false, Records(2));
    DeviceNotification notification;
    for (auto _ : state) {
        ReadDeviceNotification(packet.Data(), packet.Size(), &notification);
        benchmark::DoNotOptimize(notification.records.data());
    }
}
BENCHMARK(BM_ReadDeviceNotification);

void BM_PortsListLoadAndWrite(benchmark::State& state) {
    std::vector<QmZelkPair> pairs;
    // Steps by two so that no number appears in two pairs: an argument of 128 gives (1, 2) to
    // (255, 256), 128 pairs.
    for (std::uint32_t n = 1; n <= 2 * state.range(0); n += 2) {
        pairs.push_back({n, n + 1, 0, 0, 1, 0});
    }
    std::vector<std::uint8_t> stored(QmZelkPair::kSize * pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // Entries lie back to back at a fixed stride of kSize, with no header before the first.
        Encode(pairs[i], stored.data() + QmZelkPair::kSize * i);
    }
    for (auto _ : state) {
        const PortsListContent content = ParsePortsList(stored.data(), stored.size());
        // Builds from the parsed connections, not from the original pairs, so the time covers both
        // directions.
        benchmark::DoNotOptimize(BuildPortsList(content.connections).data());
    }
}
BENCHMARK(BM_PortsListLoadAndWrite)->Arg(1)->Arg(128);

}  // namespace
