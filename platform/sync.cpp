/*
 * Provides mutexes, events and threads behind Win32-style handles, and the waits on them. One
 * Kernel table maps handles to objects, and its lock also guards the objects' state. A wait tries
 * its objects in turn and, if none can be taken, puts its Waiter on their lists and sleeps.
 * Changes that can satisfy a wait call NotifyWaiters under that same lock, so none can slip in
 * between the try and the sleep. New threads go through RunThread, which records their id and exit
 * code.
 */
#include "platform/sync.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/KernelTable.h"
#include "platform/process.h"
#include "platform/thread_start.h"

namespace platform {

using namespace detail;

namespace {

using Clock = std::chrono::steady_clock;

// The mutexes a thread holds, given up as abandoned when the thread ends.
class HeldMutexes {
public:
    // Runs when the thread's own storage is destroyed. It clears the whole count, so a mutex taken
    // three times becomes free at once, and the next thread to take it is told that it was
    // abandoned.
    ~HeldMutexes() {
        Kernel& kernel = Kernel::Instance();
        std::lock_guard guard(kernel.lock);
        for (const auto& mutex : held_) {
            mutex->owner = 0;
            mutex->count = 0;
            mutex->abandoned = true;
            mutex->NotifyWaiters();
        }
    }
    void Add(std::shared_ptr<MutexObject> mutex) { held_.push_back(std::move(mutex)); }
    // A mutex is added when its count leaves 0, so it is listed once however often it is taken,
    // and erasing one entry is enough.
    void Remove(const MutexObject* mutex) {
        const auto it = std::find_if(held_.begin(), held_.end(),
                                     [mutex](const auto& held) { return held.get() == mutex; });
        if (it != held_.end()) {
            held_.erase(it);
        }
    }

private:
    // Shared ownership keeps a held mutex alive after its last handle is closed.
    std::vector<std::shared_ptr<MutexObject>> held_;
};

// Gives the calling thread's list, so a change to a mutex's entry has to be made on the thread
// that owns it.
HeldMutexes& ThreadHeldMutexes() {
    thread_local HeldMutexes held;
    return held;
}

enum class Acquire { No, Yes, Abandoned };

// Under the kernel lock: takes the object for the calling thread when it is signalled.
Acquire TryAcquire(const std::shared_ptr<KernelObject>& object, std::uint32_t self) {
    switch (object->kind) {
        case KernelObject::Kind::Mutex: {
            auto mutex = std::static_pointer_cast<MutexObject>(object);
            if (mutex->count != 0 && mutex->owner != self) {
                return Acquire::No;
            }
            // The first take goes from 0 to 1 and records the owner. A second take by the same
            // thread goes from 1 to 2, and two releases must follow.
            if (mutex->count++ == 0) {
                mutex->owner = self;
                ThreadHeldMutexes().Add(mutex);
            }
            // The flag is cleared as it is reported, so one taker learns of it. That taker owns
            // the mutex just as with Yes.
            if (mutex->abandoned) {
                mutex->abandoned = false;
                return Acquire::Abandoned;
            }
            return Acquire::Yes;
        }
        case KernelObject::Kind::Event: {
            auto* event = static_cast<EventObject*>(object.get());
            if (!event->signalled) {
                return Acquire::No;
            }
            // An auto-reset event lets one wait through and turns itself off; a manual one stays
            // on until it is reset.
            if (!event->manualReset) {
                event->signalled = false;
            }
            return Acquire::Yes;
        }
        case KernelObject::Kind::Thread:
            return static_cast<ThreadObject*>(object.get())->finished ? Acquire::Yes : Acquire::No;
        case KernelObject::Kind::Device:
            return Acquire::No;
    }
    return Acquire::No;
}

// Call it under the kernel lock. A handle of another kind gives null just as an unknown one does,
// and this check of the kind is what makes the cast valid.
template <typename T>
std::shared_ptr<T> FindAs(Kernel& kernel, HANDLE handle, KernelObject::Kind kind) {
    auto object = kernel.Find(handle);
    if (!object || object->kind != kind) {
        return nullptr;
    }
    return std::static_pointer_cast<T>(object);
}

HANDLE InsertObject(std::shared_ptr<KernelObject> object) {
    Kernel& kernel = Kernel::Instance();
    std::lock_guard guard(kernel.lock);
    SetLastError(ERROR_SUCCESS);
    return kernel.Insert(std::move(object));
}

// Publishes the id before it waits to be resumed, so a suspended thread has an id although its
// body has not run. It holds the object by shared pointer, so closing the handle early does no
// harm.
void RunThread(std::shared_ptr<ThreadObject> thread, std::function<std::uint32_t()> body) {
    Kernel& kernel = Kernel::Instance();
    {
        std::unique_lock guard(kernel.lock);
        thread->threadId = ThreadId();
        thread->started = true;
        thread->stateChanged.notify_all();
        thread->stateChanged.wait(guard, [&] { return thread->resumed; });
    }
    // Runs without the kernel lock, because the body may call the functions here that take it.
    const std::uint32_t code = body();
    // Mutexes the body still holds are abandoned by the thread's own list as it exits, just after.
    std::lock_guard guard(kernel.lock);
    thread->exitCode = code;
    thread->finished = true;
    thread->NotifyWaiters();
}

}  // namespace

HANDLE CreateMutexObject(bool initialOwner) {
    auto mutex = std::make_shared<MutexObject>();
    Kernel& kernel = Kernel::Instance();
    std::lock_guard guard(kernel.lock);
    // Does what a first take in TryAcquire does, so this mutex too is given up if its owner ends
    // without releasing it.
    if (initialOwner) {
        mutex->owner = ThreadId();
        mutex->count = 1;
        ThreadHeldMutexes().Add(mutex);
    }
    SetLastError(ERROR_SUCCESS);
    return kernel.Insert(std::move(mutex));
}

bool ReleaseMutexObject(HANDLE handle) {
    Kernel& kernel = Kernel::Instance();
    std::lock_guard guard(kernel.lock);
    auto mutex = FindAs<MutexObject>(kernel, handle, KernelObject::Kind::Mutex);
    if (!mutex) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (mutex->count == 0 || mutex->owner != ThreadId()) {
        SetLastError(ERROR_NOT_OWNER);
        return false;
    }
    // The mutex becomes free at 0 and not before: after two takes, the first release goes from 2
    // to 1 and wakes nobody.
    if (--mutex->count == 0) {
        mutex->owner = 0;
        ThreadHeldMutexes().Remove(mutex.get());
        mutex->NotifyWaiters();
    }
    return true;
}

HANDLE CreateEventObject(bool manualReset, bool initiallySet) {
    return InsertObject(std::make_shared<EventObject>(manualReset, initiallySet));
}

static bool ChangeEvent(HANDLE handle, bool set) {
    FiredWatches fired;
    {
        Kernel& kernel = Kernel::Instance();
        std::lock_guard guard(kernel.lock);
        auto event = FindAs<EventObject>(kernel, handle, KernelObject::Kind::Event);
        if (!event) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        event->signalled = set;
        if (set) {
            event->NotifyWaiters();
            event->OfferToWatches(fired);
        }
    }
    // Watches are gathered under the kernel lock but delivered after it is released, so a delivery
    // that comes back to this table finds the lock free.
    fired.Deliver();
    return true;
}

bool SetEventObject(HANDLE event) {
    return ChangeEvent(event, true);
}

bool ResetEventObject(HANDLE event) {
    return ChangeEvent(event, false);
}

HANDLE CreateThreadObject(std::function<std::uint32_t()> body, bool suspended,
                          std::uint32_t* threadId) {
    auto thread = std::make_shared<ThreadObject>();
    thread->resumed = !suspended;
    try {
        StartThread([thread, body = std::move(body)]() mutable {
            RunThread(std::move(thread), std::move(body));
        }).detach();
    } catch (const std::system_error& error) {
        // Nothing is in the table yet, so a failed start leaves no handle to undo.
        SetLastErrorFromErrno(error.code().value());
        return nullptr;
    }
    Kernel& kernel = Kernel::Instance();
    std::unique_lock guard(kernel.lock);
    // Only a caller that asks for the id waits until the new thread has published it: under
    // load a thread may wait a while for its first turn, and nobody else needs it to have run.
    if (threadId != nullptr) {
        // This also returns for a suspended thread, since RunThread sets started before it waits
        // for resumed. The wait lets go of the lock, which the new thread needs to get that far.
        thread->stateChanged.wait(guard, [&] { return thread->started; });
        *threadId = thread->threadId;
    }
    SetLastError(ERROR_SUCCESS);
    return kernel.Insert(thread);
}

bool ResumeThreadObject(HANDLE handle) {
    Kernel& kernel = Kernel::Instance();
    std::lock_guard guard(kernel.lock);
    auto thread = FindAs<ThreadObject>(kernel, handle, KernelObject::Kind::Thread);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // A flag and not a count: one call is enough, and further calls change nothing.
    thread->resumed = true;
    thread->stateChanged.notify_all();
    return true;
}

bool GetThreadExitCode(HANDLE handle, std::uint32_t* exitCode) {
    Kernel& kernel = Kernel::Instance();
    std::lock_guard guard(kernel.lock);
    auto thread = FindAs<ThreadObject>(kernel, handle, KernelObject::Kind::Thread);
    // Does not wait for the thread: before its end the caller gets whatever value the object held
    // until RunThread stores the result. A bad handle is reported ahead of a null exitCode.
    if (!thread || exitCode == nullptr) {
        SetLastError(thread ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return false;
    }
    *exitCode = thread->exitCode;
    return true;
}

HANDLE DuplicateObjectHandle(HANDLE handle) {
    Kernel& kernel = Kernel::Instance();
    std::lock_guard guard(kernel.lock);
    auto object = kernel.Find(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Both handles now lead to the same object and share its state, and each has to be closed
    // separately.
    return kernel.Insert(std::move(object));
}

bool CloseObjectHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> object;
    {
        Kernel& kernel = Kernel::Instance();
        std::lock_guard guard(kernel.lock);
        object = kernel.Erase(handle);
    }
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;  // the object goes when its last handle does, outside the table's lock
}

std::uint32_t WaitForObject(HANDLE handle, std::uint32_t timeoutMs) {
    return WaitForAnyObject(&handle, 1, timeoutMs);
}

std::uint32_t WaitForAnyObject(const HANDLE* handles, std::size_t count, std::uint32_t timeoutMs) {
    if (handles == nullptr || count == 0 || count > 64) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    Kernel& kernel = Kernel::Instance();
    const std::uint32_t self = ThreadId();
    std::unique_lock guard(kernel.lock);
    // These pointers keep the objects alive while the wait sleeps without the lock, even if
    // another thread closes the handles.
    std::vector<std::shared_ptr<KernelObject>> objects;
    objects.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto object = kernel.Find(handles[i]);
        // TryAcquire never grants a device, so a wait on one could not succeed and is refused at
        // once.
        if (!object || object->kind == KernelObject::Kind::Device) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }
    const bool forever = timeoutMs == INFINITE;
    // Fixed once before the loop, so wake-ups that bring nothing do not lengthen the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    Waiter waiter;
    for (;;) {
        // The lowest index wins and the others stay untouched: if the events at 1 and 2 are both
        // set, the result is WAIT_OBJECT_0 + 1 and the event at 2 stays set.
        for (std::size_t i = 0; i < count; ++i) {
            const Acquire result = TryAcquire(objects[i], self);
            if (result == Acquire::Yes) {
                return WAIT_OBJECT_0 + static_cast<std::uint32_t>(i);
            }
            if (result == Acquire::Abandoned) {
                return WAIT_ABANDONED_0 + static_cast<std::uint32_t>(i);
            }
        }
        // Checked after the try, so a timeout of 0 tests the objects once and returns without
        // sleeping.
        if (!forever && Clock::now() >= deadline) {
            return WAIT_TIMEOUT;
        }
        for (auto& object : objects) {
            object->waiters.push_back(&waiter);
        }
        if (forever) {
            waiter.wake.wait(guard);
        } else {
            waiter.wake.wait_until(guard, deadline);
        }
        // The waiter lives on this stack frame, so no list may keep its address after the return.
        // A handle given twice was entered twice and is erased twice. Waking proves nothing, as
        // another thread may have been faster, so the loop tries again.
        for (auto& object : objects) {
            auto& list = object->waiters;
            list.erase(std::find(list.begin(), list.end(), &waiter));
        }
    }
}

void YieldProcessor() {
    std::this_thread::yield();
}

}  // namespace platform
