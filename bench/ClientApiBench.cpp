// The client API library against the fake service in the same process: one request and its
// answer through an export, and a list read from the port cache.
#include <benchmark/benchmark.h>

#include "sdk/DLL/API/qmzelkapi.h"
#include "sdk/DLL/API/tests/FakeService.h"

namespace {

using zelkapi::testing::FakeService;

void Ignore(std::uint32_t, const void*, std::uint64_t) {}

// A running fake service and an initialised library for the length of one benchmark.
class Session {
public:
    Session() {
        zelkapi::testing::UseTestRoot();
        service_.SetPorts({zelkapi::testing::VirtualRecord(3, 0, 3),
                           zelkapi::testing::VirtualRecord(5, 6),
                           zelkapi::testing::VirtualRecord(6, 5)});
        ok_ = service_.Start() == 0 && QmZelkApiInit(&Ignore, 1) == 0;
    }
    ~Session() {
        QmZelkApiUninit(1);
        service_.Stop();
    }
    bool ok() const { return ok_; }

private:
    FakeService service_;
    bool ok_ = false;
};

void BM_SetPairRoundTrip(benchmark::State& state) {
    Session session;
    if (!session.ok()) {
        state.SkipWithError("no session");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(QmZelkSetPair(5, 6));
    }
}
BENCHMARK(BM_SetPairRoundTrip)->UseRealTime();

void BM_EnumPairsFromCache(benchmark::State& state) {
    Session session;
    if (!session.ok()) {
        state.SkipWithError("no session");
        return;
    }
    std::uint32_t count = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(QmZelkEnumPairs(&count));
    }
    state.counters["pairs"] = count;
}
BENCHMARK(BM_EnumPairsFromCache);

}  // namespace
