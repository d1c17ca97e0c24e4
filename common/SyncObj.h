// A lockable object over a waitable handle it does not own, and the guard that takes it with a
// time-out (a try-lock of 1 ms, or INFINITE).
#pragma once

#include <cstdint>

#include "platform/sync.h"

namespace okvlib {

class CSyncObj {
public:
    explicit CSyncObj(platform::HANDLE handle) : m_hObject(handle) {}
    virtual ~CSyncObj() = default;
    CSyncObj(const CSyncObj&) = delete;
    CSyncObj& operator=(const CSyncObj&) = delete;

    // Nonzero on success.
    virtual int Unlock() = 0;

    platform::HANDLE Handle() const noexcept { return m_hObject; }

protected:
    platform::HANDLE m_hObject;
};

// A mutex owned by someone else, released through this object and never closed by it.
class CMutexObj : public CSyncObj {
public:
    explicit CMutexObj(platform::HANDLE mutex) : CSyncObj(mutex) {}
    int Unlock() override { return platform::ReleaseMutexObject(m_hObject) ? 1 : 0; }
};

class CSyncLocker {
public:
    explicit CSyncLocker(CSyncObj* object) : m_pObject(object) {}
    ~CSyncLocker() {
        if (m_bLocked != 0) {
            Unlock();
        }
    }
    CSyncLocker(const CSyncLocker&) = delete;
    CSyncLocker& operator=(const CSyncLocker&) = delete;

    // Waits up to timeoutMs; an abandoned mutex counts as acquired. Returns the locked flag.
    std::uint32_t Lock(std::uint32_t timeoutMs) {
        if (m_pObject == nullptr) {
            return m_bLocked;
        }
        const std::uint32_t result = platform::WaitForObject(m_pObject->Handle(), timeoutMs);
        m_bLocked =
            (result == platform::WAIT_OBJECT_0 || result == platform::WAIT_ABANDONED_0) ? 1 : 0;
        return m_bLocked;
    }

    // Returns 1 when the guard no longer holds the lock.
    std::uint32_t Unlock() {
        if (m_pObject != nullptr) {
            m_bLocked = m_pObject->Unlock() != 0 ? 0 : 1;
        }
        return m_bLocked == 0 ? 1 : 0;
    }

    std::uint32_t IsLocked() const noexcept { return m_bLocked; }

private:
    CSyncObj* m_pObject;
    std::uint32_t m_bLocked = 0;
};

}  // namespace okvlib
