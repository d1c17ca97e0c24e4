// The in-process back end that unit tests script: each port's terminal is a FakeProgram that the
// test opens, writes into, closes and reads from, and that records how the service answered. No
// device, no link, no descriptor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/driver/BackEnd.h"

namespace platform::driver {

struct FakeProgramState {
    bool opensAllowed = false;  // the service has the port's device open
    bool open = false;          // the scripted program has the port open
    int accepts = 0;            // opens the service accepted
    int refusals = 0;           // opens it refused (the program was hung up)
    int closesFinished = 0;     // closes it took
    std::string received;       // every byte the service sent the program
};

class FakeProgram : public std::enable_shared_from_this<FakeProgram> {
public:
    // Opens the port as the process would; false when the port does not take opens now.
    bool Open(std::uint32_t processId);
    void Write(std::span<const std::uint8_t> data);
    void Write(std::string_view text);
    void SetSettings(const LineSettings& settings);
    void Purge(std::uint8_t purge);
    void Close();

    FakeProgramState State() const;
    bool WaitUntil(const std::function<bool(const FakeProgramState&)>& condition,
                   std::uint32_t timeoutMs) const;

private:
    friend class FakeTerminal;
    friend class FakeWriter;
    // Runs the call on the I/O thread while the terminal exists.
    void OnTerminal(std::function<void(IProgramEvents&)> call);
    void Pull();

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    FakeProgramState state_;
    LineSettings settings_;
    EventLoop* loop_ = nullptr;         // set while a terminal is attached
    IProgramEvents* events_ = nullptr;  // I/O thread only
};

class FakeBackEnd : public IBackEnd {
public:
    std::unique_ptr<ITerminal> CreateTerminal(const std::string& comName, EventLoop& loop,
                                              EventLoop& writeLoop, IProgramEvents& events,
                                              std::uint32_t& error) override;

    // The program of the port last plugged under the name, or null.
    std::shared_ptr<FakeProgram> Program(const std::string& comName) const;
    // The next terminal fails with the error.
    void FailNextTerminal(std::uint32_t error);

private:
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<FakeProgram>> programs_;
    std::uint32_t failNext_ = 0;
};

}  // namespace platform::driver
