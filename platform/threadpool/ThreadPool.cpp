#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/threadpool.h"
#include "platform/threadpool/PoolCore.h"

namespace platform {

namespace pool_detail {

namespace {

thread_local PoolCore* tlsCore = nullptr;
thread_local PoolObject* tlsObject = nullptr;

}  // namespace

PoolObject* CurrentObject() noexcept {
    return tlsObject;
}

void PoolCore::EnqueueLocked(Task&& task) {
    queue_.push_back(std::move(task));
    if (idle_ > 0) {
        workReady_.notify_one();
    }
    GrowLocked();
}

std::vector<Task> PoolCore::RemoveTasksLocked(const PoolObject* object) {
    std::vector<Task> removed;
    auto keep = std::stable_partition(queue_.begin(), queue_.end(), [object](const Task& task) {
        return task.object.get() != object;
    });
    for (auto it = keep; it != queue_.end(); ++it) {
        removed.push_back(std::move(*it));
    }
    queue_.erase(keep, queue_.end());
    return removed;
}

// More callbacks wait than there are idle threads: add one thread, unless one is starting
// already (it adds the next one itself when the backlog is still there once it runs).
void PoolCore::GrowLocked() {
    if (queue_.size() > idle_ && starting_ == 0 && threads_ < maximum && !shutdown_) {
        StartThreadLocked();
    }
}

bool PoolCore::StartThreadLocked() {
    ++threads_;
    ++starting_;
    try {
        std::thread(WorkerMain, shared_from_this()).detach();
    } catch (const std::system_error& error) {
        --threads_;
        --starting_;
        SetLastErrorFromErrno(error.code().value());
        return false;
    }
    peak_ = std::max(peak_, threads_);
    return true;
}

void PoolCore::RunTask(std::unique_lock<std::mutex>& lock, Task& task) {
    PoolObject* object = task.object.get();
    --object->queued_;
    ++object->running_;
    lock.unlock();
    tlsObject = object;
    object->Run(task);
    tlsObject = nullptr;
    lock.lock();
    --object->running_;
    object->idle_.notify_all();
    lock.unlock();
    task = Task{};  // the object may go with this reference: outside the lock
    lock.lock();
}

void PoolCore::WorkerMain(std::shared_ptr<PoolCore> core) {
    tlsCore = core.get();
    std::unique_lock lock(core->mutex);
    --core->starting_;
    for (;;) {
        if (!core->queue_.empty()) {
            Task task = std::move(core->queue_.front());
            core->queue_.pop_front();
            core->GrowLocked();
            core->RunTask(lock, task);
            continue;
        }
        if (core->shutdown_ || core->threads_ > core->maximum) {
            break;
        }
        ++core->idle_;
        const bool timedOut =
            core->workReady_.wait_for(lock, core->idleTimeout) == std::cv_status::timeout;
        --core->idle_;
        if (timedOut && core->queue_.empty() && core->threads_ > core->minimum) {
            break;
        }
    }
    --core->threads_;
    core->threadsGone_.notify_all();
    lock.unlock();
    tlsCore = nullptr;
}

void PoolCore::AddTimerLocked(Clock::time_point deadline, PoolWait* wait,
                              std::uint64_t generation) {
    const bool earliest = timers_.empty() || deadline < timers_.begin()->first;
    timers_.emplace(deadline, Timer{wait, wait->weak_from_this(), generation});
    if (!timerThread_) {
        try {
            std::thread(TimerMain, shared_from_this()).detach();
            timerThread_ = true;
        } catch (const std::system_error&) {
            // Time-outs then fire once a later timer starts the thread; nothing else is lost.
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        }
        return;
    }
    if (earliest) {
        timerWake_.notify_one();
    }
}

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
            core->timerWake_.wait_until(lock, core->timers_.begin()->first);
            continue;
        }
        std::vector<std::pair<std::weak_ptr<PoolObject>, std::uint64_t>> due;
        while (!core->timers_.empty() && core->timers_.begin()->first <= now) {
            Timer& timer = core->timers_.begin()->second;
            timer.wait->timerSet_ = false;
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
    while (core_->ThreadsLocked() < count) {
        if (!core_->StartThreadLocked()) {
            return false;
        }
    }
    return true;
}

void ThreadPool::SetMaximumThreads(std::uint32_t count) {
    std::lock_guard guard(core_->mutex);
    core_->maximum = std::max<std::uint32_t>(count, 1);
    core_->minimum = std::min(core_->minimum, core_->maximum);
    core_->WakeAllLocked();
}

void ThreadPool::SetIdleTimeout(std::uint32_t milliseconds) {
    std::lock_guard guard(core_->mutex);
    core_->idleTimeout = std::chrono::milliseconds(milliseconds);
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
