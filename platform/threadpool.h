// Thread pools and the objects whose callbacks run on them: work items, waits on events and
// time-outs, and I/O completion objects bound to the devices of platform/io.h.
//
// A ThreadPool has a minimum and a maximum number of threads. It starts the minimum at once and
// adds a thread whenever callbacks are queued and no thread is free to take them, up to the
// maximum: callbacks may block on other callbacks of the same pool, and a pool that did not grow
// would then stall. A thread that has just run a callback polls for the next one for a few tens
// of microseconds before it sleeps (at most two do so at once), since waking a sleeping thread
// costs more. Threads beyond the minimum that stay idle for the idle time-out end. The
// process default pool (ThreadPool::Default) is created on first use and lives until the process
// ends.
//
// Objects are created in a CallbackEnvironment, which names the pool (none: the default pool) and
// optionally a CleanupGroup. They are held by shared pointers and closed with Close (or when the
// last pointer goes); a cleanup group closes its members that are still open. An object holds no
// thread of its own: its callbacks are queued to the pool when they are due.
//
// Rules every object follows:
//  - A callback runs on a pool thread, never inside the call that made it due (Submit, Set,
//    SetEventObject, an I/O start or a device's completion). The one exception is an I/O object's
//    inline callback (PoolIo::SetInlineCallback), offered a completion on the device's own
//    completing thread when that thread lets completions run there.
//  - WaitForCallbacks(cancelPending) returns once none of the object's callbacks is queued or
//    running; with cancelPending, queued ones are dropped first. Called from one of the object's
//    own callbacks it does not wait for that callback.
//  - Close stops the object from queueing new callbacks; callbacks already queued still run. The
//    object may still be waited for after Close. Close and WaitForCallbacks may be called from
//    the object's own callbacks.
//  - Callbacks must not throw; an exception that leaves one ends the process.
//
// Lock order for callers: these objects take their own locks only briefly and never call out
// while holding them, so callbacks may create, submit, arm and close any pool object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/io.h"
#include "platform/sync.h"

namespace platform {

namespace detail {
struct EventObject;
struct FiredWatch;
}  // namespace detail

namespace pool_detail {
class PoolCore;

struct Task;
struct WaitWatch;
struct IoSink;
}  // namespace pool_detail

class CleanupGroup;

class ThreadPool {
public:
    static constexpr std::uint32_t kDefaultMaximum = 500;
    static constexpr std::uint32_t kDefaultIdleTimeoutMs = 10000;

    // A private pool with no threads yet: minimum 0, maximum kDefaultMaximum.
    static std::shared_ptr<ThreadPool> Create();
    // The process default pool, created on first use.
    static const std::shared_ptr<ThreadPool>& Default();

    // Threads end once idle; unless called on one of the pool's own threads, waits until they
    // have. Objects keep their pool alive, so none is left when this runs.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Starts threads up to the minimum (raising the maximum to it when lower). False, with the
    // last error, when a thread could not be started; the minimum is kept all the same.
    bool SetMinimumThreads(std::uint32_t count);
    // At least 1; a minimum above it is lowered to it. Running threads above it end when idle.
    void SetMaximumThreads(std::uint32_t count);
    // How long a thread beyond the minimum may stay idle before it ends.
    void SetIdleTimeout(std::uint32_t milliseconds);

    // Threads now running (idle or busy).
    std::uint32_t ThreadCount() const;
    // The most threads that ran at once.
    std::uint32_t PeakThreadCount() const;

private:
    friend class PoolObject;
    ThreadPool();
    std::shared_ptr<pool_detail::PoolCore> core_;
};

// Where new objects go: the pool (null: the default pool) and the cleanup group (null: none).
struct CallbackEnvironment {
    std::shared_ptr<ThreadPool> pool;
    std::shared_ptr<CleanupGroup> cleanupGroup;
    // Called, on the thread closing the group, for each member whose queued callbacks a
    // cancelling CleanupGroup::CloseMembers dropped.
    std::function<void()> cleanupCancel;
};

// The common part of work, wait and I/O objects.
class PoolObject : public std::enable_shared_from_this<PoolObject> {
public:
    virtual ~PoolObject();
    PoolObject(const PoolObject&) = delete;
    PoolObject& operator=(const PoolObject&) = delete;

    // See the rules above. Returns the number of queued callbacks dropped.
    std::uint32_t WaitForCallbacks(bool cancelPending);
    void Close();
    bool IsClosed() const;

protected:
    explicit PoolObject(const CallbackEnvironment* environment);
    // Registers the new object with the environment's cleanup group. False (last error
    // ERROR_INVALID_HANDLE) when the group no longer takes members.
    bool JoinGroup();
    // Pool lock held: queues one callback, false when the object is closed. Sets wake when a
    // pool thread is to be woken: call WakeWorker once the lock is released.
    bool QueueLocked(pool_detail::Task&& task, bool& wake);
    void WakeWorker();
    // Takes the pool lock, queues, and wakes a thread after releasing it.
    bool Queue(pool_detail::Task&& task);
    // Runs one queued callback on a pool thread.
    virtual void Run(const pool_detail::Task& task) = 0;
    // Pool lock held: whether the object still expects callbacks beyond those queued and running
    // (completions of started I/O).
    virtual bool ExpectsMoreLocked() const { return false; }
    // Stops new callbacks and marks the object closed (MarkClosedLocked), atomically with any
    // disarming of its own.
    virtual void CloseObject();
    void MarkClosedLocked();
    // Pool lock held: a callback run outside the pool's threads begins or ends (counted as
    // running, so that WaitForCallbacks waits for it).
    void BeginRunLocked() { ++running_; }
    void EndRunLocked();

    const std::shared_ptr<ThreadPool> pool_;
    pool_detail::PoolCore* const core_;
    // Guarded by the pool's lock.
    bool closed_ = false;
    std::condition_variable idle_;

private:
    friend class pool_detail::PoolCore;
    friend class CleanupGroup;

    // Closes the object and drops its queued callbacks in the same step, so that none of them
    // starts once it is seen closed. Returns how many were dropped.
    std::uint32_t CloseDroppingQueued();
    // Pool lock held: takes the queued callbacks out of the pool's queue.
    std::vector<pool_detail::Task> TakeQueuedLocked();

    std::weak_ptr<CleanupGroup> group_;
    const bool inGroup_;
    const std::function<void()> cleanupCancel_;
    // Guarded by the pool's lock.
    std::uint32_t queued_ = 0;
    std::uint32_t running_ = 0;
    // Set for a cancelling close: MarkClosedLocked moves the queued callbacks here.
    bool dropQueuedOnClose_ = false;
    std::vector<pool_detail::Task> droppedOnClose_;
};

// A work item: each Submit runs the callback once.
class PoolWork final : public PoolObject {
public:
    using Callback = std::function<void(PoolWork& work)>;

    // Null (last error) when the environment's cleanup group is closed.
    static std::shared_ptr<PoolWork> Create(Callback callback,
                                            const CallbackEnvironment* environment);
    ~PoolWork() override;

    // Queues one run; ignored once closed.
    void Submit();

private:
    PoolWork(Callback callback, const CallbackEnvironment* environment);
    void Run(const pool_detail::Task& task) override;
    const Callback callback_;
};

// A wait: once armed, the callback runs once when the event is set (an auto-reset event is
// consumed by it) with WAIT_OBJECT_0, or when the time-out passes first with WAIT_TIMEOUT. Arm it
// again, from the callback or elsewhere, for the next run.
class PoolWait final : public PoolObject {
public:
    using Callback = std::function<void(PoolWait& wait, std::uint32_t waitResult)>;

    static std::shared_ptr<PoolWait> Create(Callback callback,
                                            const CallbackEnvironment* environment);
    ~PoolWait() override;

    // Arms the wait on an event with a time-out in milliseconds (INFINITE: none), replacing any
    // armed wait; a null event disarms it (callbacks already queued still run). False, with
    // ERROR_INVALID_HANDLE, when the handle names no event; ignored (true) once closed.
    bool Set(HANDLE event, std::uint32_t timeoutMs = INFINITE);

private:
    friend struct pool_detail::WaitWatch;
    friend class pool_detail::PoolCore;
    PoolWait(Callback callback, const CallbackEnvironment* environment);
    void Run(const pool_detail::Task& task) override;
    void CloseObject() override;
    // Kernel lock held: drops the event registration and invalidates any time-out.
    void DisarmLocked();
    bool OnSignalledLocked(detail::FiredWatch& fired);
    void Deliver(detail::FiredWatch& fired, std::uint32_t waitResult);
    void OnTimedOut(std::uint64_t generation);
    // armMutex_ held: replaces the time-out (none for INFINITE).
    void SetTimer(std::uint32_t timeoutMs, std::uint64_t generation);

    const Callback callback_;
    std::mutex armMutex_;  // serialises Set, Close and the time-out; taken before the kernel lock
    std::unique_ptr<pool_detail::WaitWatch> watch_;
    // Under the kernel lock.
    std::shared_ptr<detail::EventObject> event_;
    bool armed_ = false;
    bool armClosed_ = false;
    std::uint64_t generation_ = 0;
    // Under armMutex_.
    bool timerSet_ = false;
    std::chrono::steady_clock::time_point deadline_{};
};

// An I/O completion object bound to a device of platform/io.h: every completion of an operation
// started on the device is handed to the callback on a pool thread.
//
// Call StartIo before each operation; when the operation does not begin (the start call fails
// with anything but ERROR_IO_PENDING), call CancelIo to say no completion will come.
// WaitForCallbacks also waits for the completions of started operations, so cancel them first
// (platform::CancelDeviceIo) and balance every start. Close unbinds the device: completions that
// arrive afterwards are dropped, so close only once nothing is outstanding.
class PoolIo final : public PoolObject {
public:
    using Callback = std::function<void(PoolIo& io, OVERLAPPED* overlapped, std::uint32_t ioResult,
                                        std::uint64_t bytes)>;

    // Binds to the device behind the handle. Null, with ERROR_INVALID_HANDLE, when it names no
    // device, or when the environment's cleanup group is closed.
    static std::shared_ptr<PoolIo> Create(HANDLE device, Callback callback,
                                          const CallbackEnvironment* environment);
    ~PoolIo() override;

    void StartIo();
    void CancelIo();

    // Answers true when it has handled the completion, false to have it queued to the pool.
    using InlineCallback = std::function<bool(PoolIo& io, OVERLAPPED* overlapped,
                                              std::uint32_t ioResult, std::uint64_t bytes)>;
    // A completion that arrives on a thread that lets completions run where they complete
    // (LetCompletionsRunHere) is offered to this callback first, on that thread, saving the
    // hand-over to a pool thread. It counts as a running callback for WaitForCallbacks. Set it
    // once, before the first operation starts.
    void SetInlineCallback(InlineCallback callback);

private:
    friend struct pool_detail::IoSink;
    PoolIo(std::shared_ptr<IoDevice> device, Callback callback,
           const CallbackEnvironment* environment);
    void Run(const pool_detail::Task& task) override;
    bool ExpectsMoreLocked() const override;
    void CloseObject() override;
    void OnCompleted(OVERLAPPED* overlapped, std::uint32_t error, std::uint64_t bytes);

    const Callback callback_;
    InlineCallback inline_;
    std::shared_ptr<IoDevice> device_;
    std::shared_ptr<pool_detail::IoSink> sink_;
    std::uint32_t expected_ = 0;  // started and not yet completed; under the pool's lock
};

// Whether the calling thread lets I/O objects with an inline callback handle completions right
// where the device completes them. A device's own I/O thread (the driver layer's loops) says yes
// when none of its callers can wait on it while an inline callback blocks.
void LetCompletionsRunHere(bool allow);
bool CompletionsRunHere();

// Tracks the objects created in environments that name it.
class CleanupGroup {
public:
    static std::shared_ptr<CleanupGroup> Create();
    // Closes the members left and refuses new ones.
    ~CleanupGroup();
    CleanupGroup(const CleanupGroup&) = delete;
    CleanupGroup& operator=(const CleanupGroup&) = delete;

    // Closes every member and waits until none of their callbacks is queued or running; with
    // cancelPending queued callbacks are dropped instead of run. Members that running callbacks
    // create meanwhile are closed and waited for too. Must not be called from a member's callback.
    void CloseMembers(bool cancelPending);
    // Closes the members left (as CloseMembers(false)) and refuses new members from now on.
    void Close();
    std::size_t MemberCount() const;

private:
    friend class PoolObject;
    CleanupGroup() = default;
    bool Add(const std::shared_ptr<PoolObject>& member);
    void Remove(const PoolObject* member);

    mutable std::mutex mutex_;
    std::unordered_map<const PoolObject*, std::shared_ptr<PoolObject>> members_;
    bool closed_ = false;
};

}  // namespace platform
