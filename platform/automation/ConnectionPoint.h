// A connection point: the subscriptions of event sinks to one event interface of an object, any
// thread may subscribe, unsubscribe and fire. A subscription's cookie is its slot in the cookie
// array plus 1; the array has 4 slots at the first subscription and doubles whenever all are
// taken. The lock guards the array only: no sink is called with it held, so a sink may
// unsubscribe from inside an event.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "platform/automation/DispatchObject.h"

namespace automation {

class ConnectionPoint {
public:
    struct Connection {
        Ref<DispatchObject> sink;
        std::uint32_t cookie = 0;
    };

    ConnectionPoint(const Guid& eventInterface, Object& container)
        : m_eventInterface(eventInterface), m_container(container) {}
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    HResult GetConnectionInterface(Guid* iid) const;
    Object& Container() const { return m_container; }

    // E_POINTER for a null sink or cookie; CONNECT_E_CANNOTCONNECT (cookie 0) for a sink without
    // the event interface; CONNECT_E_ADVISELIMIT when no slot can be had.
    HResult Advise(Object* sink, std::uint32_t* cookie);
    // CONNECT_E_NOCONNECTION for a cookie that names no subscription.
    HResult Unadvise(std::uint32_t cookie);
    // The subscriptions in cookie order.
    HResult EnumConnections(std::vector<Connection>* connections) const;

    // Calls every sink's Invoke(id, Method, args) in cookie order, over the slots the array had
    // when firing began; the result of the last call, S_OK with no subscriber.
    HResult Fire(DispId id, std::span<Variant> args);

    std::size_t SlotCount() const;

private:
    const Guid m_eventInterface;
    Object& m_container;
    mutable std::mutex m_lock;
    std::vector<Ref<DispatchObject>> m_slots;  // a free slot is null
};

}  // namespace automation
