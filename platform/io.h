// Devices with overlapped I/O. A device (a driver port, the driver's bus ...) is an IoDevice
// registered in the process's handle table; callers start reads, writes and controls with an
// OVERLAPPED, and each operation completes exactly once: through the completion sink bound to
// the device (the thread pool's I/O objects), else by setting the OVERLAPPED's event. Completions
// are never delivered inside the call that started the operation when a sink is bound; a cancel
// completes a pending operation with ERROR_OPERATION_ABORTED.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync.h"

namespace platform {

struct OVERLAPPED {
    std::uintptr_t Internal = 0;      // the result: ERROR_IO_PENDING while the operation runs
    std::uintptr_t InternalHigh = 0;  // bytes transferred
    std::uint32_t Offset = 0;
    std::uint32_t OffsetHigh = 0;
    HANDLE hEvent = nullptr;  // set when the operation completes, if given
};

// Receives the completions of one device's operations.
class IoCompletionSink {
public:
    virtual ~IoCompletionSink() = default;
    virtual void OnIoCompleted(OVERLAPPED* overlapped, std::uint32_t error,
                               std::uint64_t bytes) = 0;
};

class IoDevice {
public:
    virtual ~IoDevice() = default;

    // Start an operation. Return ERROR_IO_PENDING when it was taken (it completes later through
    // Complete), or the error that refused it (nothing completes then).
    virtual std::uint32_t StartRead(void* buffer, std::uint32_t size, OVERLAPPED* overlapped) = 0;
    virtual std::uint32_t StartWrite(const void* data, std::uint32_t size,
                                     OVERLAPPED* overlapped) = 0;
    // Cancels the pending operation of that OVERLAPPED (all of them for null): each completes with
    // ERROR_OPERATION_ABORTED. Returns ERROR_SUCCESS, or ERROR_NOT_FOUND when none was pending.
    virtual std::uint32_t CancelPending(OVERLAPPED* overlapped) = 0;
    // The last handle to the device was closed; pending operations are to be cancelled.
    virtual void OnClosed() {}

    // Binds the sink that receives completions; null unbinds it.
    void BindSink(std::shared_ptr<IoCompletionSink> sink);

    // Blocks until the OVERLAPPED's operation is no longer pending (or the time-out passes).
    bool WaitDone(OVERLAPPED* overlapped, std::uint32_t timeoutMs);

protected:
    // Marks an operation started: its OVERLAPPED reads ERROR_IO_PENDING until completed.
    void MarkPending(OVERLAPPED* overlapped);
    // Records the result in the OVERLAPPED and delivers it once; call without the device's own
    // locks held, as the sink may start the next operation at once.
    void Complete(OVERLAPPED* overlapped, std::uint32_t error, std::uint64_t bytes);

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::shared_ptr<IoCompletionSink> sink_;
};

// Registers a device and returns a new handle to it; CloseObjectHandle closes it.
HANDLE RegisterDevice(std::shared_ptr<IoDevice> device);
// The device behind a handle, or null (last error ERROR_INVALID_HANDLE).
std::shared_ptr<IoDevice> FindDevice(HANDLE handle);

// The overlapped calls, as ReadFile, WriteFile, CancelIoEx and GetOverlappedResult behave: a
// started operation returns false with ERROR_IO_PENDING.
bool ReadDevice(HANDLE device, void* buffer, std::uint32_t size, OVERLAPPED* overlapped);
bool WriteDevice(HANDLE device, const void* data, std::uint32_t size, OVERLAPPED* overlapped);
bool CancelDeviceIo(HANDLE device, OVERLAPPED* overlapped);
bool GetOverlappedResult(HANDLE device, OVERLAPPED* overlapped, std::uint32_t* bytes, bool wait);

// The device namespace: a name reached as "\\.\NAME", as CreateFile reaches a device. The opener
// makes the device object of one open, or answers null with the error to report.
using DeviceOpener = std::function<std::shared_ptr<IoDevice>(std::uint32_t& error)>;

// Names a device; names compare without regard to ASCII case. False with ERROR_ALREADY_EXISTS
// when the name is taken, ERROR_INVALID_PARAMETER for an empty name or opener.
bool RegisterDeviceName(const std::string& name, DeviceOpener opener);
// Removes the name; handles opened through it stay valid. False with ERROR_FILE_NOT_FOUND.
bool RemoveDeviceName(const std::string& name);
// Opens "\\.\NAME" and returns a new handle to the device, or INVALID_HANDLE_VALUE with the last
// error set: ERROR_FILE_NOT_FOUND for an unknown name or a path of another form, else the
// opener's error.
HANDLE OpenDevice(const std::string& path);

}  // namespace platform
