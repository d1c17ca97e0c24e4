// The process's kernel object table, shared by the synchronisation objects and the I/O devices.
// Internal to platform/.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/sync.h"

namespace platform::detail {

// One thread blocked in a wait; the objects it waits for notify it when they change.
struct Waiter {
    std::condition_variable wake;
};

struct KernelObject {
    enum class Kind { Mutex, Event, Thread, Device };
    explicit KernelObject(Kind k) : kind(k) {}
    virtual ~KernelObject() = default;
    const Kind kind;
    std::vector<Waiter*> waiters;

    void NotifyWaiters() {
        for (Waiter* waiter : waiters) {
            waiter->wake.notify_one();
        }
    }
};

struct MutexObject : KernelObject {
    MutexObject() : KernelObject(Kind::Mutex) {}
    std::uint32_t owner = 0;  // thread id, 0 when free
    std::uint32_t count = 0;
    bool abandoned = false;
};

struct EventObject : KernelObject {
    EventObject(bool manual, bool set) : KernelObject(Kind::Event), manualReset(manual), signalled(set) {}
    const bool manualReset;
    bool signalled;
};

struct ThreadObject : KernelObject {
    ThreadObject() : KernelObject(Kind::Thread) {}
    bool started = false;  // the OS thread has published its id
    bool resumed = false;
    bool finished = false;
    std::uint32_t threadId = 0;
    std::uint32_t exitCode = STILL_ACTIVE;
    std::condition_variable stateChanged;
};

// The process's object table. All object state is guarded by its one lock, which keeps waits on
// several objects atomic. It lives until the process ends, so threads still running at exit
// never find it destroyed.
class Kernel {
public:
    static Kernel& Instance() {
        static Kernel* const kernel = new Kernel;
        return *kernel;
    }

    std::mutex lock;

    HANDLE Insert(std::shared_ptr<KernelObject> object) {
        next_ += 4;
        table_.emplace(next_, std::move(object));
        return reinterpret_cast<HANDLE>(next_);
    }

    std::shared_ptr<KernelObject> Find(HANDLE handle) const {
        const auto it = table_.find(reinterpret_cast<std::uintptr_t>(handle));
        return it == table_.end() ? nullptr : it->second;
    }

    // Removes the entry and hands its object back, so that the caller drops the last reference
    // after releasing the lock.
    std::shared_ptr<KernelObject> Erase(HANDLE handle) {
        const auto it = table_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == table_.end()) {
            return nullptr;
        }
        auto object = std::move(it->second);
        table_.erase(it);
        return object;
    }

private:
    Kernel() = default;
    std::uintptr_t next_ = 0;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> table_;
};

}  // namespace platform::detail
