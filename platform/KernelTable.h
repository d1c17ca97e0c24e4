// The process's kernel object table, shared by the synchronisation objects and the I/O devices.
// Internal to platform/.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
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

struct EventWatch;

// A watch that took an event's signal, to be told so once the kernel lock is released.
struct FiredWatch {
    EventWatch* watch = nullptr;
    std::shared_ptr<void> keep;  // keeps the watch alive until it has been told
    std::uint64_t tag = 0;
};

// The watches that one change of an event fired; told after the kernel lock is released.
class FiredWatches {
public:
    FiredWatch& Add() {
        if (count_ < kInline) {
            return inline_[count_++];
        }
        return more_.emplace_back();
    }
    template <typename F>
    void ForEach(F f) {
        for (std::size_t i = 0; i < count_; ++i) {
            f(inline_[i]);
        }
        for (auto& fired : more_) {
            f(fired);
        }
    }
    // Tells every fired watch; call without the kernel lock.
    void Deliver();

private:
    static constexpr std::size_t kInline = 2;
    FiredWatch inline_[kInline];
    std::size_t count_ = 0;
    std::vector<FiredWatch> more_;
};

// A thread-pool wait armed on an event. Offered the signal under the kernel lock when the event
// is set (or when the watch is armed on a set event); a watch that takes it fills in the record
// and is removed from the event, which an auto-reset event then clears. Deliver follows once the
// kernel lock is released, so the watch's own work never runs under it.
struct EventWatch {
    virtual bool OnSignalled(FiredWatch& fired) = 0;
    virtual void Deliver(FiredWatch& fired) = 0;

protected:
    ~EventWatch() = default;
};

inline void FiredWatches::Deliver() {
    ForEach([](FiredWatch& fired) {
        fired.watch->Deliver(fired);
        fired.keep.reset();
    });
}

struct EventObject : KernelObject {
    EventObject(bool manual, bool set) : KernelObject(Kind::Event), manualReset(manual), signalled(set) {}
    const bool manualReset;
    bool signalled;
    std::vector<EventWatch*> watches;

    // Under the kernel lock, with the event set: hands the signal to the watches, oldest first.
    void OfferToWatches(FiredWatches& fired) {
        for (std::size_t i = 0; i < watches.size() && signalled;) {
            EventWatch* watch = watches[i];
            FiredWatch record;
            if (!watch->OnSignalled(record)) {
                ++i;
                continue;
            }
            record.watch = watch;
            fired.Add() = std::move(record);
            watches.erase(watches.begin() + static_cast<std::ptrdiff_t>(i));
            if (!manualReset) {
                signalled = false;
            }
        }
    }
};

// Under the kernel lock: removes a registered watch, if it is there.
inline void RemoveEventWatch(EventObject& event, EventWatch* watch) {
    auto& list = event.watches;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == watch) {
            list.erase(it);
            return;
        }
    }
}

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
// several objects atomic; the table's entries also by a read-write lock of their own, so that
// finding a device for each read and write (every I/O thread, all the time) takes neither that
// lock nor turns. It lives until the process ends, so threads still running at exit never find
// it destroyed.
class Kernel {
public:
    static Kernel& Instance() {
        static Kernel* const kernel = new Kernel;
        return *kernel;
    }

    std::mutex lock;

    HANDLE Insert(std::shared_ptr<KernelObject> object) {
        std::unique_lock guard(tableLock_);
        next_ += 4;
        table_.emplace(next_, std::move(object));
        return reinterpret_cast<HANDLE>(next_);
    }

    // With or without the kernel lock.
    std::shared_ptr<KernelObject> Find(HANDLE handle) const {
        std::shared_lock guard(tableLock_);
        const auto it = table_.find(reinterpret_cast<std::uintptr_t>(handle));
        return it == table_.end() ? nullptr : it->second;
    }

    // Removes the entry and hands its object back, so that the caller drops the last reference
    // after releasing the lock.
    std::shared_ptr<KernelObject> Erase(HANDLE handle) {
        std::unique_lock guard(tableLock_);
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
    // Taken inside the kernel lock, never the other way round.
    mutable std::shared_mutex tableLock_;
    std::uintptr_t next_ = 0;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> table_;
};

}  // namespace platform::detail
