// The unit of work of the pool queues and the context of an overlapped driver request: a signal
// value with its name, an owned data buffer, and a one-shot result channel through which the
// handler tells the sender how it ended.
//
// Senders create signals with std::make_shared, optionally take the future of m_result once, push
// the signal, and wait on the future (no time-out). The handler sets m_result exactly once. A
// signal destroyed unhandled ends its sender's wait with std::future_error (broken promise).
//
// A signal type E needs Signal::SignalTraits<E> (see VirtualPortSignal.h for the pattern):
// `static const char* Name(E)` for the value's name text and `kTypeName`, the enum's own name.
#pragma once

#include <cstdint>
#include <future>
#include <optional>

namespace Signal {

// How a handled signal ended.
enum TASK_ERROR : std::int32_t {
    eTaskError_DefaultValue = -1,
    eTaskError_Success = 0,
    eTaskError_Failed = 1,
    eTaskError_ContextMissing = 2,
    eTaskError_InvalidArgument = 4,
    eTaskError_AccessDenied = 5,
    eTaskError_ObjectAlreadyExists = 6,
};

// The name as logs write it ("eTaskError_Success" ...), "Unknown TASK_ERROR" for a value without
// one.
const char* TaskErrorName(std::int32_t value);

// A heap block of exactly Size bytes, or none (Data null, Size 0).
struct TaskBuffer {
    TaskBuffer() = default;
    ~TaskBuffer();
    TaskBuffer(const TaskBuffer&) = delete;
    TaskBuffer& operator=(const TaskBuffer&) = delete;

    // Size 0 frees the block. Otherwise the block becomes exactly size bytes, copied from data or
    // zero-filled when data is null. Without memory the buffer is left empty and false returned:
    // callers that need it compare Size with what they asked for.
    bool Set(const void* data, std::uint32_t size);

    std::uint32_t Size = 0;
    void* Data = nullptr;
};

// The result channel of a signal, with the calls of a std::promise. Its promise (and the shared
// state that a promise allocates) is made only when the future is taken: most signals, the data
// path's among them, are never waited for. The future is taken before the signal is pushed, so
// the two calls never meet on two threads.
class TaskResult {
public:
    TaskResult() = default;
    TaskResult(TaskResult&&) noexcept = default;
    TaskResult& operator=(TaskResult&&) noexcept = default;

    // Once; a second call throws std::future_error as a promise's does.
    std::future<TASK_ERROR> get_future() {
        if (!m_promise) {
            m_promise.emplace();
            if (m_value) {
                m_promise->set_value(*m_value);  // set before anyone asked for it
            }
        }
        return m_promise->get_future();
    }

    // Once; a second call throws std::future_error as a promise's does.
    void set_value(TASK_ERROR value) {
        if (m_promise) {
            m_promise->set_value(value);
            return;
        }
        if (m_value) {
            throw std::future_error(std::future_errc::promise_already_satisfied);
        }
        m_value = value;
    }

private:
    std::optional<std::promise<TASK_ERROR>> m_promise;
    std::optional<TASK_ERROR> m_value;
};

template <typename E>
struct SignalTraits;

template <typename E>
struct TaskSignal {
    explicit TaskSignal(E signal) : m_eSignal(signal), m_pszName(SignalTraits<E>::Name(signal)) {}
    // A zero-filled buffer of size bytes.
    TaskSignal(E signal, std::uint32_t size) : TaskSignal(signal) { m_buffer.Set(nullptr, size); }
    // A copy of size bytes from data.
    TaskSignal(E signal, const void* data, std::uint32_t size) : TaskSignal(signal) {
        m_buffer.Set(data, size);
    }
    TaskSignal(const TaskSignal&) = delete;
    TaskSignal& operator=(const TaskSignal&) = delete;

    // Takes over the name and the result channel of another signal, which gets a fresh channel.
    void MoveTaskFrom(TaskSignal& other) {
        m_pszName = other.m_pszName;
        m_result = std::move(other.m_result);
        other.m_result = TaskResult();
    }

    E m_eSignal;
    const char* m_pszName;  // static text of the enum's name table
    TaskResult m_result;
    TaskBuffer m_buffer;
};

}  // namespace Signal
