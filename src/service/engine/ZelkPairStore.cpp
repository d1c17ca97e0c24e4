/*
 * Turns concurrent edits of the stored pair list into shared disk writes. Load seeds m_stored and
 * m_load; Commit queues a change, and one waiting caller at a time becomes the writer, running
 * SaveBatch on copies with m_lock released so that others can queue meanwhile. The result goes
 * back under the lock, and each caller raises its own error.
 */
#include "src/service/engine/ZelkPairStore.h"

#include <exception>

#include "platform/errors.h"

void CZelkPairStore::Load(ZelkConnectionMap& connections) {
    connections.clear();
    CServiceSettings settings(m_pLogger);
    std::lock_guard guard(m_lock);
    settings.GetConnections(connections, &m_load);
    m_stored = CZelkConnections(connections);
}

void CZelkPairStore::Commit(const Change& change, std::uint32_t line) {
    Pending mine{&change};
    std::unique_lock guard(m_lock);
    m_waiting.push_back(&mine);
    while (!mine.done) {
        // While A saves, B and C queue and sleep here; when A finishes, whichever wakes first
        // takes both changes as one batch, and the other then finds done set and leaves the loop.
        if (m_saving) {
            m_saved.wait(guard);
            continue;
        }
        // No save runs: this caller writes what waits, its own change among it.
        std::vector<Pending*> batch;
        batch.swap(m_waiting);
        m_saving = true;
        CZelkConnections candidate = m_stored;
        PortsListLoad load = m_load;
        guard.unlock();
        const std::uint32_t error = SaveBatch(batch, candidate, load);
        guard.lock();
        // The load state is kept even after a failed save, but the list is replaced only on
        // success, so a failed batch leaves no trace in m_stored.
        m_load = load;
        if (error == platform::ERROR_SUCCESS) {
            m_stored = std::move(candidate);
        }
        for (Pending* pending : batch) {
            pending->error = error;
            pending->done = true;
        }
        m_saving = false;
        m_saved.notify_all();
    }
    guard.unlock();
    if (mine.error != platform::ERROR_SUCCESS) {
        RaiseZelkEngineError(mine.error, line);
    }
}

std::uint32_t CZelkPairStore::SaveBatch(const std::vector<Pending*>& batch,
                                        CZelkConnections& candidate, PortsListLoad& load) {
    try {
        for (const Pending* pending : batch) {
            (*pending->change)(candidate);
        }
        CServiceSettings settings(m_pLogger);
        if (!settings.SetConnections(candidate.Map(), &load)) {
            // A failed write that left no error code must not pass for success, since 0 means
            // written.
            const std::uint32_t error = platform::GetLastError();
            return error != platform::ERROR_SUCCESS ? error : platform::ERROR_WRITE_FAULT;
        }
        return platform::ERROR_SUCCESS;
    } catch (const std::exception& failure) {
        if (m_pLogger != nullptr) {
            IQmLogger::Log(m_pLogger, IQmLogger::kError,
                           "CZelkPairStore::Commit: PortsList not saved: Descr(\"%s\")",
                           failure.what());
        }
        return platform::ERROR_NOT_ENOUGH_MEMORY;
    }
}

bool CZelkPairStore::HoldsStoredList() {
    std::lock_guard guard(m_lock);
    return m_load.HoldsStoredList();
}

PortsListLoad CZelkPairStore::LastLoad() {
    std::lock_guard guard(m_lock);
    return m_load;
}
