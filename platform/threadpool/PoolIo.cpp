/*
 * Carries device completions to a callback, either through the pool's queue or directly on the
 * completing thread. Create binds a sink that refers to the object weakly; the sink calls
 * OnCompleted, which offers the completion to the inline callback or queues a Task that Run later
 * unpacks. StartIo, CancelIo and OnCompleted share expected_ under the pool lock, and
 * WaitForCallbacks reads it through ExpectsMoreLocked.
 */
#include "platform/threadpool.h"
#include "platform/threadpool/PoolCore.h"

namespace platform {

using pool_detail::Task;

namespace {
thread_local bool tlsCompletionsRunHere = false;
}  // namespace

void LetCompletionsRunHere(bool allow) {
    tlsCompletionsRunHere = allow;
}

bool CompletionsRunHere() {
    return tlsCompletionsRunHere;
}

namespace pool_detail {

// Bound to the device; hands each completion to the I/O object while it exists.
struct IoSink final : IoCompletionSink {
    void OnIoCompleted(OVERLAPPED* overlapped, std::uint32_t error, std::uint64_t bytes) override {
        if (auto object = owner.lock()) {
            static_cast<PoolIo*>(object.get())->OnCompleted(overlapped, error, bytes);
        }
    }
    std::weak_ptr<PoolObject> owner;
};

}  // namespace pool_detail

PoolIo::PoolIo(std::shared_ptr<IoDevice> device, Callback callback,
               const CallbackEnvironment* environment)
    : PoolObject(environment), callback_(std::move(callback)), device_(std::move(device)) {}

PoolIo::~PoolIo() {
    if (device_ && sink_) {
        device_->UnbindSink(sink_.get());
    }
}

std::shared_ptr<PoolIo> PoolIo::Create(HANDLE device, Callback callback,
                                       const CallbackEnvironment* environment) {
    if (!callback) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto target = FindDevice(device);
    if (!target) {
        return nullptr;  // ERROR_INVALID_HANDLE
    }
    std::shared_ptr<PoolIo> io(new PoolIo(target, std::move(callback), environment));
    if (!io->JoinGroup()) {
        return nullptr;
    }
    io->sink_ = std::make_shared<pool_detail::IoSink>();
    io->sink_->owner = io;
    target->BindSink(io->sink_);
    SetLastError(ERROR_SUCCESS);
    return io;
}

void PoolIo::StartIo() {
    std::lock_guard guard(core_->mutex);
    ++expected_;
}

void PoolIo::CancelIo() {
    std::lock_guard guard(core_->mutex);
    // Keeps the unsigned count from wrapping below zero. After two StartIo calls and one
    // completion expected_ is 1; this brings it to 0.
    if (expected_ > 0) {
        --expected_;
    }
    idle_.notify_all();
}

bool PoolIo::ExpectsMoreLocked() const {
    // OnCompleted drops completions after Close without lowering expected_, so without the closed_
    // test a later WaitForCallbacks could wait forever.
    return expected_ > 0 && !closed_;
}

void PoolIo::SetInlineCallback(InlineCallback callback) {
    std::lock_guard guard(core_->mutex);
    inline_ = std::move(callback);
}

// On the device's completing thread: queued, unless the inline callback takes it here.
void PoolIo::OnCompleted(OVERLAPPED* overlapped, std::uint32_t error, std::uint64_t bytes) {
    bool wake = false;
    InlineCallback here;
    {
        std::lock_guard guard(core_->mutex);
        if (closed_) {
            return;
        }
        if (inline_ && CompletionsRunHere()) {
            // Copied so that it can run with the lock released; BeginRunLocked makes waiters count
            // it meanwhile.
            here = inline_;
            BeginRunLocked();
        }
    }
    bool handled = false;
    if (here) {
        // Kept alive while its callback runs, as a queued task keeps it.
        const auto self = shared_from_this();
        // Marks this object as current, so that WaitForCallbacks called from the inline callback
        // does not wait for itself.
        PoolObject* const previous = pool_detail::SwapCurrentObject(this);
        handled = here(*this, overlapped, error, bytes);
        pool_detail::SwapCurrentObject(previous);
    }
    {
        std::lock_guard guard(core_->mutex);
        // The count drops, the task is queued and the run ends under one lock hold, so a waiter
        // cannot find the object idle in between.
        if (expected_ > 0) {
            --expected_;
        }
        if (!handled) {
            QueueLocked(Task{shared_from_this(), overlapped, error, bytes}, wake);
        }
        if (here) {
            EndRunLocked();
        }
    }
    if (wake) {
        WakeWorker();
    }
}

void PoolIo::CloseObject() {
    {
        std::lock_guard guard(core_->mutex);
        // Closed before unbinding, so a completion that arrives in between is dropped.
        MarkClosedLocked();
    }
    if (device_ && sink_) {
        device_->UnbindSink(sink_.get());
    }
}

void PoolIo::Run(const Task& task) {
    callback_(*this, task.overlapped, task.result, task.bytes);
}

}  // namespace platform
