// The application face: an in-process stand-in for the program that opens a port. It opens the
// port (and is accepted or refused by the service), closes it, writes and reads, sets the line
// settings, DTR, RTS and break, and reads the modem and line status that the service sets. It has
// the modem lines a pseudo-terminal lacks, so tests check the wiring end to end through the
// service. While the face has the port open, programs cannot open its terminal, and the other
// way round.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/driver/LineSettings.h"

namespace platform::driver {

class DriverPort;
class EventLoop;

class ApplicationFace {
public:
    ApplicationFace(std::weak_ptr<DriverPort> port, std::shared_ptr<EventLoop> loop);

    // Opens the port and waits for the service's answer: ERROR_SUCCESS when accepted, the
    // service's error when refused, ERROR_ACCESS_DENIED when a program has the port,
    // ERROR_DEVICE_NOT_CONNECTED when the service has not opened the port's device or the port is
    // gone, ERROR_SEM_TIMEOUT when no answer came in time (the face then leaves, as a program that
    // gives up does).
    std::uint32_t Open(std::uint32_t timeoutMs);
    // Closes the port and waits until the service has taken the close: ERROR_SUCCESS,
    // ERROR_INVALID_FUNCTION when the face has not the port open, ERROR_SEM_TIMEOUT.
    std::uint32_t Close(std::uint32_t timeoutMs = 5000);
    // Hands the bytes to the port, waiting while the port holds as much as it takes.
    std::uint32_t Write(std::span<const std::uint8_t> data, std::uint32_t timeoutMs);
    std::uint32_t Write(std::string_view text, std::uint32_t timeoutMs);
    // Waits up to the time-out for at least one byte; answers how many were read.
    std::size_t Read(void* buffer, std::size_t size, std::uint32_t timeoutMs);
    // Reads exactly size bytes unless the time-out passes first.
    std::string ReadExactly(std::size_t size, std::uint32_t timeoutMs);

    std::uint32_t SetLineSettings(const LineSettings& settings);
    std::uint32_t SetDtr(bool on);
    std::uint32_t SetRts(bool on);
    std::uint32_t SetBreak(bool on);

    // The modem input lines this program sees: 0x10 CTS, 0x20 DSR, 0x40 RING, 0x80 DCD.
    std::uint8_t ModemStatus() const;
    bool WaitModemStatus(std::uint8_t mask, std::uint8_t value, std::uint32_t timeoutMs) const;
    // The line-status events the service raised since the last call (0x10 is a break).
    std::uint8_t TakeLineStatus();
    bool IsOpen() const;

    // Called by the port on the driver's I/O thread.
    void Answered(std::uint32_t error);
    void Receive(std::span<const std::uint8_t> data);
    std::size_t Room() const;
    void ModemStatusChanged(std::uint8_t status);
    void LineStatusEvent(std::uint8_t status);
    void Writable(bool writable);
    void Closed();
    void Disconnected();

private:
    enum class State { Closed, Opening, Open, Closing };
    std::uint32_t OnPort(const std::function<std::uint32_t(DriverPort&)>& call);
    std::uint32_t ApplyLines(const std::function<void()>& change);

    const std::weak_ptr<DriverPort> port_;
    const std::shared_ptr<EventLoop> loop_;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    State state_ = State::Closed;
    bool answered_ = false;
    std::uint32_t answer_ = 0;
    bool writable_ = true;
    bool gone_ = false;
    std::deque<std::uint8_t> received_;
    bool dtr_ = true;
    bool rts_ = true;
    bool break_ = false;
    std::uint8_t modemStatus_ = 0;
    std::uint8_t lineStatus_ = 0;
};

}  // namespace platform::driver
