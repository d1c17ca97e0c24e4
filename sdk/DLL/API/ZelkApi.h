// The library state: one per process while the library is initialised. It owns the process
// logger, the service interface and the two index snapshots of the enumeration exports.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/QmLoggerCore.h"
#include "sdk/DLL/API/PortRecordMap.h"
#include "sdk/DLL/API/ServiceInterface.h"
#include "sdk/DLL/API/qmzelkapi.h"

namespace zelkapi {

class CZelkApi {
public:
    // Builds the logger (none when it cannot be made) and the service interface, which makes
    // the first connection attempt. Raises COkvException when the service interface fails.
    CZelkApi();
    virtual ~CZelkApi();
    CZelkApi(const CZelkApi&) = delete;
    CZelkApi& operator=(const CZelkApi&) = delete;

    // The API error code of a Windows status.
    static std::uint32_t ConvertWin32Error(std::uint32_t status);

    CServiceInterface* Service() const noexcept { return m_service.get(); }

    // The callback's registration for QmZelkApiInit; the result is also the last error.
    std::uint32_t ApiRegisterEventCallback(QmZelkEventCallback callback, std::uint64_t context);
    // For QmZelkApiUninit: true when the context was registered.
    bool ApiUnregisterEventCallback(std::uint64_t context);
    // Checks the library's version against the service's; the result is also the last error.
    std::uint32_t VerifyApiVersion();

    // Makes waiting and later requests give up at once; the state is about to go.
    void GoDown();

    // The index snapshots, each replaced whole by an enumeration and read by index; guarded, so
    // that one thread may enumerate while another reads.
    void SetPhysicalSnapshot(const QmZelkPortRecordMap& physical);
    std::optional<tandemix::protocol::QmZelkPortRecord> PhysicalAt(std::uint32_t index) const;
    void SetPairSnapshot(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs);
    std::optional<QmZelkPair> PairAt(std::uint32_t index) const;

private:
    mutable std::mutex m_snapshotMutex;
    std::map<std::uint32_t, tandemix::protocol::QmZelkPortRecord> m_physicalIndex;
    std::map<std::uint32_t, QmZelkPair> m_pairIndex;
    std::unique_ptr<CQmLogger> m_logger;
    std::unique_ptr<CServiceInterface> m_service;
    std::uint32_t m_versionLineWritten = 0;
};

}  // namespace zelkapi
