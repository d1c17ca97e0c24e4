/*
 * Joins the logger, the service interface and the error codes of the client library in one object.
 * The callback and version methods go through m_service and also leave their outcome as the last
 * API error, while ConvertWin32Error maps system status values to API codes. Port and pair
 * snapshots are stored under running numbers so that callers can step through them by index;
 * m_snapshotMutex guards both.
 */
#include "sdk/DLL/API/ZelkApi.h"

#include "common/QmLoggerFactory.h"
#include "sdk/DLL/API/ApiErrors.h"
#include "sdk/DLL/API/ApiLog.h"
#include "sdk/DLL/API/LibraryState.h"

namespace zelkapi {

namespace protocol = tandemix::protocol;

CZelkApi::CZelkApi() {
    m_logger = CreateEmbeddedLogger(EmbeddedLogger::ClientLibrary);
    if (m_logger) {
        SetProcessLogger(m_logger.get());
        LogStartLine(m_logger.get(), "API", protocol::kProgramVersion);
    }
    try {
        m_service = std::make_unique<CServiceInterface>();
    } catch (...) {
        // When a constructor throws, its destructor does not run but m_logger is still freed, so
        // the process-wide pointer to it has to be cleared here.
        SetProcessLogger(nullptr);
        throw;  // QmZelkApiInit reports it
    }
    ApiLog(IQmLogger::kInfo, "CZelkApi::CZelkApi:  (%u): Service interface started.", 68);
}

CZelkApi::~CZelkApi() {
    // The service interface goes first, while its shutdown can still write to the log. The
    // process-wide pointer is cleared before the logger behind it is freed.
    m_service.reset();
    SetProcessLogger(nullptr);
    m_logger.reset();
}

// Values not listed become the internal service error: 1460, which Transact returns when the
// client goes down, ends up there, while 71 counts as an unavailable service.
std::uint32_t CZelkApi::ConvertWin32Error(std::uint32_t status) {
    switch (status) {
        case platform::ERROR_SUCCESS:
            return qmzelkErrorOk;
        case platform::ERROR_FILE_NOT_FOUND:
        case platform::ERROR_PIPE_NOT_CONNECTED:
        case platform::ERROR_NOT_CONNECTED:
        case platform::ERROR_REQ_NOT_ACCEP:  // turned away for a connection limit
            return qmzelkErrorServiceUnavailable;
        case platform::ERROR_INVALID_PARAMETER:
            return qmzelkErrorInvalidParameter;
        case platform::ERROR_DUP_NAME:
            return qmzelkErrorPortAlreadyExists;
        case platform::ERROR_NO_MORE_ITEMS:
            return qmzelkErrorNoMoreItems;
        case platform::ERROR_NOT_FOUND:
            return qmzelkErrorNoSuchPort;
        default:
            return qmzelkErrorServiceInternalError;
    }
}

std::uint32_t CZelkApi::ApiRegisterEventCallback(QmZelkEventCallback callback,
                                                 std::uint64_t context) {
    ApiLog(IQmLogger::kTrace, "CZelkApi::ApiRegisterEventCallback:  (%u): ...", 137);
    // Preset so that the early return leaves an error behind; the result replaces it below,
    // success included.
    SetLastApiError(qmzelkErrorApiInternalError);
    if (!m_service) {
        return qmzelkErrorApiInternalError;
    }
    const std::uint32_t result = m_service->RegisterEventCallback(callback, context);
    SetLastApiError(result);
    if (result != 0) {
        ApiLog(IQmLogger::kError, "CZelkApi::ApiRegisterEventCallback: (%u) Internal error: %s.",
               142, QmZelkErrorCodeName(result));
    }
    return result;
}

bool CZelkApi::ApiUnregisterEventCallback(std::uint64_t context) {
    ApiLog(IQmLogger::kTrace, "CZelkApi::ApiUnregisterEventCallback:  (%u): ...", 153);
    SetLastApiError(qmzelkErrorApiInternalError);
    // False both without a service interface and for a context it does not find; the last error is
    // then the preset one.
    const bool found = m_service && m_service->UnregisterContext(context);
    if (found) {
        SetLastApiError(qmzelkErrorOk);
    } else {
        ApiLog(IQmLogger::kError, "CZelkApi::ApiUnregisterEventCallback: (%u) Internal error: %s.",
               163, QmZelkErrorCodeName(qmzelkErrorApiInternalError));
    }
    return found;
}

std::uint32_t CZelkApi::VerifyApiVersion() {
    ApiLog(IQmLogger::kTrace, "CZelkApi::VerifyApiVersion: (%u): ...", 175);
    SetLastApiError(qmzelkErrorOk);
    if (m_versionLineWritten == 0) {
        ApiLog(IQmLogger::kTrace, "CZelkApi::VerifyApiVersion: (%u): check version: \"%s\"...", 189,
               protocol::kProgramVersionText);
        m_versionLineWritten = 1;
    }
    std::uint32_t error = qmzelkErrorOk;
    bool incompatible = false;
    // Without a service interface this is an internal error. A version already known is judged
    // without a request; only while it is 0 does InformApiVersion ask, and a failed call is
    // reported as its own error, not as incompatibility.
    if (!m_service) {
        error = qmzelkErrorApiInternalError;
    } else if (m_service->ServiceVersion().Version != 0) {
        incompatible = !m_service->ServiceCompatible();
    } else {
        protocol::QmZelkVersion version = protocol::QmZelkVersion::ThisProgram();
        std::uint32_t compatible = 0;
        const std::uint32_t status = m_service->InformApiVersion(&version, &compatible);
        if (status != platform::ERROR_SUCCESS) {
            error = ConvertWin32Error(status);
        } else {
            incompatible = compatible == 0;
        }
    }
    if (incompatible) {
        error = qmzelkErrorIncompatibleApiVersion;
        ApiLog(IQmLogger::kError,
               "CZelkApi::VerifyApiVersion: (%u): API version: \"%s\" is not compatible with "
               "product Service version.",
               214, protocol::kProgramVersionText);
    }
    if (error != qmzelkErrorOk) {
        ApiLog(IQmLogger::kError, "CZelkApi::VerifyApiVersion: (%u) Internal error: %s.", 221,
               QmZelkErrorCodeName(error));
    }
    SetLastApiError(error);
    return error;
}

void CZelkApi::GoDown() {
    if (m_service) {
        m_service->GoDown();
    }
}

void CZelkApi::SetPhysicalSnapshot(const QmZelkPortRecordMap& physical) {
    // Numbered in the map's own order: if it yields ports 3, 7 and 12, they get indexes 0, 1 and
    // 2. The index is built before the mutex is taken, and the old one is destroyed after its
    // release, so readers wait only for the swap.
    std::map<std::uint32_t, protocol::QmZelkPortRecord> index;
    std::uint32_t next = 0;
    for (const auto& [port, record] : physical) {
        index.emplace(next++, record);
    }
    std::lock_guard lock(m_snapshotMutex);
    m_physicalIndex.swap(index);
}

std::optional<protocol::QmZelkPortRecord> CZelkApi::PhysicalAt(std::uint32_t index) const {
    std::lock_guard lock(m_snapshotMutex);
    auto found = m_physicalIndex.find(index);
    if (found == m_physicalIndex.end()) {
        return std::nullopt;
    }
    // Returned as a copy, which a later snapshot cannot change.
    return found->second;
}

void CZelkApi::SetPairSnapshot(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
    std::map<std::uint32_t, QmZelkPair> index;
    std::uint32_t next = 0;
    // The order of the vector is kept, and a repeated pair gets an index of its own.
    for (const auto& [port1, port2] : pairs) {
        QmZelkPair pair{};
        pair.PortNo1 = port1;
        pair.PortNo2 = port2;
        index.emplace(next++, pair);
    }
    std::lock_guard lock(m_snapshotMutex);
    m_pairIndex.swap(index);
}

std::optional<QmZelkPair> CZelkApi::PairAt(std::uint32_t index) const {
    std::lock_guard lock(m_snapshotMutex);
    // Each call looks in the snapshot of the moment, so an enumeration that runs across a
    // replacement goes on in the new one at its next index.
    auto found = m_pairIndex.find(index);
    if (found == m_pairIndex.end()) {
        return std::nullopt;
    }
    return found->second;
}

}  // namespace zelkapi
