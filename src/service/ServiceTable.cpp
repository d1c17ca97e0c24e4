/*
 * Builds the null-terminated array that the dispatcher is given, and frees it when the last
 * registration is released. Its entries point into separately allocated name copies, so the
 * pointers stay valid when either vector grows.
 */
#include "src/service/ServiceTable.h"

#include <mutex>

#include "platform/errors.h"

void CServiceTable::Register(const char* name, platform::service::ServiceMainFunction main) {
    auto copy = std::make_unique<std::string>(name);
    std::lock_guard lock(m_lock);
    const std::size_t count = m_names.size();
    // Room is needed for the new entry and the terminator: with no names and capacity 0, 2 > 0
    // reserves 10.
    if (count + 2 > m_entries.capacity()) {
        m_entries.reserve(m_entries.capacity() + kGrowth);
    }
    if (m_entries.empty()) {
        m_entries.push_back({nullptr, nullptr});
    }
    // The old terminator becomes the new entry, and a fresh one then closes the table.
    m_entries.back() = {copy->c_str(), main};
    m_entries.push_back({nullptr, nullptr});
    m_names.push_back(std::move(copy));
    ++m_references;
}

void CServiceTable::Release() {
    std::lock_guard lock(m_lock);
    if (m_references == 0) {
        return;
    }
    if (--m_references == 0) {
        std::vector<platform::service::ServiceTableEntry>().swap(m_entries);
        m_names.clear();
    }
}

bool CServiceTable::RunDispatcher(const platform::service::DispatcherOptions& options) {
    std::lock_guard lock(m_lock);
    if (m_entries.empty()) {
        platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    return platform::service::RunServiceDispatcher(m_entries.data(), options);
}

std::size_t CServiceTable::Count() {
    std::lock_guard lock(m_lock);
    return m_names.size();
}

std::size_t CServiceTable::Capacity() {
    std::lock_guard lock(m_lock);
    return m_entries.capacity();
}
