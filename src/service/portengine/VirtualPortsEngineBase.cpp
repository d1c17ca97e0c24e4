/*
 * Plugs virtual ports through the bus driver and keeps the map of those plugged. PlugVirtualPort
 * creates a port object, lists it and has it plugged; PlugPortRequest sends the driver an
 * overlapped request, whose completion reaches HandlePlugResult on a pool thread. That looks the
 * port up by number and either posts the result to it or removes a driver port that nobody wants
 * now. Map and unplugging list share m_portsMutex, which is released before any wait for the
 * driver. An unplug takes the port off the map first and then waits for it to finish.
 */
#include "src/service/portengine/VirtualPortsEngineBase.h"

#include <cstring>
#include <exception>

#include "common/AutoLocker.h"
#include "common/OkvException.h"
#include "dep/serlib/public_ptr/VirtualPortBasePtr.h"
#include "platform/driver/PtySupply.h"
#include "platform/driver/qmzelapi.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "src/service/portengine/ServiceLogger.h"

namespace {

// The status PlugPortRequest reports when something other than a COkvException pointer was thrown
// during the driver call.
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
    // If this throws, the destructor of this class does not run, only those of its members and
    // base. So each failing step in there has to undo what was opened before it.
    Init_EngineBase();
}

void CVirtualPortsEngineBase::Init_EngineBase() {
    LogText(3, "CVirtualPortsEngineBase::Init_EngineBase:  (%u): Begin constructor.", 96u);
    // Comes before the bus I/O is started, because the completion handler locks this mutex.
    m_portsMutex = platform::CreateMutexObject(false);
    if (!m_portsMutex.IsValid()) {
        throw new COkvException(platform::GetLastError(), "VirtualPortsEngineBase", 119, "");
    }
    m_hBus = QmZelInitApi();
    if (m_hBus == nullptr) {
        throw new COkvException(platform::GetLastError(), "VirtualPortsEngineBase", 127, "");
    }
    // The handler is bound to this object by plain pointer, so the bus I/O must be stopped before
    // the object goes. RunInline is not switched on before Start, so completions are handled on
    // pool threads and not on the driver's I/O threads.
    m_pBusIo = std::make_unique<BusIo>(
        m_hBus,
        BusIo::Handler::FromMember(this, &CVirtualPortsEngineBase::ReadBusDriverDataCallback), this,
        m_pLogger, "ZelApi_IO");
    if (!m_pBusIo->Start()) {
        // Without its completion object the bus carries no plug request: the engine is not built.
        auto* error =
            new COkvException(platform::GetLastError(), "VirtualPortsEngineBase", 146, "");
        // The exception was built first, so it carries the error of Start and not one left by the
        // clean-up. The I/O object goes before the API is closed, since it works on the bus
        // handle.
        m_pBusIo.reset();
        QmZelCloseApi();
        m_hBus = nullptr;
        throw error;
    }
    if (!m_pDeviceNotifier) {
        LogText(3,
                "CVirtualPortsEngineBase::Init_EngineBase: System device notifications are not "
                "using.");
    }
    LogText(3, "CVirtualPortsEngineBase::Init_EngineBase:  (%u): End constructor.", 160u);
}

CVirtualPortsEngineBase::~CVirtualPortsEngineBase() {
    LogText(3, "CVirtualPortsEngineBase::~CVirtualPortsEngineBase: (165): Close ZEL api...");
    if (m_pBusIo) {
        // Stop cancels the open plug requests and waits for their completions, whose handler uses
        // the map, the mutex and the driver. It therefore has to come before the API is closed and
        // before the members are destroyed.
        m_pBusIo->Stop();
    }
    QmZelCloseApi();
    m_pDeviceNotifier.reset();
    LogText(3, "CVirtualPortsEngineBase::~CVirtualPortsEngineBase: (179): End destructor.");
}

std::uint32_t CVirtualPortsEngineBase::IsStopping() {
    return m_dwStopping.load();
}

PortPlugData CVirtualPortsEngineBase::ReadPlugData(const BusRequest& request) {
    // The defaults remain when the signal is missing or its buffer is too short. With
    // kNoDriverIndex in them, the completion code will not ask the driver to remove any port.
    PortPlugData data{0, 0, 0, kNoDriverIndex};
    const auto& signal = request.m_signal;
    if (signal && signal->m_buffer.Size >= sizeof(PortPlugData)) {
        // Copied out of the raw buffer, so the caller keeps its values after the request is
        // released.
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
    // The driver index starts as "none" and is overwritten by the driver. The three numbers before
    // it travel with the request, so the completion can tell which port it belongs to.
    const PortPlugData data{sessionId, portNumber, virtualPortNumber, kNoDriverIndex};
    auto signal = std::make_shared<VirtualPortManagerSignal>(ePortManagerIO_PortPlugResult, &data,
                                                             sizeof(data));
    // A buffer of another size means that the data could not be stored. Nothing has been listed or
    // sent yet, so returning is enough.
    if (signal->m_buffer.Size != sizeof(data)) {
        if (status != nullptr) {
            *status = platform::ERROR_NOT_ENOUGH_MEMORY;
        }
        return nullptr;
    }
    auto request = std::make_shared<BusRequest>(signal);
    // The request has to be listed before the driver call, because its completion may arrive on a
    // pool thread before that call returns. When it is refused, the caller gets null with status
    // 0, so the status alone does not show that a request was sent.
    if (!m_pBusIo || !m_pBusIo->AddRequest(request)) {
        if (status != nullptr) {
            *status = 0;
        }
        return nullptr;
    }
    LogText(3,
            "CVirtualPortsEngineBase::PlugPortRequest: (533)Attempting to create port -> call "
            "QmZelPluginPort(pPort: %d -> vPort: %d, [Session: %d], Isolation: <%d>, Overlapped = "
            "0x%s) ...",
            static_cast<int>(portNumber), static_cast<int>(virtualPortNumber),
            static_cast<int>(sessionId), static_cast<int>(isolation),
            platform::PointerText(request.get()).c_str());
    bool sent = false;
    try {
        // The driver fills in the index when the plug completes, possibly long after this method
        // has returned. The pointer therefore goes into the signal's buffer, which the listed
        // request keeps alive, and not into the local data.
        auto* driverIndex =
            reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(signal->m_buffer.Data) +
                                             offsetof(PortPlugData, DriverIndex));
        std::uint32_t pending = 0;
        PlugResultInfo info{};
        LogonSessionList* sessions = nullptr;
        // Cleared so that the status read after the call is not a leftover of earlier work.
        platform::SetLastError(0);
        int result = 0;
        // A usable number without a name plugs by number; any name takes the other branch,
        // whatever the number. So 7 with an empty name uses QmZelPluginPort, and 7 with "COM9"
        // plugs by the name COM9. The values 0 and 0xFFFFFFFF count as no number.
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
            // Caught at the end of this same try block, so the caller sees it as a status and not
            // as an exception, and the listed request is still cancelled.
            throw new COkvException(platform::ERROR_INVALID_PARAMETER, "VirtualPortsEngineBase",
                                    582, "");
        }
        // Read at once, before logging or the cancel below can change the last error.
        statusWord = platform::GetLastError();
        // This driver layer hands out no logon-session list, so there is no session text.
        if (result != 0 && pending != 0) {
            // Only a call that succeeded and is pending has a completion to come. In each other
            // case the request is withdrawn below.
            sent = true;
        } else if (result != 0) {
            // The driver did the work at once instead of overlapped. It counts as not sent, so the
            // caller gets null.
            LogText(0,
                    "CVirtualPortsEngineBase::PlugPortRequest: (671)Unexpected result of port "
                    "(idx:%d) creation: driver performed port creation as a non-overlapping "
                    "operation. pPort: %d -> vPort: %d, Session: %d, GLE=%d Status code of the I/O "
                    "request: %d, NumbeOfBytesTransferred: %d. %s",
                    static_cast<int>(*driverIndex), static_cast<int>(portNumber),
                    static_cast<int>(virtualPortNumber), static_cast<int>(sessionId),
                    static_cast<int>(statusWord), static_cast<int>(request->m_overlapped.Internal),
                    static_cast<int>(request->m_overlapped.InternalHigh), "");
        } else if (statusWord == platform::ERROR_DISK_FULL) {
            // ERROR_DISK_FULL is treated as a refusal for want of a pty. It gets its own log line
            // and is remembered for PlugVirtualPort, which reports the reason to its caller.
            NotePtyRefusal(virtualPortNumber, name);
        } else {
            LogText(0,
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
        // Exceptions are thrown as pointers, so OwnException takes this one over and it is
        // released once the code has been read.
        statusWord = okvlib::OwnException(caught)->Error;
    } catch (...) {
        statusWord = ERROR_EXCEPTION_IN_SERVICE;
    }
    // AddRequest announced an operation to the pool. With none under way, the cancel takes the
    // request off the list and withdraws that announcement. The reset makes the null result that
    // tells the caller no completion will come.
    if (!sent) {
        m_pBusIo->Cancel(request, true);
        request.reset();
    }
    if (status != nullptr) {
        *status = statusWord;
    }
    return request;
}

void CVirtualPortsEngineBase::NotePtyRefusal(std::uint32_t number, const std::string& name) {
    // The refusal names the port as the user knows it: number 12 without a name gives COM12.
    const std::string comName = name.empty() ? platform::Format("COM%u", number) : name;
    LogText(0, "CVirtualPortsEngineBase::PlugPortRequest: (682)%s",
            platform::driver::PtySupply().RefusalText(comName).c_str());
    m_ptyRefusals.fetch_add(1);
    // Plugs on other threads may note or take refusals at the same time, so the set has a lock of
    // its own. A number refused twice before it is taken needs just one entry if the container
    // keeps unique keys.
    std::lock_guard guard(m_ptyRefusedLock);
    m_ptyRefused.insert(number);
}

bool CVirtualPortsEngineBase::TakePtyRefusal(std::uint32_t number) {
    // Reading a refusal also removes it, so it explains one failed plug and is not applied to a
    // later failure of the same number.
    std::lock_guard guard(m_ptyRefusedLock);
    return m_ptyRefused.erase(number) != 0;
}

std::uint32_t CVirtualPortsEngineBase::PlugPortRequestCancel(BusRequestPtr request) {
    // Without bus I/O or a request there is nothing to cancel, and the answer is 0.
    if (!m_pBusIo || !request) {
        return 0;
    }
    LogText(3,
            "CVirtualPortsEngineBase::PlugPortRequestCancel: (467)Cancel plug port request "
            "[Overlapped = 0x%s]...",
            platform::PointerText(request.get()).c_str());
    // The result of Cancel is not passed on: 1 says that the cancel was asked for, not that it
    // took effect. A request the driver had already taken still reaches the completion handler,
    // with its real result or as cancelled.
    m_pBusIo->Cancel(request, true);
    return 1;
}

// Completions.

int CVirtualPortsEngineBase::ReadBusDriverDataCallback(std::uint32_t ioResult,
                                                       BusRequestPtr& request, std::uint64_t,
                                                       BusIo*, void*) {
    // Runs on a pool thread, so nothing may be thrown past it. CallHandler catches COkvException
    // pointers and standard exceptions; the last catch here also stops every other type. The
    // answer is 0 in all cases, since -1 would be kRunOnPool.
    try {
        if (!request) {
            return 0;
        }
        const PortPlugData data = ReadPlugData(*request);
        LogText(3,
                "CVirtualPortsEngineBase::ReadBusDriverDataCallback: (203)[Session: %d] plugged: "
                "pPort: %d -> vPort: %d (index: %d); IoResult: %d...",
                static_cast<int>(data.SessionId), static_cast<int>(data.PortNumber),
                static_cast<int>(data.VirtualPortNumber), static_cast<int>(data.DriverIndex),
                static_cast<int>(ioResult));
        // The value of the signal tells what the operation was. Anything but a plug result is
        // logged and then dropped.
        if (!request->m_signal || request->m_signal->m_eSignal != ePortManagerIO_PortPlugResult) {
            return 0;
        }
        HandlePlugResult(ioResult, data);
    } catch (COkvException* caught) {
        auto error = okvlib::OwnException(caught);
        LogText(0,
                "CVirtualPortsEngineBase::ReadBusDriverDataCallback: Exception: Error(%u), "
                "Module(\"%s\"), Line(%u), Desc(\"%s\")",
                error->Error, error->Module.c_str(), error->Line, error->Desc.c_str());
    } catch (const std::exception& caught) {
        LogText(0, "CVirtualPortsEngineBase::ReadBusDriverDataCallback: Exception: %s",
                caught.what());
    } catch (...) {
        LogText(0, "CVirtualPortsEngineBase::ReadBusDriverDataCallback: Unknown exception.");
    }
    return 0;
}

void CVirtualPortsEngineBase::HandlePlugResult(std::uint32_t ioResult, const PortPlugData& data) {
    const int s = static_cast<int>(data.SessionId);
    const int p = static_cast<int>(data.PortNumber);
    const int v = static_cast<int>(data.VirtualPortNumber);
    const int index = static_cast<int>(data.DriverIndex);
    const int r = static_cast<int>(ioResult);
    // Three ways lead on from here: a listed port on an enabled engine gets the result posted, a
    // port no longer listed has its driver port removed, and a listed port on a disabled engine is
    // unplugged.
    VirtualPortPtr port;
    {
        // The completion is queued while the map still holds the port, so that an unplug,
        // which takes the port off the map first, queues its unplug step behind it.
        okvlib::__auto_locker guard(m_portsMutex);
        guard.lock();
        const auto found = m_pluggedPorts.find(data.VirtualPortNumber);
        if (found != m_pluggedPorts.end()) {
            port = found->second;
        }
        if (port && IsEnabled() != 0) {
            LogText(4,
                    "CVirtualPortsEngineBase::ReadBusDriverDataCallback: (236)[Session: %d] "
                    "plugged: pPort: %d -> vPort: %d (index: %d); IoResult: %d ... call "
                    "AsyncCompletePlug()...",
                    s, p, v, index, r);
            // A failed result is posted as well, so the port itself learns of the failure from
            // ioResult.
            port->PostCompletePlug(data.DriverIndex, ioResult);
            return;
        }
    }
    if (!port) {
        // The lock is released by now, as this may call the driver.
        UnplugUnknownDriverPort(ioResult, data);
        return;
    }
    // Nobody waits for this plug any more: the port goes again.
    port->MarkPlugCompleted();
    LogText(4,
            "CVirtualPortsEngineBase::ReadBusDriverDataCallback: (224)[Session: %d] plugged: "
            "pPort: %d -> vPort: %d (index: %d); IoResult: %d ... cancel plug request...",
            s, p, v, index, r);
    port->CancelPlugRequest();
    LogText(4,
            "CVirtualPortsEngineBase::ReadBusDriverDataCallback: (228)Driver PlugRequest "
            "cancelled.");
    LogText(4,
            "CVirtualPortsEngineBase::ReadBusDriverDataCallback: (231)[Session: %d] plugged: "
            "pPort: %d -> vPort: %d (index: %d); IoResult: %d ... unplug port...",
            s, p, v, index, r);
    try {
        // Throws when the number is no longer on the map. That is caught here, so that the removal
        // of the driver port below still takes place.
        UnplugPortObject(port);
    } catch (COkvException* caught) {
        // An unplug of all ports took it off the map meanwhile.
        auto error = okvlib::OwnException(caught);
        LogText(3,
                "CVirtualPortsEngineBase::ReadBusDriverDataCallback: (233)vPort: %d was "
                "unplugged meanwhile (err: %u).",
                v, error->Error);
    }
    // The port never learnt the index of the driver port its request made: remove that too.
    if (ioResult == 0 && data.DriverIndex != kNoDriverIndex &&
        QmZelUnplugPortEx(data.DriverIndex, m_productCode.c_str(), 0) != 0) {
        // Reached only when the plug had succeeded, a driver index was given and the driver
        // reported the removal as done.
        NoteOwnPortsChanged();
        LogText(2,
                "CVirtualPortsEngineBase::ReadBusDriverDataCallback: (234)[Session: %d] directly "
                "unplugged: pPort: %d -> vPort: %d (index: %d); IoResult: %d ... Ports are "
                "disabled.",
                s, p, v, index, r);
    }
}

// The plugged-port map.

VirtualPortPtr CVirtualPortsEngineBase::FindPort(std::uint32_t portNumber) {
    // The caller gets a shared pointer of its own, so the port object stays alive after the lock
    // is released, even if another thread unplugs it.
    okvlib::__auto_locker guard(m_portsMutex);
    guard.lock();
    const auto found = m_pluggedPorts.find(portNumber);
    return found != m_pluggedPorts.end() ? found->second : nullptr;
}

std::uint32_t CVirtualPortsEngineBase::HasPort(std::uint32_t portNumber) {
    okvlib::CMutexObj mutex(m_portsMutex.Get());
    okvlib::CSyncLocker locker(&mutex);
    locker.Lock(platform::INFINITE);
    // A number counts as used until its unplug has finished. While UnplugVirtualPort waits for
    // port 5, that port is already off the map but still listed as unplugging, so the answer for 5
    // is 1.
    return m_pluggedPorts.count(portNumber) != 0 || m_unpluggingPorts.count(portNumber) != 0 ? 1
                                                                                             : 0;
}

CSerialPortsEngine::NameHolder CVirtualPortsEngineBase::HolderOfName(std::uint32_t portNumber,
                                                                     std::string& target) {
    NameHolder holder = NameHolder::Nobody;
    std::uint32_t error = platform::ERROR_SUCCESS;
    {
        okvlib::__auto_locker guard(m_portsMutex);
        guard.lock();
        // Asked under the ports mutex, so no port enters or leaves the map during the lookup.
        holder = CSerialPortsEngine::HolderOfName(portNumber, target);
        error = platform::GetLastError();
    }
    platform::SetLastError(error);  // why the name is free, past the unlock
    return holder;
}

VirtualPortPtr CVirtualPortsEngineBase::PlugVirtualPort(std::uint32_t portNumber,
                                                        const char* portName, const char* plugText1,
                                                        const char* deviceDescription,
                                                        std::uint32_t overlapped,
                                                        const char* aliasFormat,
                                                        std::uint32_t creatorWord) {
    const bool named = portName != nullptr && *portName != '\0';
    LogText(4, "CVirtualPortsEngineBase::PlugVirtualPort: (286)portNo: %d, portName: %s...",
            static_cast<int>(portNumber), named ? portName : "<empty>");
    // 0 and 0xFFFFFFFF stand for "no number given". Such a call needs a name, and the port's
    // number is then asked from the port object.
    const bool numbered = portNumber != 0 && portNumber != 0xFFFFFFFF;
    if (!numbered && !named) {
        throw new COkvException(platform::ERROR_INVALID_PARAMETER, "VirtualPortsEngineBase", 289,
                                "");
    }
    if (const VirtualPortPtr existing = FindPort(portNumber)) {
        // Only an entry whose virtual port number is at most 0xFFFF refuses the plug. One with a
        // larger number does not, and its place in the map is then taken by the new port.
        if (existing->GetPortInfo(0).VirtualPortNumber <= 0xFFFF) {
            throw new COkvException(platform::ERROR_DUP_NAME, "VirtualPortsEngineBase", 294, "");
        }
    }
    VirtualPortPtr port =
        CreatePortObject(portNumber, portName, plugText1 != nullptr ? plugText1 : "",
                         deviceDescription != nullptr ? deviceDescription : "", m_productCode,
                         overlapped, aliasFormat, creatorWord);
    if (!port) {
        return nullptr;
    }
    port->SetPhysicalSide(0);
    // The port is not on the map yet, so when its queues fail to start, releasing the pointer is
    // enough and no unplug is needed.
    if (port->SetEngine(this) == 0) {
        LogText(0,
                "CVirtualPortsEngineBase::PlugVirtualPort: (330)portNo: %d: the port's queues "
                "did not start.",
                static_cast<int>(portNumber));
        platform::SetLastError(platform::ERROR_OPERATION_ABORTED);
        return nullptr;
    }
    // A port plugged by name alone is listed under the number the port object reports, so that it
    // can be found and unplugged by number like the others.
    const std::uint32_t key = numbered ? portNumber : port->GetPortNumber();
    {
        okvlib::__auto_locker guard(m_portsMutex);
        guard.lock();
        // Has to come before PlugAndWait. The completion looks the port up here, and a port not
        // yet listed would be taken for an unknown one and removed from the driver again.
        m_pluggedPorts[key] = port;
    }
    port->PostAvailable(1);
    // Called without the ports mutex, which the completion handler needs on its pool thread.
    std::uint32_t status = port->PlugAndWait();
    if (status != 0) {
        if (TakePtyRefusal(key)) {
            status = platform::ERROR_DISK_FULL;  // said once, in the refusal's own line
        }
        // The caller gets null, with the reason in the last error.
        port.reset();  // the entry stays until an unplug removes it
    } else if (!port->WaitPlugCompleted(kPlugAnswerWait)) {
        // The caller answers its own client once the port can be opened; a driver that takes
        // longer only delays that, the plug itself goes on.
        LogText(1,
                "CVirtualPortsEngineBase::PlugVirtualPort: (366)portNo: %d: no answer to the plug "
                "yet.",
                static_cast<int>(portNumber));
    }
    // Set last, because the calls above may change the last error. A port returned with 0 was
    // plugged, or its answer is still awaited.
    platform::SetLastError(status);
    return port;
}

void CVirtualPortsEngineBase::UnplugVirtualPort(std::uint32_t portNumber) {
    LogText(3, "CVirtualPortsEngineBase::UnplugVirtualPort: (%u): port: %d", 354u,
            static_cast<int>(portNumber));
    VirtualPortPtr port;
    {
        // Off the map first, under the lock; the unplug itself waits for the driver, so it runs
        // outside it and port lists and other plugs go on meanwhile.
        okvlib::__auto_locker guard(m_portsMutex);
        guard.lock();
        const auto found = m_pluggedPorts.find(portNumber);
        if (found == m_pluggedPorts.end()) {
            throw new COkvException(platform::ERROR_NOT_FOUND, "VirtualPortsEngineBase", 362, "");
        }
        // The pointer is copied before the entry is erased; otherwise the erase could destroy the
        // port that is about to be unplugged.
        port = found->second;
        m_pluggedPorts.erase(found);
        // Done under the same lock as the erase, so HasPort finds the number in one of the two
        // lists at every moment.
        m_unpluggingPorts.insert(portNumber);
    }
    LogText(4,
            "CVirtualPortsEngineBase::UnplugVirtualPort: (381): port: %d. Before "
            "port->AsyncUnplug()",
            static_cast<int>(portNumber));
    Signal::TASK_ERROR error = Signal::eTaskError_Success;
    // Starts the unplug, and the next call waits for it to finish. Callers must not hold the ports
    // mutex here: a plug completion needs it to reach its port or to find that the port is gone.
    port->AsyncUnplug(0, &error);
    port->FinallyUnpluged(0xFFFFFFFF);
    {
        okvlib::__auto_locker guard(m_portsMutex);
        guard.lock();
        // Erases by iterator and so removes a single entry, the counterpart of the one inserted
        // above.
        m_unpluggingPorts.erase(m_unpluggingPorts.find(portNumber));
    }
    // Announced only after the number has left both lists, so whoever asks HasPort in response no
    // longer finds this unplug.
    NoteOwnPortsChanged();
    LogText(4,
            "CVirtualPortsEngineBase::UnplugVirtualPort: (388): port: %d. After AsyncUnplug()... "
            "err: %d",
            static_cast<int>(portNumber), static_cast<int>(error));
}

void CVirtualPortsEngineBase::UnplugPortObject(VirtualPortPtr port) {
    if (port) {
        // Goes by the number in the port's own data, and throws ERROR_NOT_FOUND like the call by
        // number when that is not listed. A null port is ignored.
        UnplugVirtualPort(port->GetPortInfo(0).PortNumber);
    }
}

void CVirtualPortsEngineBase::UnplugAllPorts() {
    {
        okvlib::__auto_locker guard(m_portsMutex);
        guard.lock();
        LogText(3, "CVirtualPortsEngineBase::UnplugAllPorts: ports cnt: %d",
                static_cast<int>(m_pluggedPorts.size()));
    }
    // Takes whichever entry is first on each turn, because the lock is released for the unplug and
    // an iterator could be invalid afterwards. With ports 3 and 5 listed, two turns unplug them
    // and the third finds the map empty and returns. A port plugged meanwhile is unplugged too.
    for (;;) {
        std::uint32_t number = 0;
        {
            okvlib::__auto_locker guard(m_portsMutex);
            guard.lock();
            if (m_pluggedPorts.empty()) {
                return;
            }
            const auto first = m_pluggedPorts.begin();
            number = first->first;
            LogText(3, "CVirtualPortsEngineBase::UnplugAllPorts: unplug port: %d (0x%s)",
                    static_cast<int>(number), platform::PointerText(first->second.get()).c_str());
        }
        // By its key, which is its port number (or, for a port plugged by name, the number
        // it took from the name), so the entry always goes.
        try {
            // The number was read under the lock but is used without it, so the entry may be gone
            // by now; the next turn then simply looks at the map again.
            UnplugVirtualPort(number);
        } catch (COkvException* caught) {
            // Another unplug took it off the map meanwhile.
            const auto owned = okvlib::OwnException(caught);
            LogText(3, "CVirtualPortsEngineBase::UnplugAllPorts: port %d was unplugged meanwhile.",
                    static_cast<int>(number));
        }
    }
}

void CVirtualPortsEngineBase::UnplugUnknownDriverPort(std::uint32_t ioResult,
                                                      const PortPlugData& data) {
    const int s = static_cast<int>(data.SessionId);
    const int p = static_cast<int>(data.PortNumber);
    const int v = static_cast<int>(data.VirtualPortNumber);
    const int index = static_cast<int>(data.DriverIndex);
    const int r = static_cast<int>(ioResult);
    LogText(1,
            "CVirtualPortsEngineBase::ReadBusDriverDataCallback: (243)[Session: %d] plugged NOT "
            "FOUND: pPort: %d -> vPort: %d (index: %d); IoResult: %d ... Port not in plugged map "
            "yet.",
            s, p, v, index, r);
    // Only a plug that succeeded created a driver port; a cancelled or failed one has none.
    if (data.DriverIndex == kNoDriverIndex || ioResult != 0) {
        return;
    }
    // With no port object left to do it, the driver port is removed by the index that came with
    // the completion. Otherwise it would stay in the driver with no entry in the map to unplug it
    // by.
    if (QmZelUnplugPortEx(data.DriverIndex, m_productCode.c_str(), 0) != 0) {
        NoteOwnPortsChanged();
        LogText(2,
                "CVirtualPortsEngineBase::ReadBusDriverDataCallback: (249)[Session: %d] directly "
                "unplugged: pPort: %d -> vPort: %d (index: %d); IoResult: %d ... Port not in "
                "plugged map yet.",
                s, p, v, index, r);
        return;
    }
    // A failed removal is only logged, with the driver's error; it is not tried again here and
    // nothing is thrown to the completion handler.
    LogText(1,
            "CVirtualPortsEngineBase::ReadBusDriverDataCallback: (251)[Session: %d] direct "
            "unplug FAILED (err: %d): pPort: %d -> vPort: %d (index: %d); IoResult: %d ... Port "
            "not in plugged map yet.",
            s, static_cast<int>(platform::GetLastError()), p, v, index, r);
}
