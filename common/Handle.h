// Holders that own one handle each and release it when they are destroyed.
#pragma once

#include "platform/sync.h"

namespace okvlib {

using platform::HANDLE;
using platform::INVALID_HANDLE_VALUE;

// A kernel object handle (mutex, event, thread ...); valid when neither null nor
// INVALID_HANDLE_VALUE.
class CHandle {
public:
    CHandle() = default;
    explicit CHandle(HANDLE handle) : handle_(handle) {}
    ~CHandle() {
        if (IsValid()) {
            platform::CloseObjectHandle(handle_);
        }
    }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;

    HANDLE Get() const noexcept { return handle_; }
    bool IsValid() const noexcept { return platform::IsValidHandle(handle_); }
    explicit operator bool() const noexcept { return IsValid(); }

    // Closes a valid handle; the holder holds null afterwards in every case.
    void Close() {
        if (IsValid()) {
            platform::CloseObjectHandle(handle_);
        }
        handle_ = nullptr;
    }

    // Closes what is held, then holds the new handle.
    CHandle& operator=(HANDLE handle) {
        Close();
        handle_ = handle;
        return *this;
    }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace okvlib
