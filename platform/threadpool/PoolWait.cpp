/*
 * Turns an event being set or a time-out passing, whichever comes first, into one queued callback.
 * Set registers watch_ on the event and lists a timer with PoolCore; OnSignalledLocked or
 * OnTimedOut then claims the wait by clearing armed_ under the kernel lock, and the loser finds
 * nothing to do. armMutex_ is taken first, then the kernel lock, which is released here before the
 * pool lock is taken.
 */
#include "platform/KernelTable.h"
#include "platform/threadpool.h"
#include "platform/threadpool/PoolCore.h"

namespace platform {

using pool_detail::Task;

namespace pool_detail {

// The wait's registration on its event.
struct WaitWatch final : detail::EventWatch {
    explicit WaitWatch(PoolWait* w) : wait(w) {}
    bool OnSignalled(detail::FiredWatch& fired) override { return wait->OnSignalledLocked(fired); }
    void Deliver(detail::FiredWatch& fired) override { wait->Deliver(fired, WAIT_OBJECT_0); }
    PoolWait* const wait;
};

}  // namespace pool_detail

PoolWait::PoolWait(Callback callback, const CallbackEnvironment* environment)
    : PoolObject(environment),
      callback_(std::move(callback)),
      watch_(std::make_unique<pool_detail::WaitWatch>(this)) {}

PoolWait::~PoolWait() {
    // Takes watch_ off its event before it is freed, since the event was given a plain pointer to
    // it. After an earlier Close there is nothing left to remove.
    CloseObject();
}

std::shared_ptr<PoolWait> PoolWait::Create(Callback callback,
                                           const CallbackEnvironment* environment) {
    if (!callback) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<PoolWait> wait(new PoolWait(std::move(callback), environment));
    if (!wait->JoinGroup()) {
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return wait;
}

void PoolWait::DisarmLocked() {
    if (event_) {
        detail::RemoveEventWatch(*event_, watch_.get());
        event_.reset();
    }
    armed_ = false;
    ++generation_;  // a time-out still listed no longer matches
}

void PoolWait::SetTimer(std::uint32_t timeoutMs, std::uint64_t generation) {
    if (!timerSet_ && timeoutMs == INFINITE) {
        return;
    }
    std::lock_guard guard(core_->mutex);
    if (timerSet_) {
        // The entry is looked up by its deadline, so deadline_ must not change while it is listed.
        core_->RemoveTimerLocked(deadline_, this);
        timerSet_ = false;
    }
    if (timeoutMs != INFINITE) {
        deadline_ = pool_detail::Clock::now() + std::chrono::milliseconds(timeoutMs);
        core_->AddTimerLocked(deadline_, this, generation);
        timerSet_ = true;
    }
}

bool PoolWait::Set(HANDLE event, std::uint32_t timeoutMs) {
    std::lock_guard arm(armMutex_);
    detail::FiredWatches fired;
    std::uint64_t generation = 0;
    bool found = true;
    {
        detail::Kernel& kernel = detail::Kernel::Instance();
        std::lock_guard kernelGuard(kernel.lock);
        if (armClosed_) {
            return true;
        }
        DisarmLocked();
        generation = generation_;
        if (event != nullptr) {
            auto object = kernel.Find(event);
            found = object && object->kind == detail::KernelObject::Kind::Event;
            if (found) {
                event_ = std::static_pointer_cast<detail::EventObject>(std::move(object));
                armed_ = true;
                event_->watches.push_back(watch_.get());
                // An event already set is offered at once, since no later set may come to trigger
                // the wait.
                if (event_->signalled) {
                    event_->OfferToWatches(fired);
                }
            }
        }
    }
    // An unknown handle passes INFINITE, which removes the old time-out too. A wait that fired
    // above still gets its timer; OnTimedOut then sees armed_ false and returns.
    SetTimer(event != nullptr && found ? timeoutMs : INFINITE, generation);
    fired.Deliver();
    if (!found) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return found;
}

// Kernel lock held: the event was set while armed.
bool PoolWait::OnSignalledLocked(detail::FiredWatch& fired) {
    if (!armed_ || armClosed_) {
        return false;
    }
    std::shared_ptr<PoolObject> self = weak_from_this().lock();
    if (!self) {
        return false;  // going: its destructor is about to unregister
    }
    armed_ = false;
    // Holds the object between the release of the kernel lock and Deliver.
    fired.keep = std::move(self);
    return true;
}

void PoolWait::Deliver(detail::FiredWatch& fired, std::uint32_t waitResult) {
    Queue(Task{std::static_pointer_cast<PoolObject>(fired.keep), nullptr, waitResult});
}

void PoolWait::OnTimedOut(std::uint64_t generation) {
    std::lock_guard arm(armMutex_);
    {
        detail::Kernel& kernel = detail::Kernel::Instance();
        std::lock_guard kernelGuard(kernel.lock);
        // If Set listed a timer under generation 5 and another Set moved generation_ to 6, the
        // late time-out carrying 5 stops here.
        if (!armed_ || armClosed_ || generation != generation_) {
            return;
        }
        DisarmLocked();
    }
    timerSet_ = false;  // the timer thread took the entry
    Queue(Task{shared_from_this(), nullptr, WAIT_TIMEOUT});
}

void PoolWait::CloseObject() {
    std::lock_guard arm(armMutex_);
    {
        detail::Kernel& kernel = detail::Kernel::Instance();
        std::lock_guard kernelGuard(kernel.lock);
        // Kept apart from closed_ because OnSignalledLocked checks it under the kernel lock, not
        // the pool lock. A signal claimed earlier but not yet delivered is refused by QueueLocked
        // once closed_ is set.
        armClosed_ = true;
        DisarmLocked();
    }
    std::lock_guard guard(core_->mutex);
    if (timerSet_) {
        core_->RemoveTimerLocked(deadline_, this);
        timerSet_ = false;
    }
    MarkClosedLocked();
}

void PoolWait::Run(const Task& task) {
    callback_(*this, task.result);
}

}  // namespace platform
