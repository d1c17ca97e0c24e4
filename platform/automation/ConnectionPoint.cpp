/*
 * Keeps event sinks in an array of slots and calls them in slot order. Advise fills a slot and
 * returns its index plus 1 as the cookie, which Unadvise turns back into the index. Fire takes the
 * lock anew for each slot and holds its own reference during the call, so the array may change
 * while a sink runs.
 */
#include "platform/automation/ConnectionPoint.h"

#include <new>

namespace automation {

HResult ConnectionPoint::GetConnectionInterface(Guid* iid) const {
    if (iid == nullptr) {
        return hr::kPointer;
    }
    *iid = m_eventInterface;
    return hr::kOk;
}

HResult ConnectionPoint::Advise(Object* sink, std::uint32_t* cookie) {
    if (sink == nullptr || cookie == nullptr) {
        return hr::kPointer;
    }
    *cookie = 0;
    Ref<DispatchObject> events = QueryAs<DispatchObject>(sink, m_eventInterface);
    if (!events) {
        return hr::kConnectCannotConnect;
    }
    std::lock_guard lock(m_lock);
    // The lowest free slot is taken, so a cookie given up by Unadvise can be handed out again.
    std::size_t slot = 0;
    while (slot < m_slots.size() && m_slots[slot]) {
        ++slot;
    }
    if (slot == m_slots.size()) {
        try {
            // After growth, slot is the first new entry: a fifth subscriber finds 4 slots taken,
            // gets index 4 and receives cookie 5.
            m_slots.resize(m_slots.empty() ? 4 : m_slots.size() * 2);
        } catch (const std::bad_alloc&) {
            return hr::kConnectAdviseLimit;  // the caller learns it from the result
        }
    }
    m_slots[slot] = std::move(events);
    *cookie = static_cast<std::uint32_t>(slot + 1);
    return hr::kOk;
}

HResult ConnectionPoint::Unadvise(std::uint32_t cookie) {
    Ref<DispatchObject> released;
    {
        std::lock_guard lock(m_lock);
        if (cookie == 0 || cookie > m_slots.size() || !m_slots[cookie - 1]) {
            return hr::kConnectNoConnection;
        }
        released = std::move(m_slots[cookie - 1]);
        m_slots[cookie - 1] = nullptr;
    }
    // The sink's last reference may go here, outside the lock.
    return hr::kOk;
}

HResult ConnectionPoint::EnumConnections(std::vector<Connection>* connections) const {
    if (connections == nullptr) {
        return hr::kPointer;
    }
    connections->clear();
    std::lock_guard lock(m_lock);
    for (std::size_t slot = 0; slot < m_slots.size(); ++slot) {
        if (m_slots[slot]) {
            connections->push_back({m_slots[slot], static_cast<std::uint32_t>(slot + 1)});
        }
    }
    return hr::kOk;
}

HResult ConnectionPoint::Fire(DispId id, std::span<Variant> args) {
    // Sinks added in slots beyond this count wait for the next event; one placed in a free slot
    // not yet reached is still called.
    std::size_t slots = SlotCount();
    HResult result = hr::kOk;
    for (std::size_t slot = 0; slot < slots; ++slot) {
        Ref<DispatchObject> sink;
        {
            std::lock_guard lock(m_lock);
            if (slot < m_slots.size()) {
                sink = m_slots[slot];
            }
        }
        if (!sink) {
            continue;
        }
        Variant ignored;
        result = sink->Invoke(id, InvokeKind::Method, args, &ignored);
    }
    return result;
}

std::size_t ConnectionPoint::SlotCount() const {
    std::lock_guard lock(m_lock);
    return m_slots.size();
}

}  // namespace automation
