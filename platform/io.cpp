/*
 * Turns handles and device paths into IoDevice objects and runs overlapped operations on them.
 * OpenDevice finds an opener by name, calls it and puts the device it makes into the kernel table;
 * the read, write, cancel and result calls then go from handle to device through FindDevice. An
 * operation's state lives in its OVERLAPPED, which the device changes under its own mutex:
 * MarkPending starts it, Complete records the result, wakes waiters and tells the sink or the
 * event. Failures are reported through the last error.
 */
#include "platform/io.h"

#include <map>

#include "platform/KernelTable.h"
#include "platform/text.h"

namespace platform {

namespace {

// Every handle of one device shares this object; the device hears of its closing when the
// last handle goes.
struct DeviceObject : detail::KernelObject {
    explicit DeviceObject(std::shared_ptr<IoDevice> d)
        : KernelObject(Kind::Device), device(std::move(d)) {}
    // The member is destroyed only after this body, so the device is still alive here; a caller
    // that got it from FindDevice may keep it alive longer.
    ~DeviceObject() override { device->OnClosed(); }
    const std::shared_ptr<IoDevice> device;
};

// The named devices of the process. It lives until the process ends, as the kernel table does.
struct DeviceNames {
    static DeviceNames& Instance() {
        static DeviceNames* const names = new DeviceNames;
        return *names;
    }
    // Guards openers.
    std::mutex lock;
    std::map<std::string, DeviceOpener> openers;  // by upper-case name
};

constexpr std::string_view kDevicePrefix = "\\\\.\\";

// Sets the last error for a start result and returns false in either case, since no operation
// finishes within the call. ERROR_SUCCESS is not a valid answer from a start, so it becomes
// ERROR_GEN_FAILURE.
bool Started(std::uint32_t result) {
    if (result == ERROR_IO_PENDING) {
        SetLastError(ERROR_IO_PENDING);
        return false;
    }
    SetLastError(result == ERROR_SUCCESS ? ERROR_GEN_FAILURE : result);
    return false;
}

}  // namespace

void IoDevice::BindSink(std::shared_ptr<IoCompletionSink> sink) {
    std::lock_guard guard(mutex_);
    sink_ = std::move(sink);
}

void IoDevice::UnbindSink(const IoCompletionSink* sink) {
    // Declared before the guard, so it is destroyed after the mutex is released: a sink whose last
    // reference goes here runs its destructor without the lock.
    std::shared_ptr<IoCompletionSink> old;
    std::lock_guard guard(mutex_);
    // A sink bound since by someone else stays in place.
    if (sink_.get() == sink) {
        old = std::move(sink_);
    }
}

bool IoDevice::WasTaken(const OVERLAPPED* overlapped) {
    std::lock_guard guard(mutex_);
    return overlapped->taken;
}

void IoDevice::SetTaken(OVERLAPPED* overlapped, bool taken) {
    std::lock_guard guard(mutex_);
    overlapped->taken = taken;
}

// Has to run before the operation can complete: run later, it would overwrite the result with
// ERROR_IO_PENDING and leave WaitDone waiting.
void IoDevice::MarkPending(OVERLAPPED* overlapped) {
    std::lock_guard guard(mutex_);
    overlapped->Internal = ERROR_IO_PENDING;
    overlapped->InternalHigh = 0;
    overlapped->taken = true;
}

void IoDevice::Complete(OVERLAPPED* overlapped, std::uint32_t error, std::uint64_t bytes) {
    std::shared_ptr<IoCompletionSink> sink;
    HANDLE event = nullptr;
    {
        std::lock_guard guard(mutex_);
        overlapped->Internal = error;
        overlapped->InternalHigh = static_cast<std::uintptr_t>(bytes);
        // Sink and event are copied under the lock. The shared reference keeps the sink alive
        // through the call below even if it is unbound meanwhile, and a woken waiter may already
        // have released the OVERLAPPED.
        sink = sink_;
        event = overlapped->hEvent;
        done_.notify_all();
    }
    // The OVERLAPPED may be freed by the sink's handler: nothing touches it after this call.
    if (sink) {
        sink->OnIoCompleted(overlapped, error, bytes);
    } else if (event != nullptr) {
        SetEventObject(event);
    }
}

bool IoDevice::WaitDone(OVERLAPPED* overlapped, std::uint32_t timeoutMs) {
    std::unique_lock guard(mutex_);
    const auto pending = [&] { return overlapped->Internal == ERROR_IO_PENDING; };
    if (timeoutMs == INFINITE) {
        done_.wait(guard, [&] { return !pending(); });
        return true;
    }
    // With a time-out of 0 this only polls: it returns false at once if the operation is still
    // pending.
    return done_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return !pending(); });
}

HANDLE RegisterDevice(std::shared_ptr<IoDevice> device) {
    if (!device) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto object = std::make_shared<DeviceObject>(std::move(device));
    detail::Kernel& kernel = detail::Kernel::Instance();
    std::lock_guard guard(kernel.lock);
    SetLastError(ERROR_SUCCESS);
    return kernel.Insert(std::move(object));
}

std::shared_ptr<IoDevice> FindDevice(HANDLE handle) {
    // A device's entry never changes: the table's own lock is enough.
    auto object = detail::Kernel::Instance().Find(handle);
    if (!object || object->kind != detail::KernelObject::Kind::Device) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<DeviceObject*>(object.get())->device;
}

bool ReadDevice(HANDLE handle, void* buffer, std::uint32_t size, OVERLAPPED* overlapped) {
    auto device = FindDevice(handle);
    if (!device) {
        return false;
    }
    if (overlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Clears what an earlier use of the same OVERLAPPED left; MarkPending sets it again if the
    // device accepts the operation.
    device->SetTaken(overlapped, false);
    const std::uint32_t result = device->StartRead(buffer, size, overlapped);
    // After ERROR_IO_PENDING the OVERLAPPED is left alone, as it may already have completed and
    // been freed by the sink.
    if (result != ERROR_IO_PENDING) {
        device->SetTaken(overlapped, false);  // refused: nothing completes
    }
    return Started(result);
}

bool WriteDevice(HANDLE handle, const void* data, std::uint32_t size, OVERLAPPED* overlapped) {
    auto device = FindDevice(handle);
    if (!device) {
        return false;
    }
    if (overlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    device->SetTaken(overlapped, false);
    const std::uint32_t result = device->StartWrite(data, size, overlapped);
    // As in ReadDevice, only a refused operation's OVERLAPPED may still be touched.
    if (result != ERROR_IO_PENDING) {
        device->SetTaken(overlapped, false);  // refused: nothing completes
    }
    return Started(result);
}

bool CancelDeviceIo(HANDLE handle, OVERLAPPED* overlapped) {
    auto device = FindDevice(handle);
    if (!device) {
        return false;
    }
    const std::uint32_t result = device->CancelPending(overlapped);
    if (result != ERROR_SUCCESS) {
        SetLastError(result);
        return false;
    }
    return true;
}

bool GetOverlappedResult(HANDLE handle, OVERLAPPED* overlapped, std::uint32_t* bytes, bool wait) {
    auto device = FindDevice(handle);
    if (!device) {
        return false;
    }
    // Without wait the time-out is 0, so an operation still running gives ERROR_IO_INCOMPLETE.
    if (!device->WaitDone(overlapped, wait ? INFINITE : 0)) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return false;
    }
    // The count is handed over before the error is checked, so a failed or cancelled operation
    // also reports the bytes it moved.
    if (bytes != nullptr) {
        *bytes = static_cast<std::uint32_t>(overlapped->InternalHigh);
    }
    const auto error = static_cast<std::uint32_t>(overlapped->Internal);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return false;
    }
    return true;
}

// Tells whether the last start was accepted, not whether it still runs: Complete leaves the mark
// set.
bool IsIoTaken(HANDLE handle, const OVERLAPPED* overlapped) {
    auto device = FindDevice(handle);
    if (!device || overlapped == nullptr) {
        return false;
    }
    return device->WasTaken(overlapped);
}

}  // namespace platform

namespace platform {

bool RegisterDeviceName(const std::string& name, DeviceOpener opener) {
    if (name.empty() || !opener) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    DeviceNames& names = DeviceNames::Instance();
    std::lock_guard guard(names.lock);
    // emplace leaves an existing entry untouched, so a second registration of "com5" after "COM5"
    // fails and the first opener stays.
    if (!names.openers.emplace(ToUpperAscii(name), std::move(opener)).second) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool RemoveDeviceName(const std::string& name) {
    DeviceNames& names = DeviceNames::Instance();
    std::lock_guard guard(names.lock);
    if (names.openers.erase(ToUpperAscii(name)) == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

HANDLE OpenDevice(const std::string& path) {
    // A path holding just the four-character prefix has no name and is refused too; "\\.\com5"
    // goes on to look up "COM5".
    if (path.size() <= kDevicePrefix.size() ||
        path.compare(0, kDevicePrefix.size(), kDevicePrefix) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DeviceOpener opener;
    {
        DeviceNames& names = DeviceNames::Instance();
        std::lock_guard guard(names.lock);
        const auto it = names.openers.find(ToUpperAscii(path.substr(kDevicePrefix.size())));
        if (it == names.openers.end()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        // Copied, so that removing the name during the open cannot destroy the opener while it
        // runs.
        opener = it->second;
    }
    // The opener runs without the namespace lock: it may take locks of its own that a caller of
    // RemoveDeviceName holds.
    std::uint32_t error = ERROR_GEN_FAILURE;
    std::shared_ptr<IoDevice> device = opener(error);
    if (!device) {
        // A null device is a failure even if the opener reported ERROR_SUCCESS.
        SetLastError(error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = RegisterDevice(std::move(device));
    // RegisterDevice signals failure with null, this function with INVALID_HANDLE_VALUE.
    return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
}

}  // namespace platform
