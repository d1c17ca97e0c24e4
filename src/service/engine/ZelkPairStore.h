// The stored pair list of the product engine: it loads PortsList once and keeps what the load
// found, and hands that to every save, so a save writes only what was loaded plus what the user
// changed and never replaces a stored list that the engine does not hold (a damaged value is
// kept aside by the settings before it is replaced, an unreadable one is never replaced).
//
// Writes are changes to the stored list (Commit). Commands that commit at the same time share
// saves: the caller whose change finds no save running writes every change waiting by then in one
// synced write, the others wait for it; each caller returns once a save that holds its change
// has reached the disk. A change is a small edit of the list; changes that run side by side touch
// different numbers (the engine's gate sees to that), so their order does not matter.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "common/QmLogger.h"
#include "src/service/ServiceSettings.h"
#include "src/service/engine/ZelkConnections.h"

class CZelkPairStore {
public:
    using Change = std::function<void(CZelkConnections&)>;

    explicit CZelkPairStore(IQmLogger* logger) : m_pLogger(logger) {}
    CZelkPairStore(const CZelkPairStore&) = delete;
    CZelkPairStore& operator=(const CZelkPairStore&) = delete;

    // Reads PortsList into the map (emptied first) and takes it as the stored list; never raises.
    // A damaged value gives its salvaged records, an absent or unreadable one an empty map. Runs
    // before any commit.
    void Load(ZelkConnectionMap& connections);
    // Applies the change to the stored list and writes it; returns once a save holding the change
    // is on the disk. Throws COkvException* (the Windows error of the failed write, "ZelkEngine",
    // line) when that save failed: the change is then not stored.
    void Commit(const Change& change, std::uint32_t line);
    // Whether a save of the configuration held can lose nothing that is stored: the list was
    // loaded (or found absent or salvaged) or has been written since.
    bool HoldsStoredList();
    PortsListLoad LastLoad();

private:
    // A caller's change, waiting for its save.
    struct Pending {
        const Change* change;
        bool done = false;
        std::uint32_t error = 0;  // of the save that held it; 0 when it was written
    };

    // Applies the batch's changes to the candidate (a copy of the stored list) and writes it; the
    // Windows error, or 0.
    std::uint32_t SaveBatch(const std::vector<Pending*>& batch, CZelkConnections& candidate,
                            PortsListLoad& load);

    IQmLogger* m_pLogger;
    std::mutex m_lock;
    std::condition_variable m_saved;
    std::vector<Pending*> m_waiting;
    bool m_saving = false;
    // Under m_lock; a save works on copies and puts them back.
    PortsListLoad m_load;
    CZelkConnections m_stored;
};
