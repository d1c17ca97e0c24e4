// The process's one initialisation of the client API, shared by every control of the process:
// the first control to join initialises the API, the last to leave ends it, so that one
// control's end (or a failed start of a second control) never ends the API for the others.
// Events of the API reach every joined control: the session hands each event to the control's
// own apartment and never waits for it there, so ending the API never waits on a thread that
// is itself waiting for the end.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/automation/Apartment.h"

namespace qmzelkax {

class CQMZELKControl;

// One API event with a copy of its data (the library's data is valid only during its call).
struct ApiEvent {
    std::uint32_t type = 0;
    bool hasData = false;
    std::uint8_t data[12] = {};
};

// Where the session sends a control's events: the control's apartment and the control, which
// is read and cleared only on that apartment's thread.
struct EventRelay {
    explicit EventRelay(automation::Apartment& home, CQMZELKControl* owner)
        : apartment(home), control(owner) {}
    automation::Apartment& apartment;
    CQMZELKControl* control;
};

class ApiSession {
public:
    static ApiSession& Instance();

    // Counts the relay in; the first one initialises the API (QmZelkApiInit). The API's code: 0
    // (also when the API was initialised by someone else, code 5) or the failure, on which the
    // relay is not counted.
    std::uint32_t Join(const std::shared_ptr<EventRelay>& relay);
    // Counts the relay out; the last one ends the API (QmZelkApiUninit) and gives its result;
    // true for the others. After it returns no event reaches the relay any more.
    bool Leave(const std::shared_ptr<EventRelay>& relay);
    std::size_t Members() const;

    // Hands an event of the API to every joined control's apartment (any thread).
    void Deliver(std::uint32_t type, const void* data);

    // The context the session registers with the API.
    std::uint64_t Context() const { return reinterpret_cast<std::uintptr_t>(this); }

private:
    ApiSession() = default;

    std::mutex m_lifeCycle;     // one Join or Leave at a time; held over QmZelkApiInit/Uninit
    mutable std::mutex m_lock;  // the members; never held over a call into the API
    std::vector<std::shared_ptr<EventRelay>> m_members;
    bool m_ownsApi = false;  // the session's QmZelkApiInit started the API
};

}  // namespace qmzelkax
