/*
 * Forwards refresh and port state notices to one replaceable helper, returning false when none is
 * set.
 */
#include "dep/serlib/public_ptr/SerialRefreshHelper.h"

#include <mutex>

bool CSerialRefreshHelperHolder::OnRefreshAll() {
    std::shared_lock guard(m_lock);
    if (m_pHelper == nullptr) {
        return false;
    }
    // Called under the shared lock, so Set waits for running calls; a helper calling Set from here
    // would deadlock.
    m_pHelper->OnRefreshAll();
    return true;
}

bool CSerialRefreshHelperHolder::OnPortStateChanged(std::uint32_t portNumber) {
    std::shared_lock guard(m_lock);
    if (m_pHelper == nullptr) {
        return false;
    }
    m_pHelper->OnPortStateChanged(portNumber);
    return true;
}

void CSerialRefreshHelperHolder::Set(CSerialRefreshHelper* helper) {
    std::unique_lock guard(m_lock);
    m_pHelper = helper;
}

bool CSerialRefreshHelperHolder::IsSet() {
    std::shared_lock guard(m_lock);
    return m_pHelper != nullptr;
}
