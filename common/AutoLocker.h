// The scoped lock used throughout: over a mutex handle, a CSyncObj, a critical section or an
// IThreadSafe. It releases only what it acquired.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/Handle.h"
#include "common/SyncObj.h"
#include "platform/sync.h"

namespace okvlib {

class IThreadSafe {
public:
    virtual int lock() = 0;    // nonzero on success
    virtual int unlock() = 0;  // nonzero on success
    virtual ~IThreadSafe() = default;
};

// Constructing a locker acquires nothing: the caller must call lock(), and the destructor then
// releases whatever is still held. The object locked is borrowed and must outlive the locker.
class __auto_locker {
public:
    enum Kind : std::uint32_t { kMutex = 1, kSyncObj = 2, kCriticalSection = 3, kThreadSafe = 4 };

    // For a mutex m_object holds the handle value itself, while the other kinds store a pointer to
    // the object. m_kind is what tells lock() and unlock() how to cast it back.
    explicit __auto_locker(const platform::HANDLE& mutex) : m_kind(kMutex), m_object(mutex) {}
    explicit __auto_locker(const CHandle& mutex) : m_kind(kMutex), m_object(mutex.Get()) {}
    explicit __auto_locker(CSyncObj* object) : m_kind(kSyncObj), m_object(object) {}
    explicit __auto_locker(platform::CriticalSection* section)
        : m_kind(kCriticalSection), m_object(section) {}
    explicit __auto_locker(IThreadSafe* object) : m_kind(kThreadSafe), m_object(object) {}
    virtual ~__auto_locker() { unlock(); }
    __auto_locker(const __auto_locker&) = delete;
    __auto_locker& operator=(const __auto_locker&) = delete;

    void lock() {
        // A repeated lock() on the same locker does nothing, so one unlock() balances it. Two
        // lockers over one object do acquire it twice.
        if (m_locked.load(std::memory_order_relaxed) != 0) {
            return;
        }
        switch (m_kind) {
            case kMutex:
                SetFromWait(platform::WaitForObject(m_object, platform::INFINITE));
                break;
            case kSyncObj:
                SetFromWait(platform::WaitForObject(static_cast<CSyncObj*>(m_object)->Handle(),
                                                    platform::INFINITE));
                break;
            case kCriticalSection:
                static_cast<platform::CriticalSection*>(m_object)->Enter();
                m_locked = 1;
                break;
            case kThreadSafe:
                m_locked = static_cast<IThreadSafe*>(m_object)->lock() != 0 ? 1 : 0;
                break;
            default:
                break;
        }
    }

    void unlock() {
        if (m_locked.load(std::memory_order_relaxed) == 0) {
            return;
        }
        switch (m_kind) {
            case kMutex:
                // A release that fails keeps m_locked at 1, so locked() still reports it as held
                // and the destructor tries once more.
                m_locked = platform::ReleaseMutexObject(m_object) ? 0 : 1;
                break;
            case kSyncObj:
                m_locked = static_cast<CSyncObj*>(m_object)->Unlock() != 0 ? 0 : 1;
                break;
            case kCriticalSection:
                static_cast<platform::CriticalSection*>(m_object)->Leave();
                m_locked = 0;
                break;
            case kThreadSafe:
                m_locked = static_cast<IThreadSafe*>(m_object)->unlock() != 0 ? 0 : 1;
                break;
            default:
                break;
        }
    }

    bool locked() const noexcept { return m_locked.load(std::memory_order_relaxed) != 0; }

private:
    // An abandoned mutex counts as acquired, because the wait hands over ownership even though the
    // previous owner ended without releasing it; not recording that would leave it held for good.
    // Any other result leaves m_locked at 0.
    void SetFromWait(std::uint32_t result) {
        if (result == platform::WAIT_OBJECT_0 || result == platform::WAIT_ABANDONED_0) {
            m_locked = 1;
        }
    }

    std::atomic<std::uint32_t> m_locked{0};
    std::uint32_t m_kind;
    void* m_object;
};

}  // namespace okvlib
