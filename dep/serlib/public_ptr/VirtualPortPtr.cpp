/*
 * Runs one virtual COM port from the claiming of its name to the unplug that releases it. The
 * constructor takes over the name and may add an alias; SetEngine later supplies the engine that
 * carries plug requests. An application's open goes to the attached peer first, and the peer's
 * result decides the answer given to the driver. A close informs the peer at once and posts its
 * confirmation. While plugged, the port holds a reference to itself, which FinallyUnpluged gives
 * up. The names are given back after I/O has stopped.
 */
#include "dep/serlib/public_ptr/VirtualPortPtr.h"

#include <cstring>

#include "common/OkvException.h"
#include "common/SyncObj.h"
#include "platform/driver/DosNames.h"
#include "platform/driver/qmzelapi.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "src/service/portengine/DisplacedComName.h"
#include "src/service/portengine/SerialAlias.h"

namespace {

#define AT(method, line) "CVirtualPort::" method ": (" #line ")"

// Marks an absent value: no session, no driver index, no opener. ConfirmOpen also stores it as the
// nonzero state of the first-data flag.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::size_t kMaxNameLength = 259;

}  // namespace

// Expands the format by hand and accepts only %d or %u once, plus %% for a percent sign. With port
// 12, "COM%d" gives "COM12" and "P%%%u" gives "P%12". Anything else, such as "%5d" or a second
// number, gives an empty string, which TakeOverComName turns into an invalid-parameter error.
std::string FormatAliasName(const std::string& format, std::uint32_t portNumber) {
    std::string name;
    bool numbered = false;
    for (std::size_t at = 0; at < format.size(); ++at) {
        if (format[at] != '%') {
            name += format[at];
            continue;
        }
        // A percent sign at the very end has no conversion character; the zero used instead
        // matches no case below and rejects the format.
        const char conversion = at + 1 < format.size() ? format[at + 1] : '\0';
        // Steps onto the conversion character, so the loop's own increment moves past the pair and
        // the second sign of "%%" does not start a new conversion.
        ++at;
        if (conversion == '%') {
            name += '%';
        } else if ((conversion == 'd' || conversion == 'u') && !numbered) {
            name += std::to_string(portNumber);
            numbered = true;
        } else {
            return {};  // nothing but the one number goes into a name
        }
    }
    // A longer name is cut without an error.
    return name.substr(0, kMaxNameLength);
}

// Claims the names, then starts the port unless noStart is set. When a constructor throws, its
// class's destructor does not run, so the catch block has to undo the names itself.
CVirtualPort::CVirtualPort(QmLoggerPtr logger, std::uint32_t portNumber, const char* portName,
                           const char* plugText1, const char* plugText2, const char* unplugText,
                           std::uint32_t overlapped, const char* aliasNameFormat, std::uintptr_t,
                           std::uintptr_t, std::uintptr_t, std::uint32_t sessionId,
                           std::uint32_t noStart, std::uint32_t)
    : CVirtualPortBase(std::move(logger), sessionId, nullptr, portNumber, portName, nullptr,
                       nullptr, nullptr, plugText1, plugText2, unplugText) {
    const std::string name = GetPortName();
    try {
        TakeOverComName(overlapped, aliasNameFormat);
        // Nothing is plugged at this point: the call checks that the port has no driver index yet
        // and stores an empty unplug callback.
        if (PlugDeviceByPortNumber(0, 0, 0, nullptr, nullptr) == 0) {
            throw new COkvException(platform::ERROR_CAN_NOT_COMPLETE, "VirtualPort", 147,
                                    "Driver can't create.");
        }
        Log(3, AT("CVirtualPort", 150),
            sessionId != kNone ? "Try to create isolated port: %d (%s) for [Session: %d]..."
                               : "Try to create not isolated port: %d (%s) for [Session: %d]...",
            static_cast<int>(GetPortNumber()), name.c_str(), static_cast<int>(sessionId));
        if (noStart == 0) {
            Start();
        }
    } catch (COkvException* caught) {
        // Exceptions travel as heap pointers here. The owner frees the caught one at the end of
        // the block, which is why a fresh copy is thrown below.
        auto error = okvlib::OwnException(caught);
        Log(0, AT("CVirtualPort", 160),
            "Try to create port: %d (%s) ... EXCEPTION (err:%d, module: %s (%d), descr: %s)",
            static_cast<int>(GetPortNumber()), name.c_str(), static_cast<int>(error->Error),
            error->Module.c_str(), static_cast<int>(error->Line), error->Desc.c_str());
        // The alias goes first: its removal clears what the existing name holds unless that is
        // the device again, so the name given back afterwards stays.
        m_alias.reset();
        GiveBackComName();
        throw new COkvException(*error);
    }
}

// Does up to two independent things for an overlapped port: creates an alias when a format is
// given, and displaces an existing COM name when the port belongs to no session. Both results are
// kept in members, so the constructor's catch block and the destructor can undo them.
void CVirtualPort::TakeOverComName(std::uint32_t overlapped, const char* aliasNameFormat) {
    const std::string name = GetPortName();
    const std::uint32_t sessionId = GetSessionId();
    if (overlapped == 0) {
        Log(4, AT("CVirtualPort", 120),
            ": do not create CSerialAlias object for non-overlapped port: %d (%s) for [Session: "
            "%d].",
            static_cast<int>(GetPortNumber()), name.c_str(), static_cast<int>(sessionId));
        return;
    }
    // A null format counts as empty: no alias is made, but the name below can still be taken over.
    const std::string format = aliasNameFormat != nullptr ? aliasNameFormat : "";
    if (!format.empty()) {
        const std::string aliasName = FormatAliasName(format, GetPortNumber());
        if (aliasName.empty()) {
            // Thrown before the alias or the saved name exists, so there is nothing to undo yet.
            throw new COkvException(platform::ERROR_INVALID_PARAMETER, "VirtualPort", 105,
                                    "alias-name format: " + format);
        }
        Log(4, AT("CVirtualPort", 108),
            ": create CSerialAlias(%s) object for port: %d (%s) for [Session: %d]...",
            aliasName.c_str(), static_cast<int>(GetPortNumber()), name.c_str(),
            static_cast<int>(sessionId));
        m_alias = std::make_unique<CSerialAlias>(GetPortNumber(), name.c_str(), aliasName, 0);
    }
    // A port isolated to one session leaves the existing name as it is; only a port without a
    // session displaces it.
    if (sessionId == kNone) {
        // Taken only from a device that is really there (checked by stat, never by opening it),
        // journaled before the name changes.
        m_savedDosName = std::make_unique<CDisplacedComName>(name);
        m_savedFlag = m_savedDosName->Taken() ? 1 : 0;
        // A journal failure is logged but does not stop the port. The saved target is still held
        // in memory, so a normal teardown can restore the name.
        if (m_savedDosName->Taken() && m_savedDosName->JournalError() != platform::ERROR_SUCCESS) {
            Log(IQmLogger::kError, AT("CVirtualPort", 125),
                ": the journal of displaced names could not record \"%s\" -> \"%s\" (error %u): "
                "should the service crash while port %d holds the name, the next start cannot give "
                "it back.",
                name.c_str(), m_savedDosName->SavedTarget().c_str(), m_savedDosName->JournalError(),
                static_cast<int>(GetPortNumber()));
        }
    }
}

// Can be called repeatedly: the saved name is dropped at the end, and later calls return at once.
void CVirtualPort::GiveBackComName() {
    if (!m_savedDosName) {
        return;
    }
    // Both strings are copied before Restore, so the log lines below do not depend on what it
    // leaves in the object.
    const std::string name = m_savedDosName->ComName();
    const std::string target = m_savedDosName->SavedTarget();
    const ENameRestore result = m_savedDosName->Restore();
    if (result == ENameRestore::eRestored) {
        Log(3, AT("~CVirtualPort", 240), "SymLink \"%s\" for device \"%s\" was restored.",
            name.c_str(), target.c_str());
    } else if (result != ENameRestore::eNothingTaken) {
        Log(1, AT("~CVirtualPort", 243), "SymLink \"%s\" for device \"%s\" not restored: %s.",
            name.c_str(), target.c_str(), NameRestoreText(result));
    }
    m_savedDosName.reset();
}

// Signals, I/O and the data path stop first, while the members they may use still exist. Then a
// plug request still in flight is cancelled, and only after that are the names released.
CVirtualPort::~CVirtualPort() {
    Log(4, AT("~CVirtualPort", 200), "Start...");
    StopSignalHandler(false);
    platform::YieldProcessor();
    // A port that goes without its unplug still must not leave I/O running into it.
    StopIo();
    StopDataPath();
    if (CancelPlugRequest()) {
        Log(3, AT("~CVirtualPort", 210), "Driver PlugRequest cancelled for Vport: %d [%s]...",
            static_cast<int>(GetPortNumber()), GetPortName().c_str());
    }
    // The alias goes before the saved name here too, for the reason given in the constructor.
    m_alias.reset();
    // The driver layer removes its own link before an unplug returns, so the name is free now
    // unless somebody else defined it: then it is left as it is.
    GiveBackComName();
    Log(3, AT("~CVirtualPort", 250), "End of destructor.");
}

std::string CVirtualPort::GetDescription() {
    const PortInfo info = GetPortInfo(0);
    const std::string object = platform::PointerText(this);
    // Until the driver has created the port, the virtual number and driver index mean nothing, so
    // only the port number is shown.
    if ((StateMask() & eVirtualPortStateMask_VirtCreated) == 0) {
        return platform::Format("[object: 0x%s][Port: %d]", object.c_str(),
                                static_cast<int>(info.PortNumber));
    }
    // Numbers from 0x10000 up are printed in hex, so 65536 appears as 0x00010000 and 12 as 12. The
    // absent value is kept out of the hex form and prints as -1.
    const bool extended = info.PortNumber >= 0x10000 && info.PortNumber != kNone;
    std::string text =
        platform::Format(extended ? "[object: 0x%s][Port: 0x%08x][Virt: %d][Index: %d]"
                                  : "[object: 0x%s][Port: %d][Virt: %d][Index: %d]",
                         object.c_str(), info.PortNumber, static_cast<int>(info.VirtualPortNumber),
                         static_cast<int>(info.DriverIndex));
    if (info.SessionId != kNone) {
        text += platform::Format("[Session: %d]", static_cast<int>(info.SessionId));
    }
    return text;
}

// ---- the ring ----------------------------------------------------------------------------------

void CVirtualPort::RefreshState(std::uint32_t) {}

// A peer that opens has already called OnPeerOpened, so this later notice needs no action.
void CVirtualPort::NotifyOpened(SerialObjectPtr) {}

// Data gathered before the close is flushed first, so it reaches the driver ahead of the modem
// status dropping to 0. ConfirmClose calls this as well, passing the port itself.
void CVirtualPort::OnPeerClosed(SerialObjectPtr from) {
    FlushGatheredWrites();
    QmZelModemStatus(PortHandle(), 0);
    CSerialPort_Ptr::OnPeerClosed(std::move(from));
}

std::uint32_t CVirtualPort::OnSerialData(SerialObjectPtr from, const std::uint8_t* data,
                                         std::uint32_t length) {
    // The extra reference keeps the port alive during the write. It is given up through
    // ReleaseOwnReference because, if it is the last one, the port must not be destroyed on its
    // own call stack.
    SerialObjectPtr self = shared_from_this();
    const std::uint32_t result = WriteSerialDataFrom(from, data, length);
    ReleaseOwnReference(self);
    return result;
}

// Reports success without calling the driver, unlike the base class version, which sends a line
// status.
std::uint32_t CVirtualPort::SetBreak(SerialObjectPtr, std::uint32_t) {
    return 1;
}

// The driver is asked first, and the base class records the setting only if it accepts. After a
// refusal the recorded values stay as they were; the line and flow control setters below keep the
// same rule.
void CVirtualPort::SetFixedBaudRate(std::uint32_t enabled, std::uint32_t rate) {
    if (QmZelFixedBaudRate(PortHandle(), enabled, rate) != 0) {
        CSerialPort_Ptr::SetFixedBaudRate(enabled, rate);
    }
}

void CVirtualPort::SetFixedLineControl(std::uint32_t enabled, std::uint32_t dataBits,
                                       std::uint32_t parity, std::uint32_t stopBits) {
    if (QmZelFixedLineControl(PortHandle(), enabled, dataBits, parity, stopBits) != 0) {
        CSerialPort_Ptr::SetFixedLineControl(enabled, dataBits, parity, stopBits);
    }
}

void CVirtualPort::SetFixedFlowControl(std::uint32_t enabled, std::uint32_t mode) {
    if (QmZelFixedFlowControl(PortHandle(), enabled, mode) != 0) {
        CSerialPort_Ptr::SetFixedFlowControl(enabled, mode);
    }
}

std::uint32_t CVirtualPort::SetRealSpeed(std::uint32_t realSpeed) {
    if (ApplyRealSpeed(realSpeed) == 0) {
        return 0;
    }
    CSerialPort_Ptr::SetRealSpeed(realSpeed);
    return 1;
}

// Accepts the call but discards the value.
std::uint32_t CVirtualPort::SetPhysicalSide(std::uint32_t) {
    return 1;
}

// ---- plugging ----------------------------------------------------------------------------------

std::uint32_t CVirtualPort::SetEngine(IVirtualPortEngine* engine) {
    // Stored before the start, because a plug request made without an engine fails in RequestPlug.
    m_engine = engine;
    return StartVPBase();
}

std::uint32_t CVirtualPort::GetSessionId() {
    return GetPortInfo(0).SessionId;
}

// Copies as many bytes as the member holds, so the caller must supply at least that many. A null
// pointer keeps the earlier context.
void CVirtualPort::SetCreatorContext(const std::uint8_t* context) {
    if (context != nullptr) {
        std::memcpy(m_creatorContext.data(), context, m_creatorContext.size());
    }
}

// Prepares the port for plugging and returns 1, or returns 0 without changing anything if it
// already has a driver index. The plug request itself is sent through RequestPlug.
std::uint32_t CVirtualPort::PlugDeviceByPortNumber(std::uintptr_t, std::uintptr_t, std::uintptr_t,
                                                   UnplugCallback callback,
                                                   const std::uint8_t* context) {
    const PortInfo info = GetPortInfo(0);
    if (info.DriverIndex != kNone) {
        Log(0, AT("PlugDeviceByPortNumber", 300),
            ": Attempting to create port: <%s>, but current port idx = %u.", GetPortName().c_str(),
            info.DriverIndex);
        return 0;
    }
    // The context is stored before the callback, so FinallyUnpluged, which loads the callback
    // first, finds the matching context in place.
    SetCreatorContext(context);
    m_unplugCallback = callback;
    return 1;
}

std::uint32_t CVirtualPort::SetTimeoutsMultiplier(std::uint32_t multiplier) {
    return static_cast<std::uint32_t>(QmZelTimeoutsMul(PortHandle(), multiplier));
}

bool CVirtualPort::PlugPortRequestCancel(PlugRequestPtr request) {
    // Loaded once, so the null check and the call use the same pointer.
    IVirtualPortEngine* engine = m_engine.load();
    if (engine == nullptr || !request) {
        return false;
    }
    Log(3, AT("PlugPortRequestCancel", 320), "Vport: %d [%s])... cancel Plug Request...",
        static_cast<int>(GetPortNumber()), GetPortName().c_str());
    return engine->PlugPortRequestCancel(std::move(request)) != 0;
}

void CVirtualPort::OnStartPlug() {
    Connect();
}

void CVirtualPort::Connect() {
    if (!CanConnect()) {
        return;
    }
    // A port with neither bit set gets Connecting here and Connected in the next step. One that is
    // already Connected and not Connecting passes through both tests unchanged.
    if ((StateMask() & eVirtualPortStateMask_Connected) == 0) {
        SetPortState(eVirtualPortStateMask_Connecting, true);
    }
    if ((StateMask() & eVirtualPortStateMask_Connecting) != 0) {
        SetPortState(eVirtualPortStateMask_Connected, true);
    }
}

void CVirtualPort::RequestPlug(PlugRequestPtr& request, std::uint32_t sessionId,
                               std::uint32_t portNumber, std::uint32_t virtualPortNumber,
                               const std::string& name, const std::string& plugText1,
                               const std::string& plugText2, std::uint32_t physicalPortNumber,
                               std::uint32_t* error) {
    // This value reaches the caller only when no engine is set; otherwise the engine gets the
    // variable to report its own status.
    std::uint32_t status = 1631;  // ERROR_CREATE_FAILED: no engine to send it
    // Cleared first, so the caller never mistakes a request from an earlier attempt for a new one.
    request.reset();
    if (IVirtualPortEngine* engine = m_engine.load()) {
        request = engine->PlugPortRequest(sessionId, portNumber, virtualPortNumber, name, plugText1,
                                          plugText2, physicalPortNumber, &status);
    }
    if (error != nullptr) {
        *error = status;
    }
}

// Blocks until the posted plug task ends and turns its result into a Windows error code. A name
// already in use keeps its own code; other failures all become ERROR_OPERATION_ABORTED.
std::uint32_t CVirtualPort::PlugAndWait() {
    switch (PostStartPlugAndWait(0)) {
        case Signal::eTaskError_Success:
            return 0;
        case Signal::eTaskError_ObjectAlreadyExists:
            return platform::ERROR_DUP_NAME;
        default:
            return platform::ERROR_OPERATION_ABORTED;
    }
}

std::uint32_t CVirtualPort::CompletePlug(std::uint32_t driverIndex, std::uint32_t plugError) {
    Log(4, AT("CompletePlug", 400), "port: %s", GetPortName().c_str());
    // The port keeps a reference to itself, so it outlives its creator's references while plugged;
    // FinallyUnpluged takes the reference back. It is in place before the base class continues the
    // plug.
    auto self = std::dynamic_pointer_cast<CVirtualPort>(shared_from_this());
    {
        std::lock_guard guard(m_selfLock);
        m_self = std::move(self);
    }
    return CVirtualPortBase::CompletePlug(driverIndex, plugError);
}

void CVirtualPort::FinallyUnpluged(std::uint32_t driverIndex) {
    const PortInfo info = GetPortInfo(0);
    const UnplugCallback callback = m_unplugCallback.load();
    // The creator hears of the unplug only if the port had a driver index and a callback was
    // registered.
    if (driverIndex != kNone && callback != nullptr) {
        Log(3, AT("FinallyUnpluged", 420), "EVT: port: %d unplugged... Notify creator...",
            static_cast<int>(info.PortNumber));
        callback(GetCreatorContext(), driverIndex, info.PortNumber, info.SessionId);
    }
    Log(4, AT("FinallyUnpluged", 425), "port: %s (call self-destructor...)", GetPortName().c_str());
    SerialObjectPtr self;
    {
        std::lock_guard guard(m_selfLock);
        // Moving the reference out empties the member, so a second call finds nothing to release,
        // and the release itself happens after the lock is gone.
        self = std::move(m_self);
    }
    // Called on the port's own event queue by its unplug: when this was the last reference the
    // port is destroyed elsewhere.
    ReleaseOwnReference(self);
}

bool CVirtualPort::NotifyPortStatusChange() {
    Log(4, AT("NotifyPortStatusChange", 440), "...");
    const bool sent = CVirtualPortBase::NotifyPortStatusChange();
    // Taken from the port information after the base class has done its part; OnClosePort clears
    // the flag earlier, as soon as a close begins.
    m_portOpened = GetPortInfo(0).Status == eQmWrtRdpVStatusPortOpened ? 1 : 0;
    return sent;
}

// ---- opening and closing -----------------------------------------------------------------------

bool CVirtualPort::SendOpenQuery(std::uint32_t processId) {
    // Carries an application's open through four steps: ask the peer, record the opener, answer
    // the driver, notify the peer. True is returned only when the peer agreed and the driver took
    // the answer.
    const std::string name = GetPortName();
    Log(2, AT("SendOpenQuery", 500), "Open port (%s) by App with PID = %u.", name.c_str(),
        processId);
    const std::uint32_t status = OnOpenPort();
    Log(4, AT("SendOpenQuery", 503),
        "Open port (%s) by App with PID = %u. Set open status: %d... (non-assync)", name.c_str(),
        processId, static_cast<int>(status));
    const bool opened = status == 0;
    // The opener is known before the port shows as opened, so nobody who sees it opened reads
    // "no opener"; an open that does not happen puts the previous one back.
    std::uint32_t previous = kNone;
    if (opened) {
        previous = m_openerProcessId.exchange(processId);
    }
    // Called even when the peer refused, because the driver still needs an answer to its query, in
    // that case the error.
    const std::uint32_t result = ConfirmOpen(opened ? 1 : 0, status);
    Log(4, AT("SendOpenQuery", 508),
        "Open port (%s) by App with PID = %u. Opened: %d. Set open status: %d... (non-assync) "
        "... end (err = %s).",
        name.c_str(), processId, opened ? 1 : 0, static_cast<int>(status),
        Signal::TaskErrorName(static_cast<std::int32_t>(result)));
    if (!opened) {
        return false;
    }
    if (result != 0) {
        std::uint32_t ours = processId;
        // The previous opener returns only if ours is still recorded. If process 4120 fails here
        // after 5000 has been stored, 5000 stays. If ConfirmOpen ran HandleClose, the opener is
        // already cleared and stays cleared.
        m_openerProcessId.compare_exchange_strong(ours, previous);
        return false;
    }
    // Read again because the peer may have been detached since OnOpenPort; the open still counts
    // as successful then, only without the notice.
    SerialObjectPtr next = GetNext();
    if (next) {
        Log(4, AT("SendOpenQuery", 518),
            "Open port (%s) by App with PID = %u. AttachedObject->NotifyOpened()...", name.c_str(),
            processId);
        SerialObjectPtr self = shared_from_this();
        next->NotifyOpened(self);
        ReleaseOwnReference(self);
        Log(4, AT("SendOpenQuery", 523), "Open port (%s) by App with PID = %u. AttachedObject->OK.",
            name.c_str(), processId);
    }
    return true;
}

// Returns 0 when the peer accepts the open, otherwise a Windows error. A port with nothing
// attached cannot be opened.
std::uint32_t CVirtualPort::OnOpenPort() {
    const SerialObjectPtr next = GetNext();
    const std::uint32_t sessionId = GetSessionId();
    if (!next) {
        Log(0, AT("OnOpenPort", 540), "[Session: %d] %s: not attached.",
            static_cast<int>(sessionId), GetPortName().c_str());
        return platform::ERROR_OPEN_FAILED;
    }
    Log(3, AT("OnOpenPort", 544), "[Session: %d] %s: Try to open attached (obj: 0x%s)...",
        static_cast<int>(sessionId), GetPortName().c_str(),
        platform::PointerText(next.get()).c_str());
    SerialObjectPtr self = shared_from_this();
    const std::uint32_t opened = next->OnPeerOpened(self);
    ReleaseOwnReference(self);
    if (opened == 0) {
        Log(1, AT("OnOpenPort", 550), "%s: attached (obj: 0x%s) not opened.", GetPortName().c_str(),
            platform::PointerText(next.get()).c_str());
        return platform::ERROR_OPEN_FAILED;
    }
    return 0;
}

// Gives the driver its answer and returns 0 only if the port is open afterwards. A refusal returns
// 1 even when it was delivered properly, since the application did not get the port.
std::uint32_t CVirtualPort::ConfirmOpen(std::uint32_t opened, std::uint32_t error) {
    Log(3, AT("ConfirmOpen", 560), "Opened - %s, err: %d", opened != 0 ? "TRUE" : "FALSE",
        static_cast<int>(error));
    const bool physical = GetPhysicalSide() != 0;
    if (opened == 0) {
        // An open already answered (or given up by the driver) is not answered again.
        if (!AnswerOpen(error)) {
            return 1;
        }
        SetPortState(eVirtualPortStateMask_VirtOpenError, true);
        if (physical) {
            SetPortState(eVirtualPortStateMask_PhysOpenError, true);
        }
        return 1;
    }
    if (physical) {
        SetPortState(eVirtualPortStateMask_PhysOpened, true);
    }
    // An open port counts as success and the driver is not answered again.
    if (IsOpened()) {
        return 0;
    }
    bool taken = false;
    if (!AnswerOpen(0, &taken)) {
        return 1;  // answered already: this confirmation comes too late
    }
    // The answer was sent but the driver did not take it. The peer was opened before this, so
    // HandleClose runs to close it again.
    if (!taken) {
        SetPortState(eVirtualPortStateMask_VirtOpenError, true);
        HandleClose();
        return 1;
    }
    {
        // Every close and failed open sets the flag back, so a second open does not wait here.
        std::unique_lock guard(m_firstDataMutex);
        // The wait has no time limit, so any new way of closing the port must also reset the flag,
        // or the next open will hang here.
        m_firstDataCondition.wait(guard, [this] { return m_firstDataFlag == 0; });
        m_firstDataFlag = kNone;
    }
    SetPortState(eVirtualPortStateMask_VirtOpened, true);
    return 0;
}

// The peer is told right away, while the confirmation to the driver is posted to run later as
// ConfirmClose.
bool CVirtualPort::HandleClose() {
    OnClosePort(1);
    PostConfirmClose(0);
    return true;
}

void CVirtualPort::OnClosePort(std::uint32_t) {
    // The node mutex is taken before the peer is looked up and the lock waits without limit, so
    // the peer calls below run under it.
    okvlib::CMutexObj mutex(NodeMutex());
    okvlib::CSyncLocker locker(&mutex);
    locker.Lock(platform::INFINITE);
    Log(2, AT("OnClosePort", 600), "[Session: %d] Close port: %d (%s) by App with PID = %u...",
        static_cast<int>(GetSessionId()), static_cast<int>(GetPortNumber()), GetPortName().c_str(),
        m_openerProcessId.load());
    m_portOpened = 0;
    // Clears the opener and keeps its number in one step, so the closing log line can still name
    // the process.
    const std::uint32_t opener = m_openerProcessId.exchange(kNone);
    SerialObjectPtr next = GetNext();
    if (next) {
        SerialObjectPtr self = shared_from_this();
        // The peer gets the plain notice first, then OnPeerClosed, where a virtual peer flushes
        // its gathered data and drops its modem status.
        next->NotifyClosed(self);
        next->OnPeerClosed(self);
        ReleaseOwnReference(self);
    }
    Log(4, AT("OnClosePort", 612), "Close port: %d (%s) by App with PID = %u... END.",
        static_cast<int>(GetPortNumber()), GetPortName().c_str(), opener);
}
