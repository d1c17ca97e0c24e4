/*
 * Shares one start of the client API among a list of relays and passes the API's events on to
 * them. Join and Leave hold m_lifeCycle across the API calls, but release m_lock first, so a
 * library thread in Deliver can still take it while the API starts or ends. Deliver copies an
 * event, then posts it to each relay's apartment, where the control raises it.
 */
#include "activex/ApiSession.h"

#include <algorithm>
#include <cstring>

#include "activex/CQMZELKControl.h"
#include "sdk/DLL/API/qmzelkapi.h"

namespace qmzelkax {

ApiSession& ApiSession::Instance() {
    // Never destroyed: library threads may still deliver while the process exits.
    static ApiSession* session = new ApiSession;
    return *session;
}

std::uint32_t ApiSession::Join(const std::shared_ptr<EventRelay>& relay) {
    std::lock_guard life(m_lifeCycle);
    bool first = false;
    {
        std::lock_guard lock(m_lock);
        first = m_members.empty();
        // Listed before the API starts, so an event that arrives during QmZelkApiInit already
        // finds the relay; a failed start takes it out again.
        m_members.push_back(relay);
    }
    if (!first) {
        return qmzelkErrorOk;
    }
    const std::uint32_t result = QmZelkApiInit(&CQMZELKControl::OnApiEvent, Context());
    if (result == qmzelkErrorOk || result == qmzelkErrorAlreadyInitialized) {
        m_ownsApi = result == qmzelkErrorOk;
        return qmzelkErrorOk;
    }
    std::lock_guard lock(m_lock);
    m_members.erase(std::find(m_members.begin(), m_members.end(), relay));
    return result;
}

bool ApiSession::Leave(const std::shared_ptr<EventRelay>& relay) {
    std::lock_guard life(m_lifeCycle);
    bool last = false;
    {
        std::lock_guard lock(m_lock);
        auto found = std::find(m_members.begin(), m_members.end(), relay);
        // A relay that is not listed counts as already gone, so a repeated Leave succeeds without
        // touching the API.
        if (found == m_members.end()) {
            return true;
        }
        m_members.erase(found);
        last = m_members.empty();
    }
    if (!last || !m_ownsApi) {
        return true;
    }
    m_ownsApi = false;
    return QmZelkApiUninit(Context()) == QMZELK_TRUE;
}

std::size_t ApiSession::Members() const {
    std::lock_guard lock(m_lock);
    return m_members.size();
}

void ApiSession::Deliver(std::uint32_t type, const void* data) {
    ApiEvent event;
    event.type = type;
    event.hasData = data != nullptr;
    std::size_t size = 0;
    switch (type) {
        case qmzelkEventGeneral:
            size = sizeof(std::uint32_t);
            break;
        case qmzelkEventPortSettings:
            size = sizeof(QmZelkPortInfo);
            break;
        case qmzelkEventAppState:
            size = sizeof(QmZelkProgramState);
            break;
        default:
            break;
    }
    if (data != nullptr && size > 0) {
        std::memcpy(event.data, data, size);
    }
    // Posting under the lock: Leave cannot return while an event is on its way to the relay.
    std::lock_guard lock(m_lock);
    for (const std::shared_ptr<EventRelay>& relay : m_members) {
        // The task holds its own reference to the relay, so the relay outlives the control and the
        // null test stays valid.
        relay->apartment.Post([relay, event] {
            if (relay->control != nullptr) {
                relay->control->FireApiEvent(event);
            }
        });
    }
}

}  // namespace qmzelkax
