// Waitable kernel objects behind one handle type: recursive mutexes, manual- and auto-reset events
// and threads that are signalled when they end. A handle names an entry of the process's object
// table, so a handle that was closed fails with ERROR_INVALID_HANDLE instead of reaching freed
// memory. Every call sets the thread's last error as its Windows counterpart would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/errors.h"

namespace platform {

using HANDLE = void*;
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

inline bool IsValidHandle(HANDLE handle) noexcept {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// A recursive mutex; with initialOwner the caller holds it once.
HANDLE CreateMutexObject(bool initialOwner);
// Releases one hold of the caller; a thread that does not own it gets false and ERROR_NOT_OWNER.
bool ReleaseMutexObject(HANDLE mutex);

HANDLE CreateEventObject(bool manualReset, bool initiallySet);
bool SetEventObject(HANDLE event);
bool ResetEventObject(HANDLE event);

// Starts a thread running body; its result becomes the exit code and the handle is signalled when
// it returns. A suspended thread exists but runs only after ResumeThreadObject. The call returns
// without waiting for the new thread's first turn, unless threadId asks for its id.
HANDLE CreateThreadObject(std::function<std::uint32_t()> body, bool suspended,
                          std::uint32_t* threadId = nullptr);
bool ResumeThreadObject(HANDLE thread);
// STILL_ACTIVE (259) while the thread runs.
bool GetThreadExitCode(HANDLE thread, std::uint32_t* exitCode);
inline constexpr std::uint32_t STILL_ACTIVE = 259;

// Another handle to the same object.
HANDLE DuplicateObjectHandle(HANDLE handle);
bool CloseObjectHandle(HANDLE handle);

// Waits for one object: WAIT_OBJECT_0, WAIT_ABANDONED_0 (a mutex whose owner ended holding it,
// now owned by the caller), WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
std::uint32_t WaitForObject(HANDLE handle, std::uint32_t timeoutMs);

// Waits until any object is signalled and takes the one with the lowest index:
// WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT or WAIT_FAILED.
std::uint32_t WaitForAnyObject(const HANDLE* handles, std::size_t count, std::uint32_t timeoutMs);

void YieldProcessor();

// A recursive lock for one process, as a critical section is.
class CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() { mutex_.lock(); }
    bool TryEnter() { return mutex_.try_lock(); }
    void Leave() { mutex_.unlock(); }

    // For std::lock_guard and friends.
    void lock() { Enter(); }
    bool try_lock() { return TryEnter(); }
    void unlock() { Leave(); }

private:
    std::recursive_mutex mutex_;
};

}  // namespace platform
