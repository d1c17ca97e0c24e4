#include "src/service/engine/ZelkPairStore.h"

#include "platform/errors.h"
#include "src/service/engine/ZelkConnections.h"

void CZelkPairStore::Load(ZelkConnectionMap& connections) {
    connections.clear();
    CServiceSettings settings(m_pLogger);
    settings.GetConnections(connections, &m_load);
}

void CZelkPairStore::Save(const ZelkConnectionMap& connections, std::uint32_t line) {
    CServiceSettings settings(m_pLogger);
    if (settings.SetConnections(connections, &m_load)) {
        return;
    }
    std::uint32_t error = platform::GetLastError();
    if (error == platform::ERROR_SUCCESS) {
        error = platform::ERROR_WRITE_FAULT;
    }
    RaiseZelkEngineError(error, line);
}
