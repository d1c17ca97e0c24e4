// What the library's tests share: the recorder of API events and a fixture with a fake service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "sdk/DLL/API/qmzelkapi.h"
#include "sdk/DLL/API/tests/FakeService.h"

namespace zelkapi::testing {

// One event the library raised.
struct Event {
    std::uint32_t type = 0;
    bool hasData = false;
    std::uint32_t words[3] = {};  // the subtype, the QmZelkPortInfo or the QmZelkProgramState
    std::uint64_t context = 0;

    friend bool operator==(const Event&, const Event&) = default;
};

// Collects the events of the callbacks below; one per test process.
class EventLog {
public:
    static EventLog& Instance();

    void Add(const Event& event);
    std::vector<Event> Events() const;
    void Clear();
    // Waits until an event matching `match` has arrived since the last Clear.
    bool WaitFor(const std::function<bool(const Event&)>& match, std::uint32_t timeoutMs) const;
    // Waits until `count` events equal to `wanted` have arrived since the last Clear.
    bool WaitForCount(const Event& wanted, std::size_t count, std::uint32_t timeoutMs) const;
    // Runs `action` on each event as it is recorded (on the library's thread); null for none.
    void SetAction(std::function<void(const Event&)> action);

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::function<void(const Event&)> m_action;
};

void RecordEvent(std::uint32_t type, const void* data, std::uint64_t context);
// A second callback, for the test of a different callback.
void OtherCallback(std::uint32_t type, const void* data, std::uint64_t context);

Event Lost(std::uint64_t context);
Event General(std::uint32_t subtype, std::uint64_t context);
Event PortSettings(std::uint32_t port1, std::uint32_t port2, std::uint32_t type,
                   std::uint64_t context);
Event AppState(std::uint32_t enabled, std::uint32_t reserved, std::uint64_t context);

// A running fake service, the event log cleared, and the library left uninitialised.
class ApiFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // QmZelkApiInit with the recorder; asserts success.
    void Init(std::uint64_t context = 1);

    FakeService service;
};

std::ostream& operator<<(std::ostream& out, const Event& event);

}  // namespace zelkapi::testing
