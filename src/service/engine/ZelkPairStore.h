// The stored pair list of the product engine: it loads PortsList once and keeps what the load
// found, and hands that to every save, so a save writes only what was loaded plus what the user
// changed and never replaces a stored list that the engine does not hold (a damaged value is
// kept aside by the settings before it is replaced, an unreadable one is never replaced).
#pragma once

#include <cstdint>

#include "common/QmLogger.h"
#include "src/service/ServiceSettings.h"

class CZelkPairStore {
public:
    explicit CZelkPairStore(IQmLogger* logger) : m_pLogger(logger) {}

    // Reads PortsList into the map (emptied first); never raises. A damaged value gives its
    // salvaged records, an absent or unreadable one an empty map.
    void Load(ZelkConnectionMap& connections);
    // Writes the configuration; throws COkvException* (the Windows error of the failed write,
    // "ZelkEngine", line) when PortsList was not written.
    void Save(const ZelkConnectionMap& connections, std::uint32_t line);
    // Whether a save of the configuration held can lose nothing that is stored: the list was
    // loaded (or found absent or salvaged) or has been written since.
    bool HoldsStoredList() const { return m_load.HoldsStoredList(); }
    const PortsListLoad& LastLoad() const noexcept { return m_load; }

private:
    IQmLogger* m_pLogger;
    PortsListLoad m_load;
};
