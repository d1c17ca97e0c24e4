#include "src/service/portengine/VirtualPortsEngineBase.h"

#include <cstdarg>
#include <cstring>
#include <exception>

#include "common/OkvException.h"
#include "platform/driver/qmzelapi.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "src/service/portengine/ServiceLogger.h"

namespace {

constexpr std::uint32_t ERROR_EXCEPTION_IN_SERVICE = 1064;

}  // namespace

CVirtualPortsEngineBase::CVirtualPortsEngineBase(const char* serviceName, std::uint32_t version,
                                                 const char* productCode,
                                                 std::shared_ptr<void> deviceNotifier,
                                                 const char* skipPattern,
                                                 std::uint32_t includeDisabled)
    : CSerialPortsEngine(serviceName, version, g_pServiceLogger, skipPattern, includeDisabled),
      m_productCode(productCode != nullptr ? productCode : ""),
      m_pDeviceNotifier(std::move(deviceNotifier)) {
    Init_EngineBase();
}

void CVirtualPortsEngineBase::LogBase(std::uint32_t level, const char* format, ...) {
    if (!m_pLogger || !m_pLogger->IsEnabled(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_pLogger->VLog(level, format, args);
    va_end(args);
}

void CVirtualPortsEngineBase::Init_EngineBase() {
    LogBase(3, "CVirtualPortsEngineBase::Init_EngineBase:  (%u): Begin constructor.", 96u);
    m_portsMutex = platform::CreateMutexObject(false);
    if (!m_portsMutex.IsValid()) {
        throw new COkvException(platform::GetLastError(), "VirtualPortsEngineBase", 119, "");
    }
    m_hBus = QmZelInitApi();
    if (m_hBus == nullptr) {
        throw new COkvException(platform::GetLastError(), "VirtualPortsEngineBase", 127, "");
    }
    m_pBusIo = std::make_unique<BusIo>(
        m_hBus,
        BusIo::Handler::FromMember(this, &CVirtualPortsEngineBase::ReadBusDriverDataCallback), this,
        m_pLogger, "ZelApi_IO");
    if (!m_pBusIo->Start()) {
        // Without its completion object the bus carries no plug request: the engine is not built.
        auto* error =
            new COkvException(platform::GetLastError(), "VirtualPortsEngineBase", 146, "");
        m_pBusIo.reset();
        QmZelCloseApi();
        m_hBus = nullptr;
        throw error;
    }
    if (!m_pDeviceNotifier) {
        LogBase(3,
                "CVirtualPortsEngineBase::Init_EngineBase: System device notifications are not "
                "using.");
    }
    LogBase(3, "CVirtualPortsEngineBase::Init_EngineBase:  (%u): End constructor.", 160u);
}

CVirtualPortsEngineBase::~CVirtualPortsEngineBase() {
    LogBase(3, "CVirtualPortsEngineBase::~CVirtualPortsEngineBase: (165): Close ZEL api...");
    if (m_pBusIo) {
        m_pBusIo->Stop();
    }
    QmZelCloseApi();
    m_pDeviceNotifier.reset();
    LogBase(3, "CVirtualPortsEngineBase::~CVirtualPortsEngineBase: (179): End destructor.");
}

std::uint32_t CVirtualPortsEngineBase::IsStopping() {
    return m_dwStopping.load();
}

PortPlugData CVirtualPortsEngineBase::ReadPlugData(const BusRequest& request) {
    PortPlugData data{0, 0, 0, kNoDriverIndex};
    const auto& signal = request.m_signal;
    if (signal && signal->m_buffer.Size >= sizeof(PortPlugData)) {
        std::memcpy(&data, signal->m_buffer.Data, sizeof(PortPlugData));
    }
    return data;
}

// Plug requests.

CVirtualPortsEngineBase::BusRequestPtr CVirtualPortsEngineBase::PlugPortRequest(
    std::uint32_t sessionId, std::uint32_t portNumber, std::uint32_t virtualPortNumber,
    const std::string& name, const std::string& plugText1, const std::string& deviceDescription,
    std::uint32_t isolation, std::uint32_t* status) {
    std::uint32_t statusWord = 0;
    const PortPlugData data{sessionId, portNumber, virtualPortNumber, kNoDriverIndex};
    auto signal = std::make_shared<VirtualPortManagerSignal>(ePortManagerIO_PortPlugResult, &data,
                                                             sizeof(data));
    if (signal->m_buffer.Size != sizeof(data)) {
        if (status != nullptr) {
            *status = platform::ERROR_NOT_ENOUGH_MEMORY;
        }
        return nullptr;
    }
    auto request = std::make_shared<BusRequest>(signal);
    if (!m_pBusIo || !m_pBusIo->AddRequest(request)) {
        if (status != nullptr) {
            *status = 0;
        }
        return nullptr;
    }
    LogBase(3,
            "CVirtualPortsEngineBase::PlugPortRequest: (533)Attempting to create port -> call "
            "QmZelPluginPort(pPort: %d -> vPort: %d, [Session: %d], Isolation: <%d>, Overlapped = "
            "0x%s) ...",
            static_cast<int>(portNumber), static_cast<int>(virtualPortNumber),
            static_cast<int>(sessionId), static_cast<int>(isolation),
            platform::PointerText(request.get()).c_str());
    bool sent = false;
    try {
        auto* driverIndex =
            reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(signal->m_buffer.Data) +
                                             offsetof(PortPlugData, DriverIndex));
        std::uint32_t pending = 0;
        PlugResultInfo info{};
        LogonSessionList* sessions = nullptr;
        platform::SetLastError(0);
        int result = 0;
        if (virtualPortNumber != 0 && virtualPortNumber != 0xFFFFFFFF && name.empty()) {
            result = QmZelPluginPort(virtualPortNumber, deviceDescription.c_str(),
                                     plugText1.c_str(), nullptr, nullptr, nullptr, sessionId,
                                     isolation, driverIndex, sizeof(std::uint32_t), &pending,
                                     &request->m_overlapped, nullptr, &info, &sessions, 0);
        } else if (!name.empty()) {
            result = QmZelPluginPortEx(name.c_str(), deviceDescription.c_str(), plugText1.c_str(),
                                       nullptr, nullptr, nullptr, sessionId, isolation, driverIndex,
                                       sizeof(std::uint32_t), &pending, &request->m_overlapped,
                                       nullptr, &info, &sessions, 0);
        } else {
            throw new COkvException(platform::ERROR_INVALID_PARAMETER, "VirtualPortsEngineBase",
                                    582, "");
        }
        statusWord = platform::GetLastError();
        // This driver layer hands out no logon-session list, so there is no session text.
        if (result != 0 && pending != 0) {
            sent = true;
        } else if (result != 0) {
            LogBase(0,
                    "CVirtualPortsEngineBase::PlugPortRequest: (671)Unexpected result of port "
                    "(idx:%d) creation: driver performed port creation as a non-overlapping "
                    "operation. pPort: %d -> vPort: %d, Session: %d, GLE=%d Status code of the I/O "
                    "request: %d, NumbeOfBytesTransferred: %d. %s",
                    static_cast<int>(*driverIndex), static_cast<int>(portNumber),
                    static_cast<int>(virtualPortNumber), static_cast<int>(sessionId),
                    static_cast<int>(statusWord), static_cast<int>(request->m_overlapped.Internal),
                    static_cast<int>(request->m_overlapped.InternalHigh), "");
        } else {
            LogBase(0,
                    "CVirtualPortsEngineBase::PlugPortRequest: (682)QmZelPluginPort() failed. "
                    "GLE=%d. pPort: %d -> vPort: %d, [Session: %d], idx: %d, Status code of the "
                    "I/O request: %d, NumbeOfBytesTransferred: %d. %s",
                    static_cast<int>(statusWord), static_cast<int>(portNumber),
                    static_cast<int>(virtualPortNumber), static_cast<int>(sessionId),
                    static_cast<int>(*driverIndex),
                    static_cast<int>(request->m_overlapped.Internal),
                    static_cast<int>(request->m_overlapped.InternalHigh), "");
        }
    } catch (COkvException* caught) {
        statusWord = okvlib::OwnException(caught)->Error;
    } catch (...) {
        statusWord = ERROR_EXCEPTION_IN_SERVICE;
    }
    if (!sent) {
        m_pBusIo->Cancel(request, true);
        request.reset();
    }
    if (status != nullptr) {
        *status = statusWord;
    }
    return request;
}

std::uint32_t CVirtualPortsEngineBase::PlugPortRequestCancel(BusRequestPtr request) {
    if (!m_pBusIo || !request) {
        return 0;
    }
    LogBase(3,
            "CVirtualPortsEngineBase::PlugPortRequestCancel: (467)Cancel plug port request "
            "[Overlapped = 0x%s]...",
            platform::PointerText(request.get()).c_str());
    m_pBusIo->Cancel(request, true);
    return 1;
}

// Completions.

int CVirtualPortsEngineBase::ReadBusDriverDataCallback(std::uint32_t ioResult,
                                                       BusRequestPtr& request, std::uint64_t,
                                                       BusIo*, void*) {
    try {
        if (!request) {
            return 0;
        }
        const PortPlugData data = ReadPlugData(*request);
        LogBase(3,
                "CVirtualPortsEngineBase::ReadBusDriverDataCallback: (203)[Session: %d] plugged: "
                "pPort: %d -> vPort: %d (index: %d); IoResult: %d...",
                static_cast<int>(data.SessionId), static_cast<int>(data.PortNumber),
                static_cast<int>(data.VirtualPortNumber), static_cast<int>(data.DriverIndex),
                static_cast<int>(ioResult));
        if (!request->m_signal || request->m_signal->m_eSignal != ePortManagerIO_PortPlugResult) {
            return 0;
        }
        HandlePlugResult(ioResult, data);
    } catch (COkvException* caught) {
        auto error = okvlib::OwnException(caught);
        LogBase(0,
                "CVirtualPortsEngineBase::ReadBusDriverDataCallback: Exception: Error(%u), "
                "Module(\"%s\"), Line(%u), Desc(\"%s\")",
                error->Error, error->Module.c_str(), error->Line, error->Desc.c_str());
    } catch (const std::exception& caught) {
        LogBase(0, "CVirtualPortsEngineBase::ReadBusDriverDataCallback: Exception: %s",
                caught.what());
    } catch (...) {
        LogBase(0, "CVirtualPortsEngineBase::ReadBusDriverDataCallback: Unknown exception.");
    }
    return 0;
}

void CVirtualPortsEngineBase::HandlePlugResult(std::uint32_t ioResult, const PortPlugData& data) {
    UnplugUnknownDriverPort(ioResult, data);
}

void CVirtualPortsEngineBase::UnplugUnknownDriverPort(std::uint32_t ioResult,
                                                      const PortPlugData& data) {
    const int s = static_cast<int>(data.SessionId);
    const int p = static_cast<int>(data.PortNumber);
    const int v = static_cast<int>(data.VirtualPortNumber);
    const int index = static_cast<int>(data.DriverIndex);
    const int r = static_cast<int>(ioResult);
    LogBase(1,
            "CVirtualPortsEngineBase::ReadBusDriverDataCallback: (243)[Session: %d] plugged NOT "
            "FOUND: pPort: %d -> vPort: %d (index: %d); IoResult: %d ... Port not in plugged map "
            "yet.",
            s, p, v, index, r);
    // Only a plug that succeeded created a driver port; a cancelled or failed one has none.
    if (data.DriverIndex == kNoDriverIndex || ioResult != 0) {
        return;
    }
    if (QmZelUnplugPortEx(data.DriverIndex, m_productCode.c_str(), 0) != 0) {
        LogBase(2,
                "CVirtualPortsEngineBase::ReadBusDriverDataCallback: (249)[Session: %d] directly "
                "unplugged: pPort: %d -> vPort: %d (index: %d); IoResult: %d ... Port not in "
                "plugged map yet.",
                s, p, v, index, r);
        return;
    }
    LogBase(1,
            "CVirtualPortsEngineBase::ReadBusDriverDataCallback: (251)[Session: %d] direct "
            "unplug FAILED (err: %d): pPort: %d -> vPort: %d (index: %d); IoResult: %d ... Port "
            "not in plugged map yet.",
            s, static_cast<int>(platform::GetLastError()), p, v, index, r);
}
