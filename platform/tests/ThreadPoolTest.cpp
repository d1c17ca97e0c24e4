/*
 * Exercises the thread pool and its work, wait, I/O and cleanup-group objects under real
 * concurrency. Most tests build their own pool through PrivateEnvironment, so its limits and
 * thread counts belong to that test; the I/O tests use the default pool and a ScriptedDevice that
 * holds each read until the test completes it. Callbacks report through counters, gates and
 * records guarded by a mutex. They capture the test's locals by reference, so they must have
 * finished before the test returns.
 */
#include "platform/threadpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/tests/PoolTestSupport.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

using tandemix::testing::Counter;
using tandemix::testing::Eventually;
using tandemix::testing::Gate;

// Gives the caller a new pool with the maximum set before the minimum is requested. A refused
// minimum is reported with EXPECT, because gtest's fatal assertions work only in functions that
// return void.
CallbackEnvironment PrivateEnvironment(std::uint32_t minimum, std::uint32_t maximum) {
    CallbackEnvironment environment;
    environment.pool = ThreadPool::Create();
    environment.pool->SetMaximumThreads(maximum);
    EXPECT_TRUE(environment.pool->SetMinimumThreads(minimum));
    return environment;
}

TEST(PoolWork, EachSubmitRunsOnceOnAPoolThread) {
    auto environment = PrivateEnvironment(1, 4);
    // A callback run inside Submit would report this same id, which is how the test tells a pool
    // thread from its own.
    const std::uint32_t self = ThreadId();
    std::atomic<int> runs{0};
    std::atomic<bool> foreign{true};
    auto work = PoolWork::Create(
        [&](PoolWork&) {
            foreign = foreign && ThreadId() != self;
            ++runs;
        },
        &environment);
    ASSERT_NE(work, nullptr);
    for (int i = 0; i < 3; ++i) {
        work->Submit();
    }
    // Passing false lets queued runs finish instead of dropping them, so three submits of one
    // object must count as exactly three runs.
    EXPECT_EQ(work->WaitForCallbacks(false), 0u);
    EXPECT_EQ(runs, 3);
    EXPECT_TRUE(foreign);
    work->Close();
    work->Submit();  // ignored once closed
    // Gives a run that was queued by mistake the time to show up before the count is compared.
    work->WaitForCallbacks(false);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(PoolWork::Create(nullptr, &environment), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ThreadPool, GrowsWhileCallbacksBlockAndStaysWithinTheMaximum) {
    struct Case {
        std::uint32_t maximum;
        int items;
        int expectedPeakRunning;
    };
    // With a maximum of 64, all 24 items must run at once, so the pool has to grow from 1 thread
    // to at least 24. With a maximum of 3, nine items must peak at 3.
    for (const Case c : {Case{64, 24, 24}, Case{3, 9, 3}}) {
        auto environment = PrivateEnvironment(1, c.maximum);
        std::mutex mutex;
        std::condition_variable changed;
        int running = 0, peak = 0, done = 0;
        // Each item waits until every item that can run at once is running.
        auto work = PoolWork::Create(
            [&](PoolWork&) {
                std::unique_lock guard(mutex);
                peak = std::max(peak, ++running);
                changed.notify_all();
                // Waiting releases the mutex, which lets further items enter and raise the peak.
                // The peak never falls, so once it reaches 3 in the second case the later items
                // pass straight through. The time limit turns a pool that does not grow into a
                // failed check instead of a hang.
                changed.wait_for(guard, 5s, [&] { return peak >= c.expectedPeakRunning; });
                --running;
                ++done;
                changed.notify_all();
            },
            &environment);
        for (int i = 0; i < c.items; ++i) {
            work->Submit();
        }
        {
            std::unique_lock guard(mutex);
            // The count of finished items changes only under this mutex, so the predicate cannot
            // miss the last one.
            EXPECT_TRUE(changed.wait_for(guard, 10s, [&] { return done == c.items; })) << c.maximum;
            EXPECT_EQ(peak, c.expectedPeakRunning);
        }
        // The mutex is released by now: had the wait above timed out, items still running would
        // need it to finish.
        work->WaitForCallbacks(false);
        EXPECT_LE(environment.pool->PeakThreadCount(), c.maximum);
        work->Close();
    }
}

TEST(ThreadPool, IdleThreadsAboveTheMinimumEnd) {
    auto environment = PrivateEnvironment(2, 16);
    environment.pool->SetIdleTimeout(20);
    // The minimum threads are expected to exist before anything is submitted.
    EXPECT_EQ(environment.pool->ThreadCount(), 2u);
    Counter started;
    Gate release;
    auto work = PoolWork::Create(
        [&](PoolWork&) {
            started.Add();
            release.Wait();
        },
        &environment);
    for (int i = 0; i < 6; ++i) {
        work->Submit();
    }
    ASSERT_TRUE(started.WaitFor(6));
    // Six callbacks are held at the gate, each on a thread of its own, so at least 6 threads
    // exist, four more than the minimum. The check leaves room for spare ones.
    EXPECT_GE(environment.pool->ThreadCount(), 6u);
    release.Open();
    work->WaitForCallbacks(false);
    // Threads end in their own time after the idle time-out, so the count is polled until it is
    // back at the minimum.
    EXPECT_TRUE(Eventually([&] { return environment.pool->ThreadCount() == 2; }));
    work->Close();
}

// A steady trickle of short callbacks wakes the sleeping threads in turn; the threads a burst
// added must end all the same once they are not needed.
TEST(ThreadPool, ThreadsABurstAddedEndUnderATrickleOfWork) {
    auto environment = PrivateEnvironment(1, 16);
    environment.pool->SetIdleTimeout(40);
    Counter started;
    Gate release;
    auto burst = PoolWork::Create(
        [&](PoolWork&) {
            started.Add();
            release.Wait();
        },
        &environment);
    for (int i = 0; i < 8; ++i) {
        burst->Submit();
    }
    ASSERT_TRUE(started.WaitFor(8));
    release.Open();
    burst->WaitForCallbacks(false);
    burst->Close();
    // The burst's threads may already be idling out on a loaded machine: what counts is that it
    // grew the pool.
    ASSERT_GE(environment.pool->PeakThreadCount(), 8u);

    Counter runs;
    auto trickle = PoolWork::Create([&](PoolWork&) { runs.Add(); }, &environment);
    HANDLE pace = CreateEventObject(true, false);  // never set: a time-out between callbacks
    // Each round submits one callback and then pauses for 2, far less than the idle time-out of
    // 40. If every wake-up restarted a thread's idle time, the pool would never shrink here.
    // Stopping at 2 threads allows one above the minimum of 1.
    const bool shrank = Eventually(
        [&] {
            trickle->Submit();
            WaitForObject(pace, 2);
            return environment.pool->ThreadCount() <= 2;
        },
        3000ms);
    CloseObjectHandle(pace);
    trickle->WaitForCallbacks(false);
    trickle->Close();
    EXPECT_TRUE(shrank) << environment.pool->ThreadCount() << " threads still there";
}

TEST(PoolWait, RunsOnceWhenTheEventIsSetAndConsumesIt) {
    auto environment = PrivateEnvironment(1, 4);
    // The checks below need an auto-reset event that starts unset: one satisfied wait clears the
    // signal.
    HANDLE event = CreateEventObject(false, false);
    std::vector<std::uint32_t> results;
    std::mutex mutex;
    Counter runs;
    auto wait = PoolWait::Create(
        [&](PoolWait&, std::uint32_t result) {
            {
                // The result is stored before the counter moves, so a test that has seen run n
                // also finds n results.
                std::lock_guard guard(mutex);
                results.push_back(result);
            }
            runs.Add();
        },
        &environment);
    ASSERT_TRUE(wait->Set(event));
    SetEventObject(event);
    ASSERT_TRUE(runs.WaitFor(1));
    // The counter moves before the callback returns, so this waits for its end.
    wait->WaitForCallbacks(false);
    EXPECT_EQ(WaitForObject(event, 0), WAIT_TIMEOUT);  // the wait took the signal

    SetEventObject(event);  // not armed: stays set, and arming on it fires at once
    EXPECT_EQ(runs.Value(), 1);
    // One Set arms the object for one callback, so every further run needs another Set.
    ASSERT_TRUE(wait->Set(event));
    ASSERT_TRUE(runs.WaitFor(2));

    ASSERT_TRUE(wait->Set(event, 10));  // nothing sets it: the time-out fires
    ASSERT_TRUE(runs.WaitFor(3));
    wait->WaitForCallbacks(false);
    {
        std::lock_guard guard(mutex);
        // The order matters: two signalled runs, then the one that timed out.
        EXPECT_EQ(results,
                  (std::vector<std::uint32_t>{WAIT_OBJECT_0, WAIT_OBJECT_0, WAIT_TIMEOUT}));
    }

    ASSERT_TRUE(wait->Set(event));
    ASSERT_TRUE(wait->Set(nullptr));  // disarmed: the event stays set
    SetEventObject(event);
    wait->WaitForCallbacks(false);
    // A wait of zero only probes, but on success it also clears the event, so the later check
    // after Close starts from an unset one.
    EXPECT_EQ(WaitForObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(runs.Value(), 3);

    // An unknown handle is refused with false and an error code, whereas Set on a closed object
    // returns true and arms nothing.
    EXPECT_FALSE(wait->Set(reinterpret_cast<HANDLE>(0x7FFF0)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    wait->Close();
    EXPECT_TRUE(wait->Set(event));  // ignored once closed
    SetEventObject(event);
    // Finding the signal still there proves that the closed object did not take it.
    EXPECT_EQ(WaitForObject(event, 0), WAIT_OBJECT_0);
    CloseObjectHandle(event);
}

TEST(PoolWait, RearmingFromItsCallbackNeverOverlapsRuns) {
    auto environment = PrivateEnvironment(4, 8);
    HANDLE event = CreateEventObject(false, false);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    Counter runs;
    auto wait = PoolWait::Create(
        [&](PoolWait& self, std::uint32_t) {
            // The increment counts this run too, so a value above 1 means another run has not left
            // yet.
            if (++inside > 1) {
                overlapped = true;
            }
            // The count must drop before Set: once the object is armed again, the next run may
            // start on another thread while this one is still returning.
            --inside;
            runs.Add();
            self.Set(event);
        },
        &environment);
    wait->Set(event);
    // Sets that come before the wait has taken the previous signal merge into one, so the number
    // of runs varies and the test asks for at least one.
    for (int i = 0; i < 200; ++i) {
        SetEventObject(event);
        std::this_thread::yield();
    }
    ASSERT_TRUE(runs.WaitFor(1));
    // Close comes first, so that a callback still running cannot arm the object again; after the
    // wait the run count is final.
    wait->Close();
    wait->WaitForCallbacks(false);
    EXPECT_FALSE(overlapped);
    const int after = runs.Value();
    SetEventObject(event);
    wait->WaitForCallbacks(false);
    EXPECT_EQ(runs.Value(), after);
    CloseObjectHandle(event);
}

TEST(CleanupGroup, CloseWaitsForTheRunningCallbackAndRunsQueuedOnes) {
    // With one thread at most, anything submitted behind the blocking callback has to stay queued.
    CallbackEnvironment environment = PrivateEnvironment(1, 1);
    environment.cleanupGroup = CleanupGroup::Create();
    Gate release;
    Counter started;
    std::atomic<int> finished{0};
    auto blocking = PoolWork::Create(
        [&](PoolWork&) {
            started.Add();
            release.Wait();
            ++finished;
        },
        &environment);
    auto queued = PoolWork::Create([&](PoolWork&) { ++finished; }, &environment);
    blocking->Submit();
    ASSERT_TRUE(started.WaitFor(1));
    queued->Submit();  // the one thread is busy: this waits in the queue
    queued->Submit();
    // Members are objects, not submissions: two work objects count as 2 although three callbacks
    // are outstanding.
    EXPECT_EQ(environment.cleanupGroup->MemberCount(), 2u);

    std::atomic<bool> closed{false};
    // CloseMembers blocks until the running callback ends, and that callback waits for a gate this
    // thread opens, so the call needs a thread of its own.
    std::thread closer([&] {
        environment.cleanupGroup->CloseMembers(false);
        closed = true;
    });
    // Members are marked closed before their callbacks have drained. Seeing both marked shows that
    // the close is under way, and it cannot have returned while the gate is shut.
    EXPECT_TRUE(Eventually([&] { return blocking->IsClosed() && queued->IsClosed(); }));
    EXPECT_FALSE(closed);
    release.Open();
    closer.join();
    // One blocking run and the two queued ones: a close with false drops nothing.
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(environment.cleanupGroup->MemberCount(), 0u);
}

TEST(CleanupGroup, CancellingCloseDropsQueuedCallbacksAndClosedGroupTakesNoMembers) {
    CallbackEnvironment environment = PrivateEnvironment(1, 1);
    environment.cleanupGroup = CleanupGroup::Create();
    int cancelled = 0;
    environment.cleanupCancel = [&] { ++cancelled; };
    Gate release;
    Counter started;
    std::atomic<int> queuedRuns{0};
    // Queued members made before and after the blocking one, so that whatever order the group
    // closes them in, some come after it: the thread it frees must find their callbacks dropped.
    constexpr int kQueued = 8;
    std::vector<std::shared_ptr<PoolWork>> queued;
    std::shared_ptr<PoolWork> blocking;
    for (int i = 0; i < kQueued; ++i) {
        if (i == kQueued / 2) {
            blocking = PoolWork::Create(
                [&](PoolWork&) {
                    started.Add();
                    release.Wait();
                },
                &environment);
        }
        queued.push_back(PoolWork::Create([&](PoolWork&) { ++queuedRuns; }, &environment));
    }
    blocking->Submit();
    ASSERT_TRUE(started.WaitFor(1));
    for (const auto& work : queued) {
        work->Submit();
    }
    std::thread closer([&] { environment.cleanupGroup->CloseMembers(true); });
    // The gate may open only after all eight queued members are closed; a thread freed earlier
    // could pick up a callback that was not dropped yet.
    EXPECT_TRUE(Eventually([&] {
        return std::all_of(queued.begin(), queued.end(),
                           [](const auto& work) { return work->IsClosed(); });
    }));
    release.Open();
    closer.join();
    EXPECT_EQ(queuedRuns, 0);
    // One call for each of the eight queued members and none for the blocking one, whose callback
    // was already running.
    EXPECT_EQ(cancelled, kQueued);

    // Members a callback creates while the group closes are closed too.
    std::shared_ptr<PoolWork> late;
    auto parent = PoolWork::Create(
        [&](PoolWork&) { late = PoolWork::Create([](PoolWork&) {}, &environment); }, &environment);
    parent->Submit();
    // The queued parent callback still runs, so the member it creates exists by the time Close
    // returns.
    environment.cleanupGroup->Close();
    ASSERT_NE(late, nullptr);
    EXPECT_TRUE(late->IsClosed());
    // A group that has been closed refuses new members, work and wait objects alike, and creation
    // gives null.
    EXPECT_EQ(PoolWork::Create([](PoolWork&) {}, &environment), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(PoolWait::Create([](PoolWait&, std::uint32_t) {}, &environment), nullptr);
}

TEST(PoolObject, WaitingFromItsOwnCallbackWaitsOnlyForOthers) {
    auto environment = PrivateEnvironment(2, 4);
    Counter done;
    auto work = PoolWork::Create(
        [&](PoolWork& self) {
            // Counting its own run would make this wait endless, since the run cannot end before
            // the call returns.
            self.WaitForCallbacks(false);
            self.Close();
            done.Add();
        },
        &environment);
    work->Submit();
    EXPECT_TRUE(done.WaitFor(1));
    work->WaitForCallbacks(false);
}

// A device whose reads complete when the test says, or at once inside the start.
class ScriptedDevice : public IoDevice {
public:
    // A refused read returns before it is marked or queued, so no completion follows for it. An
    // accepted one reports ERROR_IO_PENDING even if it has already completed inside this call.
    std::uint32_t StartRead(void*, std::uint32_t, OVERLAPPED* overlapped) override {
        if (refuse) {
            return ERROR_INVALID_FUNCTION;
        }
        // Marked before it is queued, because another thread may complete it as soon as the lock
        // is released.
        MarkPending(overlapped);
        if (completeInline) {
            Complete(overlapped, ERROR_SUCCESS, 7);
            return ERROR_IO_PENDING;
        }
        std::lock_guard guard(lock);
        pending.push_back(overlapped);
        return ERROR_IO_PENDING;
    }
    std::uint32_t StartWrite(const void*, std::uint32_t, OVERLAPPED*) override {
        return ERROR_NOT_SUPPORTED;
    }
    // Null cancels every pending read, otherwise only the matching one; ERROR_NOT_FOUND says that
    // nothing matched.
    std::uint32_t CancelPending(OVERLAPPED* overlapped) override {
        std::vector<OVERLAPPED*> cancelled;
        {
            std::lock_guard guard(lock);
            for (auto it = pending.begin(); it != pending.end();) {
                if (overlapped == nullptr || *it == overlapped) {
                    cancelled.push_back(*it);
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Completed after the lock is released: a completion can run a callback on this very
        // thread, and one that started another read would need the same non-recursive mutex.
        for (OVERLAPPED* o : cancelled) {
            Complete(o, ERROR_OPERATION_ABORTED, 0);
        }
        return cancelled.empty() ? ERROR_NOT_FOUND : ERROR_SUCCESS;
    }
    // Completes reads in the order they were started. At least one must be pending, since front()
    // on an empty deque is undefined.
    void CompleteOldest(std::uint32_t error, std::uint64_t bytes) {
        OVERLAPPED* overlapped;
        {
            std::lock_guard guard(lock);
            overlapped = pending.front();
            pending.pop_front();
        }
        Complete(overlapped, error, bytes);
    }

    // Guards only the queue. The two flags are changed by the test between reads and are read
    // without it.
    std::mutex lock;
    std::deque<OVERLAPPED*> pending;
    bool completeInline = false;
    bool refuse = false;
};

// One delivered completion, with the id of the thread that ran the callback, so that pool and
// inline delivery can be told apart.
struct IoRecord {
    OVERLAPPED* overlapped;
    std::uint32_t result;
    std::uint64_t bytes;
    std::uint32_t thread;
};

TEST(PoolIo, CompletionsArriveOnPoolThreadsAndWaitCoversStartedOperations) {
    auto device = std::make_shared<ScriptedDevice>();
    HANDLE handle = RegisterDevice(device);
    std::mutex mutex;
    std::vector<IoRecord> seen;
    Counter count;
    auto io = PoolIo::Create(
        handle,
        [&](PoolIo&, OVERLAPPED* o, std::uint32_t result, std::uint64_t bytes) {
            {
                std::lock_guard guard(mutex);
                seen.push_back({o, result, bytes, ThreadId()});
            }
            count.Add();
        },
        nullptr);  // the default pool
    ASSERT_NE(io, nullptr);
    char buffer[8];

    // Completed inside the start: still delivered later, on a pool thread.
    device->completeInline = true;
    OVERLAPPED immediate;
    // Announces one operation before the read starts. The order matters because the completion may
    // arrive inside ReadDevice, as it does here.
    io->StartIo();
    EXPECT_FALSE(ReadDevice(handle, buffer, sizeof(buffer), &immediate));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(count.WaitFor(1));
    device->completeInline = false;

    // A refused start is balanced with CancelIo; WaitForCallbacks then only waits for the rest.
    OVERLAPPED refused, pending;
    device->refuse = true;
    io->StartIo();
    EXPECT_FALSE(ReadDevice(handle, buffer, sizeof(buffer), &refused));
    // A start that was not taken brings no completion, so without CancelIo the announced operation
    // would stay outstanding and WaitForCallbacks would have nothing to end it.
    EXPECT_FALSE(IsIoTaken(handle, &refused));
    io->CancelIo();
    device->refuse = false;
    io->StartIo();
    ReadDevice(handle, buffer, sizeof(buffer), &pending);
    EXPECT_TRUE(IsIoTaken(handle, &pending));
    // The completion may come before or during the wait below; either way the callback must have
    // been handled when that wait returns.
    std::thread completer([&] { device->CompleteOldest(ERROR_SUCCESS, 3); });
    io->WaitForCallbacks(false);  // returns only after that completion was handled
    completer.join();
    {
        std::lock_guard guard(mutex);
        // Two records for three starts: the refused read left none.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].overlapped, &immediate);
        EXPECT_EQ(seen[0].bytes, 7u);
        EXPECT_NE(seen[0].thread, ThreadId());
        EXPECT_EQ(seen[1].overlapped, &pending);
        EXPECT_EQ(seen[1].bytes, 3u);
    }

    // After Close, the device no longer delivers to the object.
    io->Close();
    OVERLAPPED late;
    HANDLE event = CreateEventObject(true, false);
    // With the object closed, the event is the proof that the read did complete, so an unchanged
    // count means that delivery was withheld.
    late.hEvent = event;
    ReadDevice(handle, buffer, sizeof(buffer), &late);
    device->CompleteOldest(ERROR_SUCCESS, 1);
    EXPECT_EQ(WaitForObject(event, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(count.Value(), 2);
    // An event handle has no device behind it, so creating an I/O object on it must fail.
    EXPECT_EQ(PoolIo::Create(
                  event, [](PoolIo&, OVERLAPPED*, std::uint32_t, std::uint64_t) {}, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseObjectHandle(event);
    CloseObjectHandle(handle);
}

TEST(PoolIo, AnInlineCallbackTakesCompletionsOnlyWhereTheThreadLetsThem) {
    auto device = std::make_shared<ScriptedDevice>();
    HANDLE handle = RegisterDevice(device);
    std::mutex mutex;
    std::vector<IoRecord> pooled;
    std::vector<IoRecord> inlined;
    Counter poolCount;
    std::atomic<bool> takeInline{true};
    Gate inlineEntered;
    Gate inlineMayEnd;
    std::atomic<bool> holdInline{false};
    std::atomic<bool> waited{false};
    std::atomic<bool> waitedBeforeTheEnd{false};
    auto io = PoolIo::Create(
        handle,
        [&](PoolIo&, OVERLAPPED* o, std::uint32_t result, std::uint64_t bytes) {
            {
                std::lock_guard guard(mutex);
                pooled.push_back({o, result, bytes, ThreadId()});
            }
            poolCount.Add();
        },
        nullptr);
    ASSERT_NE(io, nullptr);
    // Answering true keeps the completion here and false passes it to the pool. The refusal comes
    // before anything is recorded, so each completion lands in just one of the two lists.
    io->SetInlineCallback([&](PoolIo&, OVERLAPPED* o, std::uint32_t result, std::uint64_t bytes) {
        if (!takeInline) {
            return false;
        }
        {
            std::lock_guard guard(mutex);
            inlined.push_back({o, result, bytes, ThreadId()});
        }
        if (holdInline) {
            inlineEntered.Open();
            inlineMayEnd.Wait();
            // Sampled while this callback is still running: if WaitForCallbacks had already
            // returned, the flag would be true here.
            waitedBeforeTheEnd = waited.load();
        }
        return true;
    });
    char buffer[8];
    OVERLAPPED first, second, third, fourth;
    const auto start = [&](OVERLAPPED& overlapped) {
        io->StartIo();
        EXPECT_FALSE(ReadDevice(handle, buffer, sizeof(buffer), &overlapped));
    };

    // A thread that does not let completions run where they complete: the pool takes them.
    start(first);
    std::thread([&] { device->CompleteOldest(ERROR_SUCCESS, 1); }).join();
    ASSERT_TRUE(poolCount.WaitFor(1));

    // One that does: the inline callback runs on it, and the pool sees nothing.
    std::uint32_t completer = 0;
    start(second);
    std::thread([&] {
        // The permission belongs to the calling thread, so each completing thread has to ask for
        // itself; the test's own thread never does and still answers false at the end.
        LetCompletionsRunHere(true);
        completer = ThreadId();
        device->CompleteOldest(ERROR_SUCCESS, 2);
    }).join();
    // An inline callback that answers false has the completion queued to the pool after all.
    takeInline = false;
    start(third);
    std::thread([&] {
        LetCompletionsRunHere(true);
        device->CompleteOldest(ERROR_SUCCESS, 3);
    }).join();
    ASSERT_TRUE(poolCount.WaitFor(2));
    takeInline = true;

    // WaitForCallbacks waits for an inline callback still running.
    holdInline = true;
    start(fourth);
    std::thread slow([&] {
        LetCompletionsRunHere(true);
        device->CompleteOldest(ERROR_SUCCESS, 4);
    });
    // The waiter starts only once the inline callback is known to be running, so its wait has
    // something to wait for.
    ASSERT_TRUE(inlineEntered.Wait());
    std::thread waiter([&] {
        io->WaitForCallbacks(false);
        waited = true;
    });
    inlineMayEnd.Open();
    slow.join();
    waiter.join();
    EXPECT_FALSE(waitedBeforeTheEnd.load());
    {
        std::lock_guard guard(mutex);
        ASSERT_EQ(pooled.size(), 2u);
        EXPECT_EQ(pooled[0].overlapped, &first);
        EXPECT_EQ(pooled[1].overlapped, &third);
        EXPECT_EQ(pooled[1].bytes, 3u);
        ASSERT_EQ(inlined.size(), 2u);
        EXPECT_EQ(inlined[0].overlapped, &second);
        EXPECT_EQ(inlined[0].bytes, 2u);
        // The thread that wrote this id has been joined, so the plain variable can be read here.
        EXPECT_EQ(inlined[0].thread, completer);
        EXPECT_EQ(inlined[1].overlapped, &fourth);
    }
    EXPECT_FALSE(CompletionsRunHere());
    io->Close();
    io->WaitForCallbacks(false);
    CloseObjectHandle(handle);
}

TEST(ThreadPool, DestroyingAPoolEndsItsThreads) {
    auto pool = ThreadPool::Create();
    ASSERT_TRUE(pool->SetMinimumThreads(3));
    EXPECT_EQ(pool->ThreadCount(), 3u);
    pool->SetMaximumThreads(2);
    // Lowering the maximum below the current count does not rewrite the peak, which remembers the
    // 3 threads that existed.
    EXPECT_EQ(pool->PeakThreadCount(), 3u);
    pool.reset();  // returns once its threads have ended
    // Getting here is the result: threads that did not end would keep reset() from returning.
    SUCCEED();
}

}  // namespace
}  // namespace platform
