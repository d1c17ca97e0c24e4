/*
 * Blocking calls made on a caller's thread are turned into calls on the driver's loop, and the
 * port's callbacks turn its replies back into state the caller can wait for. Requests go out
 * through OnPort; the callbacks in the second half change the fields under lock_ and notify
 * changed_, which Open, Close, Write, Read and WaitModemStatus wait on. lock_ is released before
 * each OnPort call, because the port may call back into the face from inside it and would then
 * block on the same mutex. Open has to succeed before Write or Close does anything.
 */
#include "platform/driver/ApplicationFace.h"

#include <algorithm>
#include <chrono>

#include "platform/driver/DriverPort.h"
#include "platform/driver/EventLoop.h"
#include "platform/errors.h"

namespace platform::driver {

namespace {

// What the face holds of data toward it before the port keeps the rest.
constexpr std::size_t kReceiveLimit = 64 * 1024;
// Write looks at writable_ again between chunks: 10000 bytes go as 4096, 4096 and 1808.
constexpr std::size_t kWriteChunk = 4096;

std::chrono::steady_clock::time_point Deadline(std::uint32_t timeoutMs) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

ApplicationFace::ApplicationFace(std::weak_ptr<DriverPort> port, std::shared_ptr<EventLoop> loop)
    : port_(std::move(port)), loop_(std::move(loop)) {}

// Removed is checked again on the loop, since the port can be removed between the first check and
// the moment the call runs. The lambda holds references to locals here, so this relies on Run
// returning only once it has finished.
std::uint32_t ApplicationFace::OnPort(const std::function<std::uint32_t(DriverPort&)>& call) {
    auto port = port_.lock();
    if (!port || port->Removed()) {
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    std::uint32_t result = ERROR_DEVICE_NOT_CONNECTED;
    loop_->Run([&] { result = port->Removed() ? ERROR_DEVICE_NOT_CONNECTED : call(*port); });
    return result;
}

std::uint32_t ApplicationFace::Open(std::uint32_t timeoutMs) {
    {
        std::lock_guard guard(lock_);
        if (state_ != State::Closed) {
            return ERROR_ACCESS_DENIED;
        }
        // Reset before FaceOpen, because the answer may arrive while that call is still running
        // and a later reset would wipe it out.
        state_ = State::Opening;
        answered_ = false;
        received_.clear();
        lineStatus_ = 0;
        writable_ = true;
    }
    const std::uint32_t error = OnPort([](DriverPort& port) { return port.FaceOpen(); });
    std::unique_lock guard(lock_);
    if (error != ERROR_SUCCESS) {
        state_ = State::Closed;
        return error;
    }
    if (!changed_.wait_until(guard, Deadline(timeoutMs), [&] { return answered_ || gone_; })) {
        // The state becomes Closing, not Closed, so another Open gets ERROR_ACCESS_DENIED until
        // the port reports Closed or a late refusal reaches Answered.
        state_ = State::Closing;
        guard.unlock();
        OnPort([](DriverPort& port) {
            port.FaceLeave();
            return ERROR_SUCCESS;
        });
        return ERROR_SEM_TIMEOUT;
    }
    // A lost port outranks an answer that came just before it. Nothing clears gone_, so a face
    // does not outlive its first disconnection.
    if (gone_) {
        state_ = State::Closed;
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    // Answered has already moved state_ to Open or Closed to match this value.
    return answer_;
}

std::uint32_t ApplicationFace::Close(std::uint32_t timeoutMs) {
    {
        std::lock_guard guard(lock_);
        if (state_ != State::Open) {
            return ERROR_INVALID_FUNCTION;
        }
        state_ = State::Closing;
    }
    OnPort([](DriverPort& port) {
        port.FaceLeave();
        return ERROR_SUCCESS;
    });
    // The time-out starts only now, after the port took the request. When it passes, the state
    // stays Closing until Closed or Disconnected is called.
    std::unique_lock guard(lock_);
    return changed_.wait_until(guard, Deadline(timeoutMs), [&] { return state_ == State::Closed; })
               ? ERROR_SUCCESS
               : ERROR_SEM_TIMEOUT;
}

std::uint32_t ApplicationFace::Write(std::string_view text, std::uint32_t timeoutMs) {
    return Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                               text.size()),
                 timeoutMs);
}

// One deadline covers all chunks. After a failure partway, the chunks before it have already been
// handed over, and the result does not say how many. Empty data succeeds without a look at the
// state.
std::uint32_t ApplicationFace::Write(std::span<const std::uint8_t> data, std::uint32_t timeoutMs) {
    const auto deadline = Deadline(timeoutMs);
    while (!data.empty()) {
        {
            std::unique_lock guard(lock_);
            if (!changed_.wait_until(guard, deadline,
                                     [&] { return writable_ || state_ != State::Open || gone_; })) {
                return ERROR_SEM_TIMEOUT;
            }
            if (gone_) {
                return ERROR_DEVICE_NOT_CONNECTED;
            }
            if (state_ != State::Open) {
                return ERROR_INVALID_FUNCTION;
            }
        }
        const auto chunk = data.first(std::min(data.size(), kWriteChunk));
        OnPort([&](DriverPort& port) {
            const bool more = port.FaceWrite(chunk);
            // Stored while still on the loop, so a later Writable(true) from the port cannot be
            // overwritten by this older answer. The lock is taken only after FaceWrite, which may
            // call back.
            std::lock_guard guard(lock_);
            writable_ = more;
            return ERROR_SUCCESS;
        });
        data = data.subspan(chunk.size());
    }
    return ERROR_SUCCESS;
}

// The wait ignores state_, so bytes received before a close can still be read until the next Open
// clears them. Zero means the time-out passed, the port is gone with nothing left, or size was
// zero.
std::size_t ApplicationFace::Read(void* buffer, std::size_t size, std::uint32_t timeoutMs) {
    std::size_t n = 0;
    {
        std::unique_lock guard(lock_);
        changed_.wait_until(guard, Deadline(timeoutMs),
                            [&] { return !received_.empty() || gone_; });
        n = std::min(size, received_.size());
        std::copy_n(received_.begin(), n, static_cast<std::uint8_t*>(buffer));
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Taking bytes raises what Room answers, so the port is told it may deliver more.
    if (n != 0) {
        OnPort([](DriverPort& port) {
            port.FaceRoom();
            return ERROR_SUCCESS;
        });
    }
    return n;
}

std::string ApplicationFace::ReadExactly(std::size_t size, std::uint32_t timeoutMs) {
    const auto deadline = Deadline(timeoutMs);
    std::string text;
    while (text.size() < size) {
        // Each Read gets only the time left of the whole. The cast drops fractions, so less than a
        // millisecond left ends the loop and the text comes back short.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        char buffer[4096];
        const std::size_t n = Read(buffer, std::min(sizeof(buffer), size - text.size()),
                                   static_cast<std::uint32_t>(left.count()));
        text.append(buffer, n);
    }
    return text;
}

std::uint32_t ApplicationFace::SetLineSettings(const LineSettings& settings) {
    return OnPort([&](DriverPort& port) {
        port.FaceSettings(settings);
        return ERROR_SUCCESS;
    });
}

std::uint32_t ApplicationFace::SetDtr(bool on) {
    return ApplyLines([&] { dtr_ = on; });
}

std::uint32_t ApplicationFace::SetRts(bool on) {
    return ApplyLines([&] { rts_ = on; });
}

std::uint32_t ApplicationFace::SetBreak(bool on) {
    return ApplyLines([&] { break_ = on; });
}

// All three lines go out together: SetDtr also sends the current RTS and break. The change is
// remembered even when the port cannot be reached.
std::uint32_t ApplicationFace::ApplyLines(const std::function<void()>& change) {
    // The port calls back into the face while it applies the lines: the lock is not held then.
    bool dtr = false, rts = false, breakOn = false;
    {
        std::lock_guard guard(lock_);
        change();
        dtr = dtr_;
        rts = rts_;
        breakOn = break_;
    }
    return OnPort([&](DriverPort& port) {
        port.FaceLines(dtr, rts, breakOn);
        return ERROR_SUCCESS;
    });
}

std::uint8_t ApplicationFace::ModemStatus() const {
    std::lock_guard guard(lock_);
    return modemStatus_;
}

bool ApplicationFace::WaitModemStatus(std::uint8_t mask, std::uint8_t value,
                                      std::uint32_t timeoutMs) const {
    std::unique_lock guard(lock_);
    // Bits of value outside mask are ignored: mask 0x30 with value 0x10 waits for CTS on and DSR
    // off. A status that already matches returns at once.
    return changed_.wait_until(guard, Deadline(timeoutMs),
                               [&] { return (modemStatus_ & mask) == (value & mask); });
}

std::uint8_t ApplicationFace::TakeLineStatus() {
    std::lock_guard guard(lock_);
    const std::uint8_t status = lineStatus_;
    lineStatus_ = 0;
    return status;
}

bool ApplicationFace::IsOpen() const {
    std::lock_guard guard(lock_);
    return state_ == State::Open;
}

// ---- from the port, on the driver's I/O thread ------------------------------------------------

void ApplicationFace::Answered(std::uint32_t error) {
    std::lock_guard guard(lock_);
    // A success that arrives in Closing does not reopen the face, since Open has already given up
    // and told the port it leaves.
    if (state_ == State::Opening) {
        state_ = error == ERROR_SUCCESS ? State::Open : State::Closed;
    } else if (state_ == State::Closing && error != ERROR_SUCCESS) {
        state_ = State::Closed;  // gave up waiting, and was refused
    }
    answered_ = true;
    answer_ = error;
    changed_.notify_all();
}

// Nothing is cut off here: the limit holds only as far as the port asks Room first.
void ApplicationFace::Receive(std::span<const std::uint8_t> data) {
    std::lock_guard guard(lock_);
    received_.insert(received_.end(), data.begin(), data.end());
    changed_.notify_all();
}

std::size_t ApplicationFace::Room() const {
    std::lock_guard guard(lock_);
    // The comparison comes before the subtraction because an unsigned difference would wrap once
    // the queue passed the limit. With 60000 bytes held, 5536 more fit.
    return state_ == State::Open && received_.size() < kReceiveLimit
               ? kReceiveLimit - received_.size()
               : 0;
}

void ApplicationFace::ModemStatusChanged(std::uint8_t status) {
    std::lock_guard guard(lock_);
    modemStatus_ = status;
    changed_.notify_all();
}

void ApplicationFace::LineStatusEvent(std::uint8_t status) {
    std::lock_guard guard(lock_);
    // Events add up until TakeLineStatus or the next Open clears them; the same event raised twice
    // shows once.
    lineStatus_ |= status;
    changed_.notify_all();
}

void ApplicationFace::Writable(bool writable) {
    std::lock_guard guard(lock_);
    writable_ = writable;
    changed_.notify_all();
}

void ApplicationFace::Closed() {
    std::lock_guard guard(lock_);
    state_ = State::Closed;
    changed_.notify_all();
}

void ApplicationFace::Disconnected() {
    std::lock_guard guard(lock_);
    // Set along with Closed so that every kind of wait in the face ends, whichever of the two it
    // tests.
    gone_ = true;
    state_ = State::Closed;
    changed_.notify_all();
}

}  // namespace platform::driver
