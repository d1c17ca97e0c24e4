/*
 * Counts the calls running inside the API side, so that Set can swap the pointer and then wait for
 * the count to reach zero.
 */
#include "src/service/engine/ZelkApiSide.h"

CZelkApiSidePointer::CZelkApiSidePointer()
    : m_pRefreshHolder(std::make_shared<CSerialRefreshHelperHolder>()) {}

void CZelkApiSidePointer::Set(IZelkApiSide* apiSide) {
    {
        std::unique_lock guard(m_lock);
        // Changed before the wait: once it is null, Enter counts no new call, so the count can
        // only fall.
        m_pApiSide = apiSide;
        m_idle.wait(guard, [this] { return m_activeCalls == 0; });
    }
    m_pRefreshHolder->Set(apiSide);
}

bool CZelkApiSidePointer::IsSet() {
    std::lock_guard guard(m_lock);
    return m_pApiSide != nullptr;
}

SerialRefreshHelperHolderPtr CZelkApiSidePointer::RefreshHolder() {
    std::lock_guard guard(m_lock);
    return m_pApiSide != nullptr ? m_pRefreshHolder : SerialRefreshHelperHolderPtr{};
}

IZelkApiSide* CZelkApiSidePointer::Enter() {
    std::lock_guard guard(m_lock);
    // A null result is not counted, so it must not be paired with Leave.
    if (m_pApiSide != nullptr) {
        ++m_activeCalls;
    }
    return m_pApiSide;
}

void CZelkApiSidePointer::Leave() {
    std::lock_guard guard(m_lock);
    if (--m_activeCalls == 0) {
        m_idle.notify_all();
    }
}

CZelkApiSidePointer& ZelkApiSide() {
    static CZelkApiSidePointer pointer;
    return pointer;
}
