// The device "\\.\QuillomarkPTY_<index>" of one plugged port, as one open of it. Reads always
// pend and each completes with as many whole packets as wait and fit the caller's buffer (at least
// one packet long); writes carry the serial data stream toward the program. Every operation
// completes exactly once, on one of the port's two I/O threads (reads on its own loop, writes on
// its write loop), never inside the call that started or cancelled it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/io.h"

namespace platform::driver {

class DriverPort;
class EventLoop;

class PortDevice : public IoDevice, public std::enable_shared_from_this<PortDevice> {
public:
    PortDevice(std::weak_ptr<DriverPort> port, std::shared_ptr<EventLoop> loop,
               std::shared_ptr<EventLoop> writeLoop)
        : port_(std::move(port)), loop_(std::move(loop)), writeLoop_(std::move(writeLoop)) {}

    std::uint32_t StartRead(void* buffer, std::uint32_t size, OVERLAPPED* overlapped) override;
    std::uint32_t StartWrite(const void* data, std::uint32_t size, OVERLAPPED* overlapped) override;
    std::uint32_t CancelPending(OVERLAPPED* overlapped) override;
    void OnClosed() override;

    // The port behind the device, or null once it is unplugged.
    std::shared_ptr<DriverPort> Port() const;

    // Completes the operation unless it completed already; on either of the port's loops.
    void Finish(OVERLAPPED* overlapped, std::uint32_t error, std::uint64_t bytes);

private:
    bool Track(OVERLAPPED* overlapped);
    void Untrack(OVERLAPPED* overlapped);
    bool UntrackLocked(OVERLAPPED* overlapped);
    bool PendingLocked(OVERLAPPED* overlapped) const;

    const std::weak_ptr<DriverPort> port_;
    const std::shared_ptr<EventLoop> loop_;
    const std::shared_ptr<EventLoop> writeLoop_;
    std::mutex lock_;
    // The operations started and not completed: a few at a time, so a list that keeps its room
    // costs less than a set's node per operation.
    std::vector<OVERLAPPED*> pending_;
    // Writes posted to the write loop and not taken yet.
    std::atomic<int> postedWrites_{0};
};

}  // namespace platform::driver
