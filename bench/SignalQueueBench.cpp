// Signal queues on the service pool: the round trip of one signal (push, handler, sender woken)
// and the throughput of one queue and of 64 queues side by side.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "src/service/portengine/ThreadPool.h"

namespace {

using SignalPtr = std::shared_ptr<VirtualPortSignal>;
using Queue = CSignalQueuePool<SignalPtr>;

// Counts handled signals; the benchmark thread waits for a target.
class Tally {
public:
    void Add() {
        // fetch_add returns the count before this call, hence the + 1. Handlers below the target
        // skip the mutex. The one that reaches it locks before notifying, because a notification
        // sent between the waiter's check and its sleep would be lost.
        if (count_.fetch_add(1, std::memory_order_acq_rel) + 1 >=
            target_.load(std::memory_order_acquire)) {
            std::lock_guard guard(mutex_);
            reached_.notify_all();
        }
    }
    // Targets are running totals, since the count is never reset: with one queue 20000, then
    // 40000. Raise the target before the pushes it covers, or WaitForTarget returns on the old
    // one.
    void Expect(std::uint64_t target) { target_ = target; }
    void WaitForTarget() {
        std::unique_lock guard(mutex_);
        reached_.wait(guard, [&] { return count_.load() >= target_.load(); });
    }

private:
    std::atomic<std::uint64_t> count_{0};
    // Starts at the largest value, so Add cannot signal before the first Expect.
    std::atomic<std::uint64_t> target_{~std::uint64_t{0}};
    std::mutex mutex_;
    std::condition_variable reached_;
};

std::unique_ptr<CThreadPool> MakePool() {
    return std::make_unique<CThreadPool>(1000, nullptr);
}

void BM_SignalRoundTrip(benchmark::State& state) {
    auto pool = MakePool();
    Queue queue(
        [](SignalPtr& signal) {
            signal->m_result.set_value(Signal::eTaskError_Success);
            return 1;
        },
        nullptr, "bench", &pool->m_tpEnvironment);
    queue.Start();
    for (auto _ : state) {
        auto signal = std::make_shared<VirtualPortSignal>(ePortSignal_Unplug);
        // The future is taken before the push because the handler may set the result at once on a
        // pool thread. A result can be delivered once, so every pass makes a new signal.
        auto result = signal->m_result.get_future();
        queue.Push(signal);
        benchmark::DoNotOptimize(result.get());
    }
    queue.Stop();
}
BENCHMARK(BM_SignalRoundTrip)->UseRealTime();

void Throughput(benchmark::State& state, std::size_t queueCount) {
    constexpr std::uint64_t kPerQueue = 20000;
    auto pool = MakePool();
    Tally tally;
    std::vector<std::unique_ptr<Queue>> queues;
    // The queues are declared after the pool and the tally and so are destroyed before them; their
    // handlers refer to the tally until then.
    for (std::size_t i = 0; i < queueCount; ++i) {
        queues.push_back(std::make_unique<Queue>(
            [&tally](SignalPtr&) {
                tally.Add();
                return 1;
            },
            nullptr, "bench", &pool->m_tpEnvironment));
        queues.back()->Start();
    }
    std::uint64_t total = 0;
    for (auto _ : state) {
        total += kPerQueue * queueCount;
        tally.Expect(total);
        // One signal serves the whole pass. The handler ignores its content, so allocation costs
        // once per pass, not once per push.
        auto signal = std::make_shared<VirtualPortSignal>(ePortIO_DataReceived, 64);
        for (std::uint64_t n = 0; n < kPerQueue; ++n) {
            // Pushing in turn gives all queues work at the same time; with 64 queues a pass is
            // 1,280,000 signals.
            for (auto& queue : queues) {
                queue->Push(signal);
            }
        }
        tally.WaitForTarget();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
    state.counters["peak_threads"] = pool->m_ptpPool->PeakThreadCount();
    for (auto& queue : queues) {
        queue->Stop();
    }
}

void BM_OneQueueThroughput(benchmark::State& state) {
    Throughput(state, 1);
}
BENCHMARK(BM_OneQueueThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SixtyFourQueuesThroughput(benchmark::State& state) {
    Throughput(state, 64);
}
BENCHMARK(BM_SixtyFourQueuesThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
