// Carries one port's packets to another, as the service does for a pair, reduced to data: a
// program's open and close are accepted, and the serial data stream of each Data packet is written
// into the other port (a port forwarded to itself is a loopback). Writes are not waited for, as
// the service does not wait for its writes; at most `window` of them are in flight.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>

#include "platform/driver/testing/DriverClient.h"

namespace platform::driver::testing {

class Forwarder {
public:
    static constexpr std::size_t kWriteWindow = 16;

    Forwarder(std::shared_ptr<PortClient> from, std::shared_ptr<PortClient> to,
              std::size_t window = kWriteWindow);
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

private:
    void Run();

    const std::shared_ptr<PortClient> from_;
    const std::shared_ptr<PortClient> to_;
    const std::size_t window_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace platform::driver::testing
