// The inside of a thread pool: its queue of due callbacks, its threads and its timers. Internal
// to platform/.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/threadpool.h"

namespace platform::pool_detail {

using Clock = std::chrono::steady_clock;

// One due callback: the object it belongs to (kept alive until it has run) and what it is told.
struct Task {
    std::shared_ptr<PoolObject> object;
    OVERLAPPED* overlapped = nullptr;
    std::uint32_t result = 0;
    std::uint64_t bytes = 0;
};

// The object whose callback the calling thread runs, or null.
PoolObject* CurrentObject() noexcept;
// Sets the object whose callback the calling thread runs; returns the one set before.
PoolObject* SwapCurrentObject(PoolObject* object) noexcept;

class PoolCore : public std::enable_shared_from_this<PoolCore> {
public:
    // Guards everything below and the counters of every object of the pool. Never held while
    // a callback runs; taken after the kernel lock where both are needed.
    std::mutex mutex;

    std::uint32_t minimum = 0;
    std::uint32_t maximum = ThreadPool::kDefaultMaximum;
    std::chrono::milliseconds idleTimeout{ThreadPool::kDefaultIdleTimeoutMs};

    std::uint32_t ThreadsLocked() const { return threads_; }
    std::uint32_t PeakLocked() const { return peak_; }

    // Queues a callback and sees that a thread will take it; true when an idle thread is to be
    // woken (WakeOne, after releasing the lock).
    bool EnqueueLocked(Task&& task);
    void WakeOne() { workReady_.notify_one(); }
    // Takes the object's queued callbacks off the queue, in order, for the caller to drop
    // outside the lock.
    std::vector<Task> RemoveTasksLocked(const PoolObject* object);
    // Starts one thread; false with the last error when it cannot.
    bool StartThreadLocked();
    // Tells threads above a lowered maximum to end.
    void WakeAllLocked() { workReady_.notify_all(); }

    void AddTimerLocked(Clock::time_point deadline, PoolWait* wait, std::uint64_t generation);
    void RemoveTimerLocked(Clock::time_point deadline, const PoolWait* wait);

    // Makes the threads end once idle; waits for them unless called on one of them.
    void Shutdown();

private:
    struct Timer {
        const PoolWait* wait;  // only compared: the owner may be gone
        std::weak_ptr<PoolObject> owner;
        std::uint64_t generation;
    };

    static void WorkerMain(std::shared_ptr<PoolCore> core);
    // A thread that has just run a task polls briefly for the next one: waking a sleeping thread
    // costs more than the wait. Returns with the lock held again.
    void SpinForWork(std::unique_lock<std::mutex>& lock);
    static void TimerMain(std::shared_ptr<PoolCore> core);
    void GrowLocked();
    // Threads wake in turn, so under a steady trickle of work every one of them takes some
    // before its idle time-out runs out and none would ever end. Instead, once per idle time-out
    // the fewest threads that were asleep at once during it are counted as not needed: that many
    // (never going below the minimum) end the next time they find no work.
    void ReviewIdleLocked(Clock::time_point now);
    bool RetireSurplusLocked();

    std::deque<Task> queue_;
    std::condition_variable workReady_;
    std::condition_variable threadsGone_;
    std::uint32_t threads_ = 0;   // started and not ended, the starting ones included
    std::uint32_t starting_ = 0;  // started and not yet taking work
    std::uint32_t idle_ = 0;      // asleep, waiting for work
    std::uint32_t spinning_ = 0;  // just done with a task, polling for the next before sleeping
    std::atomic<std::size_t> queued_{0};  // queue_.size(), for the spinners to poll unlocked
    std::uint32_t peak_ = 0;
    Clock::time_point idleWindowStart_ = Clock::now();
    std::uint32_t fewestIdle_ = 0;  // fewest threads asleep at once since idleWindowStart_
    std::uint32_t surplus_ = 0;     // threads to end when they next find no work
    bool shutdown_ = false;

    std::multimap<Clock::time_point, Timer> timers_;
    std::condition_variable timerWake_;
    bool timerThread_ = false;
};

}  // namespace platform::pool_detail
