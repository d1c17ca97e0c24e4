#include "platform/driver/PortDevice.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/driver/DriverPacket.h"
#include "platform/driver/DriverPort.h"
#include "platform/driver/StreamRecords.h"

namespace platform::driver {

std::shared_ptr<DriverPort> PortDevice::Port() const {
    auto port = port_.lock();
    return port && !port->Removed() ? port : nullptr;
}

bool PortDevice::Track(OVERLAPPED* overlapped) {
    MarkPending(overlapped);
    std::lock_guard guard(lock_);
    if (PendingLocked(overlapped)) {
        return false;
    }
    pending_.push_back(overlapped);
    return true;
}

bool PortDevice::PendingLocked(OVERLAPPED* overlapped) const {
    return std::find(pending_.begin(), pending_.end(), overlapped) != pending_.end();
}

bool PortDevice::UntrackLocked(OVERLAPPED* overlapped) {
    const auto it = std::find(pending_.begin(), pending_.end(), overlapped);
    if (it == pending_.end()) {
        return false;
    }
    pending_.erase(it);
    return true;
}

void PortDevice::Untrack(OVERLAPPED* overlapped) {
    std::lock_guard guard(lock_);
    UntrackLocked(overlapped);
}

void PortDevice::Finish(OVERLAPPED* overlapped, std::uint32_t error, std::uint64_t bytes) {
    {
        std::lock_guard guard(lock_);
        if (!UntrackLocked(overlapped)) {
            return;
        }
    }
    Complete(overlapped, error, bytes);
}

std::uint32_t PortDevice::StartRead(void* buffer, std::uint32_t size, OVERLAPPED* overlapped) {
    if (buffer == nullptr || size < kPacketReadSize) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    auto port = Port();
    if (!port) {
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    if (!Track(overlapped)) {
        return ERROR_INVALID_PARAMETER;  // that OVERLAPPED is in use
    }
    auto self = shared_from_this();
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    if (loop_->OnLoopThread()) {
        // A completion handler reading again: the read is queued at once; its completion is
        // still posted, never delivered inside this call.
        port->AddRead(self, bytes, size, overlapped);
        return ERROR_IO_PENDING;
    }
    if (!loop_->Post([port, self, bytes, size, overlapped] {
            port->AddRead(self, bytes, size, overlapped);
        })) {
        Untrack(overlapped);
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    return ERROR_IO_PENDING;
}

std::uint32_t PortDevice::StartWrite(const void* data, std::uint32_t size, OVERLAPPED* overlapped) {
    if (data == nullptr && size != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(size);  // the data is never longer than the stream that carries it
    const bool wellFormed = ReadWrittenStream(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size),
        [&](std::span<const std::uint8_t> piece) {
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        });
    if (!wellFormed) {
        return ERROR_INVALID_PARAMETER;
    }
    auto port = Port();
    if (!port) {
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    if (!Track(overlapped)) {
        return ERROR_INVALID_PARAMETER;
    }
    auto self = shared_from_this();
    const std::uint32_t ended = port->EndedPrograms();
    // Writes keep their order: one is taken at once only while none posted before it waits.
    if (EventLoop::OnAnyLoopThread() && postedWrites_.load() == 0) {
        // A completion handler on a loop writing to its peer, the steady path of a pair (on the
        // write loop, or on whichever loop reads the peer when the two ends were not plugged in
        // a row), or on the port's own loop (a loopback's echo): the write is queued at once, on
        // that thread; its completion is still posted.
        port->AddWrite(self, std::move(bytes), size, overlapped, ended);
        return ERROR_IO_PENDING;
    }
    ++postedWrites_;
    if (!writeLoop_->Post(
            [port, self, bytes = std::move(bytes), size, overlapped, ended]() mutable {
                port->AddWrite(self, std::move(bytes), size, overlapped, ended);
                --self->postedWrites_;
            })) {
        --postedWrites_;
        Untrack(overlapped);
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    return ERROR_IO_PENDING;
}

std::uint32_t PortDevice::CancelPending(OVERLAPPED* overlapped) {
    {
        std::lock_guard guard(lock_);
        const bool found = overlapped == nullptr ? !pending_.empty() : PendingLocked(overlapped);
        if (!found) {
            return ERROR_NOT_FOUND;
        }
    }
    auto self = shared_from_this();
    auto port = port_.lock();
    const bool posted =
        port && loop_->Post([port, self, overlapped] { port->CancelIo(self.get(), overlapped); });
    if (!posted) {
        // The port is gone: whatever is still listed can only be aborted.
        std::vector<OVERLAPPED*> aborted;
        {
            std::lock_guard guard(lock_);
            for (OVERLAPPED* pending : pending_) {
                if (overlapped == nullptr || pending == overlapped) {
                    aborted.push_back(pending);
                }
            }
        }
        if (!writeLoop_->Post([self, aborted] {
                for (OVERLAPPED* pending : aborted) {
                    self->Finish(pending, ERROR_OPERATION_ABORTED, 0);
                }
            })) {
            return ERROR_NOT_FOUND;
        }
    }
    return ERROR_SUCCESS;
}

void PortDevice::OnClosed() {
    auto port = port_.lock();
    if (!port) {
        return;
    }
    // The handle table still holds the object while it tells of the last close.
    auto self = shared_from_this();
    loop_->Post([port, self] { port->DeviceClosed(self.get()); });
}

}  // namespace platform::driver
