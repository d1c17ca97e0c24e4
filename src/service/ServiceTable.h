// The service table that a service program hands to the dispatcher: the registered services,
// each with its own copy of its name, ending with an empty entry. A reference count tells how
// many registrations hold it; the last release frees it. One lock guards all of it and is held
// while the dispatcher runs the table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/service/ServiceControl.h"
#include "platform/sync.h"

class CServiceTable {
public:
    static constexpr std::size_t kGrowth = 10;

    CServiceTable() = default;
    CServiceTable(const CServiceTable&) = delete;
    CServiceTable& operator=(const CServiceTable&) = delete;

    // Adds {name, main} and takes one reference.
    void Register(const char* name, platform::service::ServiceMainFunction main);
    // Drops one reference; the last one frees the table and its names.
    void Release();
    // Runs the dispatcher over the table under its lock; false with the last error set when the
    // dispatcher could not run it.
    bool RunDispatcher(const platform::service::DispatcherOptions& options);

    std::size_t Count();
    std::size_t Capacity();

private:
    platform::CriticalSection m_lock;
    std::vector<platform::service::ServiceTableEntry> m_entries;  // ends with {nullptr, nullptr}
    std::vector<std::unique_ptr<std::string>> m_names;
    std::uint32_t m_references = 0;
};
