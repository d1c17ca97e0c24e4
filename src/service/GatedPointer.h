// A process-wide pointer to an object that other threads call into while its owner may delete
// it, as the product engine calls the API side. Callers take a pass, which holds the object for
// as long as it lives; closing the gate unpublishes the object and waits until every pass taken
// before has ended, after which the owner may delete it. A pass taken while the gate is closed
// (or closing) is empty, and its holder skips the call.
//
// Close must not be called by a thread that holds a pass of the same gate.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

template <class T>
class CGatedPointer {
public:
    class Pass {
    public:
        Pass() = default;
        Pass(Pass&& other) noexcept : gate_(other.gate_), object_(other.object_) {
            other.gate_ = nullptr;
            other.object_ = nullptr;
        }
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        ~Pass() {
            if (gate_ != nullptr) {
                gate_->Leave();
            }
        }

        T* get() const { return object_; }
        T* operator->() const { return object_; }
        explicit operator bool() const { return object_ != nullptr; }

    private:
        friend class CGatedPointer;
        Pass(CGatedPointer* gate, T* object) : gate_(gate), object_(object) {}

        CGatedPointer* gate_ = nullptr;
        T* object_ = nullptr;
    };

    CGatedPointer() = default;
    CGatedPointer(const CGatedPointer&) = delete;
    CGatedPointer& operator=(const CGatedPointer&) = delete;

    // Publishes the object; passes taken from now on hold it.
    void Open(T* object) {
        std::lock_guard lock(m_mutex);
        m_object = object;
    }

    // A pass holding the object, or an empty pass while none is published.
    Pass Enter() {
        std::lock_guard lock(m_mutex);
        if (m_object == nullptr) {
            return Pass();
        }
        ++m_passes;
        return Pass(this, m_object);
    }

    // Unpublishes the object, waits until no pass holds it and returns it (null when none was
    // published).
    T* Close() {
        std::unique_lock lock(m_mutex);
        T* object = m_object;
        m_object = nullptr;
        m_idle.wait(lock, [this] { return m_passes == 0; });
        return object;
    }

    // The object as published now, for its owner; callers use Enter.
    T* Peek() {
        std::lock_guard lock(m_mutex);
        return m_object;
    }

private:
    void Leave() {
        std::lock_guard lock(m_mutex);
        if (--m_passes == 0) {
            m_idle.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_idle;
    T* m_object = nullptr;
    std::size_t m_passes = 0;
};
