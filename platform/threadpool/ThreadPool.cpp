/*
 * Runs queued tasks on worker threads whose number follows the load, and fires wait time-outs from
 * one timer thread. EnqueueLocked adds a task and may start a worker; WorkerMain takes tasks from
 * the front, runs them with the mutex released, then spins briefly, sleeps on workReady_ or
 * leaves. Methods ending in Locked need the core's mutex held, since it guards the queue, the
 * timers and the thread counts. The threads are detached and hold a shared_ptr to the core, so it
 * outlives them, and Shutdown waits on their counts instead of joining.
 */
#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/thread_start.h"
#include "platform/threadpool.h"
#include "platform/threadpool/PoolCore.h"

namespace platform {

namespace pool_detail {

namespace {

// At most this many threads poll for work at once, each for at most kSpinTime.
constexpr std::uint32_t kMaxSpinning = 2;
constexpr auto kSpinTime = std::chrono::microseconds(50);

// Set while a worker runs its loop; Shutdown compares it with its own core to notice a call made
// from one of that core's workers.
thread_local PoolCore* tlsCore = nullptr;

// A pause that leaves the core to its sibling without a system call.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}
thread_local PoolObject* tlsObject = nullptr;

}  // namespace

PoolObject* CurrentObject() noexcept {
    return tlsObject;
}

// Hands back the object that was set before, so a caller can restore it with a second call.
PoolObject* SwapCurrentObject(PoolObject* object) noexcept {
    PoolObject* previous = tlsObject;
    tlsObject = object;
    return previous;
}

// Returns whether a sleeping worker has to be woken; nothing is notified here. With one worker
// idle and one spinning, a queue of 1 gives false and a queue of 2 gives true.
bool PoolCore::EnqueueLocked(Task&& task) {
    queue_.push_back(std::move(task));
    // SpinForWork polls this copy of the length without the mutex, so a change to queue_ has to be
    // followed by this store.
    queued_.store(queue_.size(), std::memory_order_release);
    GrowLocked();
    // A spinning thread takes it without being woken.
    return idle_ > 0 && queue_.size() > spinning_;
}

// Takes the object's waiting tasks out of the queue and returns them, which leaves the caller to
// choose when they are destroyed. The remaining tasks keep their order. The object's own queued_
// count is not adjusted here.
std::vector<Task> PoolCore::RemoveTasksLocked(const PoolObject* object) {
    std::vector<Task> removed;
    auto keep = std::stable_partition(queue_.begin(), queue_.end(), [object](const Task& task) {
        return task.object.get() != object;
    });
    for (auto it = keep; it != queue_.end(); ++it) {
        removed.push_back(std::move(*it));
    }
    queue_.erase(keep, queue_.end());
    queued_.store(queue_.size(), std::memory_order_release);
    return removed;
}

// More callbacks wait than there are idle threads: add one thread, unless one is starting
// already (it adds the next one itself when the backlog is still there once it runs).
void PoolCore::GrowLocked() {
    // Idle and spinning workers are each expected to take one task: with 1 idle and 1 spinning, 2
    // queued tasks start nothing and a third does.
    if (queue_.size() > idle_ + spinning_ && starting_ == 0 && threads_ < maximum && !shutdown_) {
        StartThreadLocked();
    }
}

bool PoolCore::StartThreadLocked() {
    // Counted before the thread runs, so the limit in GrowLocked already includes it; a failed
    // start takes both counts back.
    ++threads_;
    ++starting_;
    try {
        StartThread([core = shared_from_this()]() mutable {
            WorkerMain(std::move(core));
        }).detach();
    } catch (const std::system_error& error) {
        --threads_;
        --starting_;
        SetLastErrorFromErrno(error.code().value());
        return false;
    }
    peak_ = std::max(peak_, threads_);
    return true;
}

void PoolCore::WorkerMain(std::shared_ptr<PoolCore> core) {
    tlsCore = core.get();
    std::unique_lock lock(core->mutex);
    --core->starting_;
    Task done;  // the task last run: its object may go with it, so it is released unlocked
    for (;;) {
        // The queue is checked before shutdown_, so tasks already queued still run during a
        // shutdown.
        if (!core->queue_.empty()) {
            Task task = std::move(core->queue_.front());
            core->queue_.pop_front();
            core->queued_.store(core->queue_.size(), std::memory_order_release);
            core->GrowLocked();
            PoolObject* object = task.object.get();
            // Both counts change under one hold of the mutex, so a thread that holds it cannot
            // find the task missing from both.
            --object->queued_;
            ++object->running_;
            lock.unlock();
            done = Task{};
            tlsObject = object;
            object->Run(task);
            tlsObject = nullptr;
            lock.lock();
            --object->running_;
            object->idle_.notify_all();
            done = std::move(task);
            continue;
        }
        // The queue is empty: drop the last task, then spin before sleeping. As done is now empty,
        // the next pass with no work goes on to the exit checks.
        if (done.object) {
            lock.unlock();
            done = Task{};
            lock.lock();
            core->SpinForWork(lock);
            continue;
        }
        // RetireSurplusLocked must come last, because a true answer uses up one unit of surplus_,
        // which a thread leaving for another reason should not spend.
        if (core->shutdown_ || core->threads_ > core->maximum || core->RetireSurplusLocked()) {
            break;
        }
        ++core->idle_;
        const bool timedOut =
            core->workReady_.wait_for(lock, core->idleTimeout) == std::cv_status::timeout;
        --core->idle_;
        // Tracks the lowest idle count of the current window, which is the number of workers that
        // were not needed at any point in it.
        core->fewestIdle_ = std::min(core->fewestIdle_, core->idle_);
        if (timedOut && core->queue_.empty() && core->threads_ > core->minimum) {
            core->surplus_ -= core->surplus_ > 0 ? 1 : 0;  // counted among them
            break;
        }
    }
    --core->threads_;
    core->threadsGone_.notify_all();
    lock.unlock();
    tlsCore = nullptr;
}

// Once per idleTimeout, turns the lowest idle count into the number of workers that may leave
// early. With 6 threads, a minimum of 2 and fewestIdle_ at 3, surplus_ becomes min(3, 4) = 3; with
// a minimum of 5 it becomes 1.
void PoolCore::ReviewIdleLocked(Clock::time_point now) {
    if (now - idleWindowStart_ < idleTimeout) {
        return;
    }
    const std::uint32_t aboveMinimum = threads_ > minimum ? threads_ - minimum : 0;
    surplus_ = std::min(fewestIdle_, aboveMinimum);
    fewestIdle_ = idle_;
    idleWindowStart_ = now;
}

bool PoolCore::RetireSurplusLocked() {
    ReviewIdleLocked(Clock::now());
    if (surplus_ == 0 || threads_ <= minimum || !queue_.empty()) {
        return false;
    }
    --surplus_;
    return true;
}

// Entered and left with the mutex held; it is free only during the polling. spinning_ changes
// under the mutex because EnqueueLocked and GrowLocked rely on it.
void PoolCore::SpinForWork(std::unique_lock<std::mutex>& lock) {
    if (spinning_ >= kMaxSpinning || !queue_.empty() || shutdown_) {
        return;
    }
    ++spinning_;
    lock.unlock();
    const auto until = Clock::now() + kSpinTime;
    // A nonzero count is only a hint: another worker may take the task first, so WorkerMain looks
    // at queue_ again under the mutex.
    while (queued_.load(std::memory_order_acquire) == 0 && Clock::now() < until) {
        for (int i = 0; i < 16; ++i) {
            CpuRelax();
        }
    }
    lock.lock();
    --spinning_;
}

void PoolCore::AddTimerLocked(Clock::time_point deadline, PoolWait* wait,
                              std::uint64_t generation) {
    const bool earliest = timers_.empty() || deadline < timers_.begin()->first;
    timers_.emplace(deadline, Timer{wait, wait->weak_from_this(), generation});
    if (!timerThread_) {
        try {
            StartThread([core = shared_from_this()]() mutable {
                TimerMain(std::move(core));
            }).detach();
            timerThread_ = true;
        } catch (const std::system_error&) {
            // Time-outs then fire once a later timer starts the thread; nothing else is lost.
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        }
        // A thread just started needs no wake-up, as it reads timers_ itself once it gets the
        // mutex.
        return;
    }
    // Only a new first deadline shortens the timer thread's sleep; a later one is seen when the
    // thread next looks at the map.
    if (earliest) {
        timerWake_.notify_one();
    }
}

// Several waits can share one deadline, so the wait pointer picks the entry. Nothing happens when
// the timer has already been taken out.
void PoolCore::RemoveTimerLocked(Clock::time_point deadline, const PoolWait* wait) {
    auto [first, last] = timers_.equal_range(deadline);
    for (auto it = first; it != last; ++it) {
        if (it->second.wait == wait) {
            timers_.erase(it);
            return;
        }
    }
}

void PoolCore::TimerMain(std::shared_ptr<PoolCore> core) {
    std::unique_lock lock(core->mutex);
    while (!core->shutdown_) {
        if (core->timers_.empty()) {
            core->timerWake_.wait(lock);
            continue;
        }
        const auto now = Clock::now();
        if (core->timers_.begin()->first > now) {
            // A copy: the wait reads its deadline again after each wake-up, when a timer set or
            // cancelled meanwhile may have taken that entry out.
            const Clock::time_point next = core->timers_.begin()->first;
            core->timerWake_.wait_until(lock, next);
            continue;
        }
        // Due entries are moved out first, because OnTimedOut runs without the mutex and timers_
        // may change meanwhile. The weak reference skips a wait that has gone.
        std::vector<std::pair<std::weak_ptr<PoolObject>, std::uint64_t>> due;
        while (!core->timers_.empty() && core->timers_.begin()->first <= now) {
            Timer& timer = core->timers_.begin()->second;
            due.emplace_back(std::move(timer.owner), timer.generation);
            core->timers_.erase(core->timers_.begin());
        }
        lock.unlock();
        for (auto& [owner, generation] : due) {
            if (auto object = owner.lock()) {
                static_cast<PoolWait*>(object.get())->OnTimedOut(generation);
            }
        }
        due.clear();
        lock.lock();
    }
    core->timerThread_ = false;
    core->threadsGone_.notify_all();
}

void PoolCore::Shutdown() {
    std::unique_lock lock(mutex);
    shutdown_ = true;
    workReady_.notify_all();
    timerWake_.notify_all();
    // A worker cannot wait for its own thread to end, so it only sets the flag and returns; its
    // shared_ptr keeps the core alive until it leaves.
    if (tlsCore == this) {
        return;
    }
    threadsGone_.wait(lock, [this] { return threads_ == 0 && !timerThread_; });
}

}  // namespace pool_detail

using pool_detail::PoolCore;

ThreadPool::ThreadPool() : core_(std::make_shared<PoolCore>()) {}

ThreadPool::~ThreadPool() {
    core_->Shutdown();
}

std::shared_ptr<ThreadPool> ThreadPool::Create() {
    SetLastError(ERROR_SUCCESS);
    return std::shared_ptr<ThreadPool>(new ThreadPool);
}

const std::shared_ptr<ThreadPool>& ThreadPool::Default() {
    // Never destroyed: its threads may still run while the process exits.
    static const auto* const pool = new std::shared_ptr<ThreadPool>(Create());
    return *pool;
}

bool ThreadPool::SetMinimumThreads(std::uint32_t count) {
    std::lock_guard guard(core_->mutex);
    core_->minimum = count;
    core_->maximum = std::max(core_->maximum, count);
    // Threads are started at once, not on demand. On failure the new minimum stays set, and the
    // threads started so far keep running.
    while (core_->ThreadsLocked() < count) {
        if (!core_->StartThreadLocked()) {
            return false;
        }
    }
    return true;
}

void ThreadPool::SetMaximumThreads(std::uint32_t count) {
    std::lock_guard guard(core_->mutex);
    // Keeps minimum <= maximum and maximum at least 1: a count of 0 with a minimum of 4 leaves
    // both at 1. Sleeping workers have to look again, since those above the maximum leave in
    // WorkerMain.
    core_->maximum = std::max<std::uint32_t>(count, 1);
    core_->minimum = std::min(core_->minimum, core_->maximum);
    core_->WakeAllLocked();
}

void ThreadPool::SetIdleTimeout(std::uint32_t milliseconds) {
    std::lock_guard guard(core_->mutex);
    core_->idleTimeout = std::chrono::milliseconds(milliseconds);
    // A sleeping worker keeps the time-out it went to sleep with, so it has to wake to pick up the
    // new one.
    core_->WakeAllLocked();
}

std::uint32_t ThreadPool::ThreadCount() const {
    std::lock_guard guard(core_->mutex);
    return core_->ThreadsLocked();
}

std::uint32_t ThreadPool::PeakThreadCount() const {
    std::lock_guard guard(core_->mutex);
    return core_->PeakLocked();
}

}  // namespace platform
