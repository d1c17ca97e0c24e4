// A value guarded by its own lock: every read hands out a copy taken under the lock and every
// write replaces the value under it. It is also an IThreadSafe, so __auto_locker can hold it
// across several steps.
#pragma once

#include "common/AutoLocker.h"
#include "platform/sync.h"

namespace okvlib {

template <typename T>
class threadsafe : public IThreadSafe {
public:
    threadsafe() : threadsafe(T()) {}
    threadsafe(const T& value) { *this = value; }  // NOLINT: converts as the value does
    threadsafe(const threadsafe& other) { *this = other; }

    int lock() override {
        m_section.Enter();
        return 1;
    }
    int unlock() override {
        m_section.Leave();
        return 1;
    }
    ~threadsafe() override = default;

    virtual T get() {
        __auto_locker guard(this);
        guard.lock();
        return m_value;
    }
    // True when the lock was given back.
    virtual bool set(const T& value) {
        __auto_locker guard(this);
        guard.lock();
        m_value = value;
        guard.unlock();
        return !guard.locked();
    }
    virtual threadsafe& operator=(const T& value) {
        set(value);
        return *this;
    }
    virtual threadsafe& operator=(const threadsafe& other) {
        // The other object's lock is released before this one's is taken: no lock order.
        set(const_cast<threadsafe&>(other).get());
        return *this;
    }
    virtual operator T() { return get(); }

private:
    platform::CriticalSection m_section;
    T m_value{};
};

}  // namespace okvlib
