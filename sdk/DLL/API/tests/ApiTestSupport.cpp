/*
 * Turns the library's callbacks into comparable Event values and lets tests wait for them.
 * RecordEvent copies the raw data into an Event and adds it to the single EventLog, which wakes
 * waiting tests and then runs the optional action. The builder functions make the expected events
 * that tests compare with the recorded ones. The fixture starts the fake service and empties the
 * log before a test, then ends the library before stopping the service.
 */
#include "sdk/DLL/API/tests/ApiTestSupport.h"

#include <ostream>

namespace zelkapi::testing {

EventLog& EventLog::Instance() {
    // Deliberately not deleted, so a callback that arrives while the process is exiting still
    // finds a live object.
    static EventLog* log = new EventLog;
    return *log;
}

void EventLog::Add(const Event& event) {
    std::function<void(const Event&)> action;
    {
        std::lock_guard lock(m_lock);
        m_events.push_back(event);
        // Copied under the lock but run after its release, so an action may itself call Clear,
        // Events or SetAction without deadlock.
        action = m_action;
    }
    m_changed.notify_all();
    if (action) {
        action(event);
    }
}

std::vector<Event> EventLog::Events() const {
    std::lock_guard lock(m_lock);
    return m_events;
}

void EventLog::Clear() {
    std::lock_guard lock(m_lock);
    m_events.clear();
}

void EventLog::SetAction(std::function<void(const Event&)> action) {
    std::lock_guard lock(m_lock);
    m_action = std::move(action);
}

bool EventLog::WaitFor(const std::function<bool(const Event&)>& match,
                       std::uint32_t timeoutMs) const {
    std::unique_lock lock(m_lock);
    // Events recorded before the call count too, and the list is scanned again on each wake-up.
    // The match function runs with m_lock held, so it must not call back into the log.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const Event& event : m_events) {
            if (match(event)) {
                return true;
            }
        }
        return false;
    });
}

bool EventLog::WaitForCount(const Event& wanted, std::size_t count, std::uint32_t timeoutMs) const {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        std::size_t seen = 0;
        for (const Event& event : m_events) {
            seen += event == wanted ? 1 : 0;
        }
        // More events than asked for also pass; a test that needs an exact number compares
        // Events().
        return seen >= count;
    });
}

void RecordEvent(std::uint32_t type, const void* data, std::uint64_t context) {
    Event event;
    event.type = type;
    event.context = context;
    event.hasData = data != nullptr;
    if (data != nullptr) {
        const auto* words = static_cast<const std::uint32_t*>(data);
        // Reads only as many 32-bit words as the record has: one subtype, two for
        // QmZelkProgramState, three for QmZelkPortInfo. The remaining words stay 0, which the
        // equality test relies on.
        const int count = type == qmzelkEventGeneral ? 1 : type == qmzelkEventAppState ? 2 : 3;
        for (int i = 0; i < count; ++i) {
            event.words[i] = words[i];
        }
    }
    EventLog::Instance().Add(event);
}

void OtherCallback(std::uint32_t type, const void* data, std::uint64_t context) {
    RecordEvent(type, data, context);
}

// The default type 0 is qmzelkEventGeneral, and without data it stands for a lost as well as a
// restored connection.
Event Lost(std::uint64_t context) {
    Event event;
    event.context = context;
    return event;
}

Event General(std::uint32_t subtype, std::uint64_t context) {
    Event event;
    event.hasData = true;
    event.words[0] = subtype;
    event.context = context;
    return event;
}

Event PortSettings(std::uint32_t port1, std::uint32_t port2, std::uint32_t type,
                   std::uint64_t context) {
    Event event;
    event.type = qmzelkEventPortSettings;
    event.hasData = true;
    event.words[0] = port1;
    event.words[1] = port2;
    event.words[2] = type;
    event.context = context;
    return event;
}

Event AppState(std::uint32_t enabled, std::uint32_t reserved, std::uint64_t context) {
    Event event;
    event.type = qmzelkEventAppState;
    event.hasData = true;
    event.words[0] = enabled;
    event.words[1] = reserved;
    event.context = context;
    return event;
}

void ApiFixture::SetUp() {
    UseTestRoot();
    ASSERT_EQ(service.Start(), 0u);
    EventLog::Instance().Clear();
    EventLog::Instance().SetAction(nullptr);
}

void ApiFixture::TearDown() {
    // The result is ignored, since a test may have left the library uninitialised.
    QmZelkApiUninit(0);
    EventLog::Instance().SetAction(nullptr);
    service.Stop();
}

void ApiFixture::Init(std::uint64_t context) {
    // A fatal assertion in a helper leaves only the helper, so the calling test carries on after a
    // failure.
    ASSERT_EQ(QmZelkApiInit(&RecordEvent, context), 0u);
}

std::ostream& operator<<(std::ostream& out, const Event& event) {
    out << "{type " << event.type << (event.hasData ? " data" : " null") << " " << event.words[0]
        << "," << event.words[1] << "," << event.words[2] << " ctx " << event.context << "}";
    return out;
}

}  // namespace zelkapi::testing
