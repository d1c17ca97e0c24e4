#include "platform/KernelTable.h"
#include "platform/threadpool.h"
#include "platform/threadpool/PoolCore.h"

namespace platform {

using pool_detail::Task;

namespace pool_detail {

// The wait's registration on its event; offered the signal under the kernel lock.
struct WaitWatch final : detail::EventWatch {
    explicit WaitWatch(PoolWait* w) : wait(w) {}
    bool OnSignalled() override { return wait->OnSignalledLocked(); }
    PoolWait* const wait;
};

}  // namespace pool_detail

PoolWait::PoolWait(Callback callback, const CallbackEnvironment* environment)
    : PoolObject(environment),
      callback_(std::move(callback)),
      watch_(std::make_unique<pool_detail::WaitWatch>(this)) {}

PoolWait::~PoolWait() {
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
    ++generation_;
    if (timerSet_) {
        core_->RemoveTimerLocked(deadline_, this);
        timerSet_ = false;
    }
}

bool PoolWait::Set(HANDLE event, std::uint32_t timeoutMs) {
    std::lock_guard arm(armMutex_);
    detail::Kernel& kernel = detail::Kernel::Instance();
    std::lock_guard kernelGuard(kernel.lock);
    {
        std::lock_guard guard(core_->mutex);
        if (closed_) {
            return true;
        }
        DisarmLocked();
    }
    if (event == nullptr) {
        return true;
    }
    auto object = kernel.Find(event);
    if (!object || object->kind != detail::KernelObject::Kind::Event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    event_ = std::static_pointer_cast<detail::EventObject>(std::move(object));
    {
        std::lock_guard guard(core_->mutex);
        armed_ = true;
        if (timeoutMs != INFINITE) {
            deadline_ = pool_detail::Clock::now() + std::chrono::milliseconds(timeoutMs);
            core_->AddTimerLocked(deadline_, this, generation_);
            timerSet_ = true;
        }
    }
    event_->watches.push_back(watch_.get());
    if (event_->signalled) {
        event_->OfferToWatches();
    }
    return true;
}

// Kernel lock held: the event was set while armed.
bool PoolWait::OnSignalledLocked() {
    std::lock_guard guard(core_->mutex);
    if (!armed_ || closed_) {
        return false;
    }
    auto self = weak_from_this().lock();
    if (!self) {
        return false;  // going: its destructor is about to unregister
    }
    armed_ = false;
    if (timerSet_) {
        core_->RemoveTimerLocked(deadline_, this);
        timerSet_ = false;
    }
    QueueLocked(Task{std::move(self), nullptr, WAIT_OBJECT_0});
    return true;
}

void PoolWait::OnTimedOut(std::uint64_t generation) {
    std::lock_guard arm(armMutex_);
    detail::Kernel& kernel = detail::Kernel::Instance();
    std::lock_guard kernelGuard(kernel.lock);
    std::lock_guard guard(core_->mutex);
    if (!armed_ || closed_ || generation != generation_) {
        return;
    }
    armed_ = false;
    if (event_) {
        detail::RemoveEventWatch(*event_, watch_.get());
        event_.reset();
    }
    QueueLocked(Task{shared_from_this(), nullptr, WAIT_TIMEOUT});
}

void PoolWait::CloseObject() {
    std::lock_guard arm(armMutex_);
    detail::Kernel& kernel = detail::Kernel::Instance();
    std::lock_guard kernelGuard(kernel.lock);
    std::lock_guard guard(core_->mutex);
    DisarmLocked();
    MarkClosedLocked();
}

void PoolWait::Run(const Task& task) {
    callback_(*this, task.result);
}

}  // namespace platform
