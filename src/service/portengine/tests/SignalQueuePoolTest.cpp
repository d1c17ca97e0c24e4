/*
 * Exercises the signal queue, the thread pool beneath it and a bare pool worker with real threads,
 * checking order, exclusion, shutdown and failure. Tests push shared signals whose buffer carries
 * a 32-bit number; a handler reads it back, then records it in a journal or answers through the
 * signal's promise. The test thread follows progress through journals, gates and futures, so most
 * steps wait for an event instead of sleeping. Queues run on the callback environment of the
 * fixture's pool and have to be destroyed before that pool.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/testing/RecordingLogger.h"
#include "src/service/portengine/ThreadPool.h"
#include "platform/tests/PoolTestSupport.h"

namespace {

using tandemix::testing::Eventually;
using tandemix::testing::Gate;
using tandemix::testing::Journal;
using tandemix::testing::RecordingLogger;
using namespace std::chrono_literals;

using SignalPtr = std::shared_ptr<VirtualPortSignal>;
using Queue = CSignalQueuePool<SignalPtr>;
using Handler = CCallbackHolder<int(SignalPtr&)>;

// The address of the parameter is valid only until the return, so this relies on the signal
// copying the four bytes into its own buffer.
SignalPtr MakeSignal(std::uint32_t value) {
    return std::make_shared<VirtualPortSignal>(ePortSignal_Available, &value, sizeof(value));
}

// Needs a buffer of at least four bytes, as MakeSignal makes it. Copying the bytes out avoids
// reading the raw buffer through a pointer of another type.
std::uint32_t ValueOf(const SignalPtr& signal) {
    std::uint32_t value = 0;
    std::memcpy(&value, signal->m_buffer.Data, sizeof(value));
    return value;
}

class PoolFixture : public ::testing::Test {
protected:
    explicit PoolFixture(std::uint32_t level = 10)
        : logger(std::make_shared<RecordingLogger>(level)),
          pool(std::make_unique<CThreadPool>(1000, logger)) {}

    // The queue is given the address of the pool's environment, not one of its own, so all queues
    // of a test share the fixture's threads.
    std::unique_ptr<Queue> MakeQueue(Handler handler, const char* name = "Virtual port event") {
        return std::make_unique<Queue>(std::move(handler), logger, name, &pool->m_tpEnvironment);
    }

    // Declared before the pool because the pool's constructor takes it; members are destroyed in
    // reverse, so the logger is still there while the pool closes.
    std::shared_ptr<RecordingLogger> logger;
    std::unique_ptr<CThreadPool> pool;
};

TEST(CThreadPoolTest, StartsFourThreadsAndBindsTheEnvironment) {
    auto logger = std::make_shared<RecordingLogger>();
    auto pool = std::make_unique<CThreadPool>(1000, logger);
    ASSERT_NE(pool->m_ptpPool, nullptr);
    EXPECT_EQ(pool->m_ptpPool->ThreadCount(), 4u);
    EXPECT_EQ(pool->m_tpEnvironment.pool, pool->m_ptpPool);
    EXPECT_EQ(pool->m_tpEnvironment.cleanupGroup, pool->m_ptpCleanupGroup);
    EXPECT_EQ(pool->GetDescription(), "[object: 0x" + platform::PointerText(pool.get()) + "]");
    // Built before the reset, since the text holds the pool's address and the pointer is null
    // afterwards.
    const std::string prefix = "[obj: 0x" + platform::PointerText(pool.get()) + "] ";
    pool.reset();
    EXPECT_TRUE(logger->Contains(prefix + "Close threadpool: wait callbacks..."));
    EXPECT_TRUE(logger->Contains(prefix + "Close threadpool: wait callbacks... Success"));
}

TEST(CThreadPoolTest, DestroyingWaitsForARunningCallbackAndRunsQueuedOnes) {
    auto logger = std::make_shared<RecordingLogger>();
    auto pool = std::make_unique<CThreadPool>(1, logger);  // one thread: the second work waits
    Gate release, started;
    std::atomic<int> finished{0};
    auto running = platform::PoolWork::Create(
        [&](platform::PoolWork&) {
            started.Open();
            release.Wait();
            ++finished;
        },
        &pool->m_tpEnvironment);
    // The only thread is held by the first callback until the gate opens, so this work can be
    // submitted but cannot begin before the pool is being destroyed.
    auto queued = platform::PoolWork::Create([&](platform::PoolWork&) { ++finished; },
                                             &pool->m_tpEnvironment);
    running->Submit();
    ASSERT_TRUE(started.Wait());
    queued->Submit();
    std::atomic<bool> destroyed{false};
    std::thread closer([&] {
        pool.reset();
        destroyed = true;
    });
    // The work being closed shows that the destructor has got as far as the works, while the first
    // callback is still held at the gate. Destruction must therefore be waiting, and the flag
    // checked next must still be false.
    EXPECT_TRUE(Eventually([&] { return running->IsClosed(); }));
    EXPECT_FALSE(destroyed);
    release.Open();
    closer.join();
    // Two means the queued work was run to its end; had it been cancelled, the count would be one.
    EXPECT_EQ(finished, 2);
}

class SignalQueueTest : public PoolFixture {};

TEST_F(SignalQueueTest, SignalsRunOneAtATimeInPushOrder) {
    Journal<std::uint32_t> seen;
    // Counts the handlers that are running now. A value above one on entry means that two signals
    // were handled together.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    auto queue = MakeQueue([&](SignalPtr& signal) {
        if (++inside > 1) {
            overlapped = true;
        }
        seen.Add(ValueOf(signal));
        --inside;
        return 1;
    });
    ASSERT_TRUE(queue->Start());
    // Four pushers at once: each one's signals keep their order, and never two run together.
    std::vector<std::thread> pushers;
    for (std::uint32_t p = 0; p < 4; ++p) {
        pushers.emplace_back([&, p] {
            for (std::uint32_t i = 0; i < 100; ++i) {
                // The value encodes pusher and position: the signal 37 of pusher 2 is 2037.
                auto signal = MakeSignal(p * 1000 + i);
                EXPECT_TRUE(queue->Push(signal));
            }
        });
    }
    for (auto& pusher : pushers) {
        pusher.join();
    }
    ASSERT_TRUE(seen.WaitForCount(400));
    EXPECT_FALSE(overlapped);
    // Holds the next position expected from each pusher. For 2037, next[2] must be 37 and then
    // becomes 38, so a lost, repeated or reordered signal fails, while the pushers may interleave
    // freely.
    std::uint32_t next[4] = {0, 0, 0, 0};
    for (std::uint32_t value : seen.Values()) {
        EXPECT_EQ(value % 1000, next[value / 1000]++);
    }
    EXPECT_TRUE(queue->Stop());
}

TEST_F(SignalQueueTest, SenderWaitsForTheSignalsResult) {
    auto queue = MakeQueue([](SignalPtr& signal) {
        signal->m_result.set_value(ValueOf(signal) == 7 ? Signal::eTaskError_Success
                                                        : Signal::eTaskError_Failed);
        return 1;
    });
    ASSERT_TRUE(queue->Start());
    for (std::uint32_t value : {7u, 8u}) {
        auto signal = MakeSignal(value);
        // Taken before the push because the sender gives up its own reference right after it.
        auto result = signal->m_result.get_future();
        ASSERT_TRUE(queue->Push(signal));
        signal.reset();  // the queue keeps it alive
        // The wait is bounded so that a result that never comes fails the test instead of hanging
        // it.
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result.get(),
                  value == 7 ? Signal::eTaskError_Success : Signal::eTaskError_Failed);
    }
}

// Walks one queue through idle, running, stopped and running again. A Stop while idle and a second
// Start while running both return false, and signals pushed outside the running state are handled
// after the next start.
TEST_F(SignalQueueTest, StartAndStopAreTakenOnlyInTheirStateAndStoppedQueuesKeepSignals) {
    Journal<std::uint32_t> seen;
    auto queue = MakeQueue([&](SignalPtr& signal) {
        seen.Add(ValueOf(signal));
        return 1;
    });
    EXPECT_FALSE(queue->IsActive());
    EXPECT_FALSE(queue->Stop());
    auto early = MakeSignal(1);
    EXPECT_TRUE(queue->Push(early));  // waits for the start
    ASSERT_TRUE(queue->Start());
    EXPECT_TRUE(queue->IsActive());
    EXPECT_FALSE(queue->Start());
    ASSERT_TRUE(seen.WaitForCount(1));
    EXPECT_TRUE(queue->Stop());
    EXPECT_FALSE(queue->IsActive());
    auto later = MakeSignal(2);
    queue->Push(later);
    ASSERT_TRUE(queue->Start());
    ASSERT_TRUE(seen.WaitForCount(2));
    // Each signal is there exactly once, so the restart did not handle the first one again.
    EXPECT_EQ(seen.Values(), (std::vector<std::uint32_t>{1, 2}));
}

// The first signal blocks its handler until the gate opens; the rest queue up behind it.
class BlockedQueueTest : public PoolFixture {
protected:
    // Returns only when the handler is inside signal 0. Whatever a test pushes after that stays
    // queued until it opens the release gate, which makes the queue's content known when a stop
    // begins.
    void SetUp() override {
        queue = MakeQueue([this](SignalPtr& signal) {
            const std::uint32_t value = ValueOf(signal);
            if (value == 0) {
                entered.Open();
                release.Wait();
            }
            // Values 13 and 14 select the two kinds of exception, a thrown COkvException pointer
            // and a standard exception. Both leave before the journal and the promise are touched,
            // so such a signal is neither recorded nor answered.
            if (value == 13) {
                throw new COkvException(5, "Test", 7, "boom");
            }
            if (value == 14) {
                throw std::runtime_error("bad");
            }
            seen.Add(value);
            signal->m_result.set_value(Signal::eTaskError_Success);
            return 1;
        });
        ASSERT_TRUE(queue->Start());
        first = MakeSignal(0);
        queue->Push(first);
        ASSERT_TRUE(entered.Wait());
    }
    // The futures come back in the order of the values, so results[i] belongs to values[i]. The
    // local reference ends with each round of the loop, which lets a signal's promise break as
    // soon as the queue lets go of it.
    std::vector<std::future<Signal::TASK_ERROR>> PushValues(std::vector<std::uint32_t> values) {
        std::vector<std::future<Signal::TASK_ERROR>> results;
        for (std::uint32_t value : values) {
            auto signal = MakeSignal(value);
            results.push_back(signal->m_result.get_future());
            queue->Push(signal);
        }
        return results;
    }

    Gate entered, release;
    Journal<std::uint32_t> seen;
    SignalPtr first;
    // Declared last so that it is destroyed first: its handler uses the gates and the journal
    // above.
    std::unique_ptr<Queue> queue;
};

TEST_F(BlockedQueueTest, StopDrainsEverythingQueued) {
    PushValues({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    // Stop blocks until the held handler returns, so it needs a thread of its own while this one
    // opens the gate.
    std::thread stopper([&] { EXPECT_TRUE(queue->Stop()); });
    // The gate opens only after the stop has taken effect. Otherwise the ten signals could be
    // handled by a queue that is still active, and the test would show nothing about draining.
    EXPECT_TRUE(Eventually([&] { return !queue->IsActive(); }));
    release.Open();
    stopper.join();
    EXPECT_EQ(seen.Values().size(), 11u);  // all of them, before Stop returned
}

TEST_F(BlockedQueueTest, ForcedStopAbandonsWhatIsQueuedAndReturns) {
    auto results = PushValues({1, 2, 3});
    std::thread stopper([&] { EXPECT_TRUE(queue->StopForce()); });
    // Opening the gate before the stop has taken effect could let signal 1 be handled, and the
    // journal would then hold more than the 0 expected below.
    EXPECT_TRUE(Eventually([&] { return !queue->IsActive(); }));
    release.Open();
    stopper.join();
    EXPECT_EQ(seen.Values(), (std::vector<std::uint32_t>{0}));
    EXPECT_TRUE(logger->Contains("Stop force. Exit..."));
    queue.reset();  // the abandoned signals go with the queue
    // get() blocks while a signal is alive and unanswered, so this loop has to come after the
    // queue's destruction, which breaks the promises.
    for (auto& result : results) {
        EXPECT_THROW(result.get(), std::future_error);
    }
}

TEST_F(BlockedQueueTest, AThrowingHandlerDropsOnlyItsOwnSignal) {
    auto results = PushValues({1, 13, 2, 14, 3});  // one batch, two of them throw
    release.Open();
    // Four entries are expected from six signals: 0, 1, 2 and 3, with 13 and 14 missing.
    ASSERT_TRUE(seen.WaitForCount(4));
    EXPECT_EQ(seen.Values(), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_THROW(results[1].get(), std::future_error);
    EXPECT_THROW(results[3].get(), std::future_error);
    // Index 4 is value 3, pushed behind both throwing signals, so its answer shows that the rest
    // of the batch was still handled.
    EXPECT_EQ(results[4].get(), Signal::eTaskError_Success);
    EXPECT_TRUE(logger->Contains("Exception: Error(5), Module(\"Test\"), Line(7), Desc(\"boom\")"));
    EXPECT_TRUE(logger->Contains("Desc(\"bad\")"));
    EXPECT_TRUE(queue->IsActive());
}

TEST_F(SignalQueueTest, AStartThatFailsIsReportedAndLeavesTheQueueStopped) {
    // A copy, so that replacing the cleanup group leaves the fixture's own environment as it was.
    platform::CallbackEnvironment closed = pool->m_tpEnvironment;
    closed.cleanupGroup = platform::CleanupGroup::Create();
    closed.cleanupGroup->Close();  // takes no members: the worker's wait cannot be made
    Queue queue([](SignalPtr&) { return 1; }, logger, "Virtual port event", &closed);
    // Cleared first, so the error read after Start was set by Start and is not left over from an
    // earlier call.
    platform::SetLastError(0);
    EXPECT_FALSE(queue.Start());
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
    EXPECT_FALSE(queue.IsActive());
    EXPECT_TRUE(logger->Contains("Failed to create threadpool wait: GLE = 6"));
    EXPECT_FALSE(queue.Start());  // stopped again, not stuck half-started
    EXPECT_FALSE(queue.Stop());
}

TEST_F(SignalQueueTest, LogsItsLifeWithTheQueueDescription) {
    auto queue = MakeQueue([](SignalPtr&) { return 1; });
    // The cast matters: the description prints the address of the IBaseThread part, which can
    // differ from the address of the whole queue.
    const std::string description = "[object: 0x" +
                                    platform::PointerText(static_cast<IBaseThread*>(queue.get())) +
                                    " <CSignalQueuePool> Virtual port event]";
    EXPECT_EQ(queue->GetDescription(), description);
    EXPECT_TRUE(
        logger->Contains("CSignalQueuePool<class std::shared_ptr<struct Signal::TaskSignal<enum "
                         "VIRTUAL_PORT_SIGNAL> > "
                         ">::CSignalQueuePool: (40): " +
                         description + ":  " + description + ": Constructor start..."));
    EXPECT_TRUE(logger->Contains("CPoolThread<int>::CPoolThread: (53): " + description +
                                 ": Constructor start..."));
}

// A bare worker the test can wake.
class TestWorker : public CPoolThread<int> {
public:
    // IBaseThread is a virtual base, so this most derived class has to construct it, and the
    // arguments CPoolThread would pass to it are ignored.
    TestWorker(CCallbackHolder<int(void*)> callback,
               const platform::CallbackEnvironment* environment, QmLoggerPtr logger)
        : IBaseThread("CPoolThread", "worker", logger),
          CPoolThread<int>(std::move(callback), nullptr, 0, "worker", environment, logger) {}
    void Trigger() { platform::SetEventObject(m_hEvent.Get()); }
};

TEST_F(SignalQueueTest, AWorkerWhoseRunThrowsLogsItAndKeepsRunning) {
    Journal<int> runs;
    std::atomic<int> count{0};
    TestWorker worker(
        [&](void*) -> int {
            if (++count == 1) {
                // Recorded before the throw, so the test may trigger the worker while this run is
                // still unwinding; the second run has to come even then.
                runs.Add(1);
                throw new COkvException(87, "Worker", 3, "first");
            }
            runs.Add(count);
            return 1;
        },
        &pool->m_tpEnvironment, logger);
    ASSERT_TRUE(worker.Start());  // runs once at once
    ASSERT_TRUE(runs.WaitForCount(1));
    worker.Trigger();
    ASSERT_TRUE(runs.WaitForCount(2));
    EXPECT_TRUE(logger->Contains("CPoolThread<int>::PoolTriggerCallback: : "));
    EXPECT_TRUE(
        logger->Contains("Exception: Error(87), Module(\"Worker\"), Line(3), Desc(\"first\")"));
    EXPECT_TRUE(worker.Stop());
    EXPECT_FALSE(worker.IsActive());

    try {
        TestWorker empty(CCallbackHolder<int(void*)>(), &pool->m_tpEnvironment, logger);
        // Reached only if the constructor accepts a holder without a target; it is expected to
        // throw a pointer, which is why the handler below catches COkvException*.
        FAIL() << "an empty callback was taken";
    } catch (COkvException* caught) {
        auto error = okvlib::OwnException(caught);
        EXPECT_EQ(error->Error, 87u);
        EXPECT_EQ(error->Line, 60u);
        EXPECT_EQ(error->Module, "CPoolThread");
    }
}

class SixtyFourQueuesTest : public PoolFixture {
protected:
    SixtyFourQueuesTest() : PoolFixture(3) {}
};

// Every handler but the last queue's blocks until a signal it pushed into the next queue has
// been handled, so as many pool threads block at once as there are queues in the chain.
TEST_F(SixtyFourQueuesTest, HandlersBlockingOnOtherQueuesDoNotDeadlock) {
    constexpr std::uint32_t kQueues = 64;
    // Sized and filled before the first push and not changed afterwards, so the handlers can index
    // it from several threads without a lock.
    std::vector<std::unique_ptr<Queue>> queues(kQueues);
    for (std::uint32_t k = 0; k < kQueues; ++k) {
        queues[k] = MakeQueue([&queues, k](SignalPtr& signal) {
            // The value is the number of queues still to pass. A signal of 3 in queue 60 sends 2
            // to queue 61, which sends 1 to 62 and then 0 to 63, where the chain ends and the
            // answers travel back.
            const std::uint32_t depth = ValueOf(signal);
            if (depth > 0 && k + 1 < kQueues) {
                auto next = MakeSignal(depth - 1);
                auto result = next->m_result.get_future();
                queues[k + 1]->Push(next);
                if (result.wait_for(30s) != std::future_status::ready) {
                    return 1;  // left unset: the test sees it
                }
            }
            signal->m_result.set_value(Signal::eTaskError_Success);
            return 1;
        });
        ASSERT_TRUE(queues[k]->Start());
    }
    std::vector<std::future<Signal::TASK_ERROR>> results;
    for (int round = 0; round < 3; ++round) {
        for (std::uint32_t k = 0; k < kQueues; ++k) {
            // Gives each queue the depth that just reaches the last one: queue 0 gets 63 and queue
            // 63 gets 0. The chain from queue 0 alone can hold 63 handlers blocked at once.
            auto signal = MakeSignal(kQueues - 1 - k);
            results.push_back(signal->m_result.get_future());
            queues[k]->Push(signal);
        }
    }
    for (auto& result : results) {
        ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(result.get(), Signal::eTaskError_Success);
    }
    // The pool starts with four threads. If it stayed at four, four blocked handlers would wait
    // for a fifth that had no thread to run on, so the peak has to be higher.
    EXPECT_GT(pool->m_ptpPool->PeakThreadCount(), 4u);
    for (auto& queue : queues) {
        EXPECT_TRUE(queue->Stop());
    }
}

}  // namespace
