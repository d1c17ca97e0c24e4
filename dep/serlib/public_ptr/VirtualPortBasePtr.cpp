// Construction, queues, states, the info record and the status notifications of a virtual port.
#include "dep/serlib/public_ptr/VirtualPortBasePtr.h"

#include "common/AutoLocker.h"
#include "common/OkvException.h"
#include "common/QmLoggerCore.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/thread_start.h"
#include "src/service/portengine/CThreadPool.h"

namespace {

constexpr const char* kModule = "dep\\serlib\\public_ptr\\VirtualPortBasePtr";
// Stands for "no number" beside zero: IsUsable rejects both, and SetPortState takes a DriverIndex
// of this value as not known yet.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Joins string literals at compile time, so method must be a literal: AT("StartVPBase", 1060)
// gives "CVirtualPortBase::StartVPBase: (1060)". The number is typed by hand and does not follow
// the position in the source.
#define AT(method, line) "CVirtualPortBase::" method ": (" #line ")"

// A std::string must not be built from a null pointer, so null texts become empty ones before they
// reach the info record.
std::string Text(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

bool IsUsable(std::uint32_t number) {
    return number != 0 && number != kNone;
}

}  // namespace

// Sets up the record and the names only; the queues come later, from StartVPBase. The logger is
// moved into the base class, so code here has to use m_pLogger rather than the parameter.
CVirtualPortBase::CVirtualPortBase(QmLoggerPtr logger, std::uint32_t sessionId,
                                   std::shared_ptr<void> noticeUserSid, std::uint32_t portNumber,
                                   const char* portName, const char* noticeText1,
                                   const char* noticeText2, const char* noticeText3,
                                   const char* plugText1, const char* plugText2,
                                   const char* unplugText)
    : CSerialPort_Ptr(portNumber, portName, std::move(logger)),
      m_portInfo(sessionId, portNumber, Text(portName), Text(noticeText1), Text(noticeText2),
                 Text(noticeText3), Text(plugText1), Text(plugText2), Text(unplugText)),
      m_noticeUserSid(std::move(noticeUserSid)) {
    m_portMutex = platform::CreateMutexObject(false);
    if (!m_portMutex.IsValid()) {
        throw new COkvException(kModule, 971, "");
    }
    // A given number of 0 or kNone falls back on the one the base class holds, and the record is
    // corrected to match. With 0 given, 5 in the base and no name, PortNumber and
    // VirtualPortNumber become 5 and Name becomes "COM5".
    std::uint32_t number = portNumber;
    if (!IsUsable(number)) {
        number = PortNumber();
        if (!IsUsable(number)) {
            throw new COkvException(kModule, 983, "");
        }
        m_portInfo.PortNumber = number;
        m_portInfo.VirtualPortNumber = number;
        if (m_portInfo.Name.empty()) {
            m_portInfo.Name = platform::Format("COM%u", number);
        }
    }
    // Null and empty names are treated alike, so GetPortName always has something to return.
    m_portName = portName != nullptr && portName[0] != '\0' ? std::string(portName)
                                                            : platform::Format("COM%u", number);
}

CVirtualPortBase::~CVirtualPortBase() {
    Log(4, AT("~CVirtualPortBase", 1003), "port: %u", m_portInfo.PortNumber);
    // Normally done by the most derived class and the unplug already; a port dropped without
    // them must not leave completions or queue runs reaching a destroyed object.
    if (m_portIo) {
        StopIo();
    }
    StopDataPath();
    // Skipped when the handlers were stopped before or no queue was ever made. The queue callbacks
    // hold a bare pointer to this object, so no queue may outlive it.
    if (m_handlersStopped == 0 && (m_eventQueue || m_notifyQueue)) {
        StopSignalHandler(false);
    }
}

std::string CVirtualPortBase::GetDescription() {
    PortInfo info;
    {
        // The four numbers are copied together under the lock, and the formatting is done after it
        // is released.
        std::lock_guard guard(m_infoMutex);
        info.SessionId = m_portInfo.SessionId;
        info.PortNumber = m_portInfo.PortNumber;
        info.VirtualPortNumber = m_portInfo.VirtualPortNumber;
        info.DriverIndex = m_portInfo.DriverIndex;
    }
    const std::string object = platform::PointerText(this);
    // Until the virtual port is created, the virtual number and driver index are left out of the
    // text.
    if ((m_stateMask.load() & eVirtualPortStateMask_VirtCreated) == 0) {
        return platform::Format("[object: 0x%s][Session: %d][Port: %d]", object.c_str(),
                                static_cast<int>(info.SessionId),
                                static_cast<int>(info.PortNumber));
    }
    // Numbers from 0x10000 up are shown in hex, so 0x10003 appears as 0x00010003 while 7 stays 7.
    // The "no number" value is kept out of the hex form and goes through %d, which shows it as -1.
    const bool extended = info.PortNumber >= 0x10000 && info.PortNumber != kNone;
    return platform::Format(
        extended ? "[object: 0x%s][Session: %d][Port: 0x%08x][Virt: %d][Index: %d]"
                 : "[object: 0x%s][Session: %d][Port: %d][Virt: %d][Index: %d]",
        object.c_str(), static_cast<int>(info.SessionId), info.PortNumber,
        static_cast<int>(info.VirtualPortNumber), static_cast<int>(info.DriverIndex));
}

std::uint32_t CVirtualPortBase::GetPortNumber() {
    return PortNumber();
}

std::string CVirtualPortBase::GetPortName() {
    return m_portName;
}

bool CVirtualPortBase::IsOpened() {
    return (m_stateMask.load() & eVirtualPortStateMask_VirtOpened) != 0;
}

void CVirtualPortBase::OnDataActivity() {
    m_dataSeen = 1;
}

void CVirtualPortBase::ReleaseOwnReference(SerialObjectPtr& self) {
    // With other owners left, dropping this reference destroys nothing, so it can be done on the
    // current thread.
    if (!self || self.use_count() > 1) {
        self.reset();
        return;
    }
    // The last reference moves into a shared box that every copy of the callback points to. The
    // callback empties the box itself, so the port is destroyed on the other thread even while
    // this function still has its own pointer to the box.
    auto holder = std::make_shared<SerialObjectPtr>(std::move(self));
    std::shared_ptr<platform::PoolWork> work;
    if (g_pThreadPool) {
        work = platform::PoolWork::Create(
            [holder](platform::PoolWork& self) {
                holder->reset();
                self.Close();
            },
            &g_pThreadPool->m_tpEnvironment);
    }
    if (work) {
        work->Submit();
        return;
    }
    // Without the pool the release still has to leave this thread.
    platform::StartThread([holder]() mutable { holder->reset(); }).detach();
}

void CVirtualPortBase::StopDataPath() {
    // A completion waiting for the receive lock to hand data over (an unplug holds it) gives up.
    m_dataStopping = true;
    // The flag has to be set before this call. wake() takes the lock's internal mutex, so a waiter
    // either sees the flag when it tests its condition or is already asleep and gets the
    // notification.
    m_receiveLock.wake();
}

void CVirtualPortBase::ResetFirstDataFlag() {
    std::lock_guard guard(m_firstDataMutex);
    m_firstDataFlag = 0;
    m_firstDataCondition.notify_all();
}

// ---- plug request ------------------------------------------------------------------------------

void CVirtualPortBase::SetPlugRequest(PlugRequestPtr request) {
    okvlib::__auto_locker locker(m_portMutex);
    locker.lock();
    m_plugRequest = std::move(request);
}

// False means there was nothing to cancel or the derived class declined. In the second case the
// request stays stored, so a later call can try again. PlugPortRequestCancel runs with m_portMutex
// held.
bool CVirtualPortBase::CancelPlugRequest() {
    okvlib::__auto_locker locker(m_portMutex);
    locker.lock();
    if (!m_plugRequest) {
        return false;
    }
    if (!PlugPortRequestCancel(m_plugRequest)) {
        return false;
    }
    m_plugRequest.reset();
    return true;
}

// ---- queues ------------------------------------------------------------------------------------

std::uint32_t CVirtualPortBase::StartVPBase() {
    SignalQueue* createdEvents = nullptr;
    NotifyQueue* createdNotify = nullptr;
    bool failed = false;
    try {
        if (!g_pThreadPool) {
            throw new COkvException(platform::ERROR_INVALID_HANDLE, kModule, 1040,
                                    "the service's thread pool does not exist");
        }
        const platform::CallbackEnvironment* environment = &g_pThreadPool->m_tpEnvironment;
        if (!m_eventQueue) {
            m_eventQueue = std::make_shared<SignalQueue>(
                CCallbackHolder<int(SignalPtr&)>(
                    [this](SignalPtr& signal) { return SignalHandler(signal); }),
                m_pLogger, "Virtual port event", environment);
            // EventQueue() reaches the queue through this weak reference. A caller that has locked
            // it keeps the queue object alive even if StopSignalHandler drops the owning pointer
            // meanwhile; later callers get null.
            m_eventQueueRef = m_eventQueue;
            createdEvents = m_eventQueue.get();
        }
        if (!m_notifyQueue) {
            m_notifyQueue =
                std::make_unique<NotifyQueue>(CCallbackHolder<int(std::unique_ptr<PortInfo>&)>(
                                                  [this](std::unique_ptr<PortInfo>& info) {
                                                      return NotifyPortStatusChangeHandler(info);
                                                  }),
                                              m_pLogger, "Virtual port info notify", environment);
            createdNotify = m_notifyQueue.get();
        }
    } catch (COkvException* caught) {
        // The exception is thrown by pointer, so it is caught by pointer and handed to an owner. A
        // queue created before the throw is still started below, although the result is then 0.
        auto error = okvlib::OwnException(caught);
        Log(0, AT("StartVPBase", 1060), "Exception => Error (%d), Module: \"%s\" (%d). %s",
            static_cast<int>(error->Error), error->Module.c_str(), static_cast<int>(error->Line),
            error->Desc.c_str());
        failed = true;
    }
    // Every queue that was started here has to run: one that does not makes the start a failure.
    bool started = true;
    if (createdEvents != nullptr) {
        // Start() stands before the && so that it runs whatever the earlier result was; with the
        // operands swapped, a failed event queue would leave the notification queue unstarted.
        started = createdEvents->Start() && started;
    }
    if (createdNotify != nullptr) {
        started = createdNotify->Start() && started;
    }
    return !failed && started ? 1 : 0;
}

std::uint32_t CVirtualPortBase::StopSignalHandler(bool forced) {
    // This only logs; the stop goes on regardless.
    if (IsStarted() == 0) {
        Log(0, AT("StopSignalHandler", 1085),
            "=== WRONG CLASS USING === (Start() was not called by last descendant class)...");
    }
    if (m_handlersStopped == 1) {
        Log(4, AT("StopSignalHandler", 1090), "stop SignalHandler (alreadyStopped: %d)...",
            static_cast<int>(m_handlersStopped));
        return 1;
    }
    // The event queue goes first because its handlers change states, and a state change pushes to
    // the notification queue.
    if (m_eventQueue) {
        if (forced) {
            m_eventQueue->StopForce();
        } else {
            m_eventQueue->Stop();
        }
        m_eventQueue.reset();
        Log(4, AT("StopSignalHandler", 1101), "SignalHandler stoped (forced: %d).", forced ? 1 : 0);
    }
    if (m_notifyQueue) {
        if (forced) {
            m_notifyQueue->StopForce();
        } else {
            m_notifyQueue->Stop();
        }
        m_notifyQueue.reset();
        Log(4, AT("StopSignalHandler", 1111), "NotifyQueue stoped (forced: %d).", forced ? 1 : 0);
    }
    m_handlersStopped = 1;
    return 1;
}

// ---- states ------------------------------------------------------------------------------------

std::uint32_t CVirtualPortBase::SetPortState(std::uint32_t bit, bool set) {
    const char* onOff = set ? "TRUE" : "FALSE";
    Log(3, AT("SetPortState", 1200), "set status %s in %s", StateMaskName(bit), onOff);
    StateRuleContext context;
    context.connectionless = CanConnect();
    {
        std::lock_guard guard(m_infoMutex);
        context.driverIndexKnown = m_portInfo.DriverIndex != kNone;
    }
    // The load here and the store below are separate steps, which holds only because state changes
    // run one at a time on the event queue. A second thread calling this could lose a bit.
    const std::uint32_t current = m_stateMask.load();
    const std::uint32_t refused = CheckStateChange(current, bit, set, context);
    if (refused != 0) {
        Log(0, AT("SetPortState", 1212),
            "set status %s in %s forbidden because of missing/extra mask value(s) 0x%x: %s. \n "
            "Full mask 0x%x decryption: %s",
            StateMaskName(bit), onOff, refused, StateText(refused).c_str(), current,
            StateTable(current, refused).c_str());
        return refused;
    }
    const std::uint32_t next = ApplyStateChange(current, bit, set);
    m_stateMask.store(next);
    if ((current & eVirtualPortStateMask_VirtOpened) != 0 &&
        (next & eVirtualPortStateMask_VirtOpened) == 0) {
        ResetFirstDataFlag();  // whichever way the port stopped being open
    }
    Log(4, AT("SetPortState", 1222), "prev status definition <0x%08x>: %s", next,
        StateText(next).c_str());
    PublishStatus(DerivePortStatus(next, context.connectionless));
    return 0;
}

void CVirtualPortBase::PublishStatus(const PortStatusPair& pair) {
    {
        std::unique_lock guard(m_infoMutex);
        // A mask change that maps to the same status pair sends no notification.
        if (m_portInfo.Status == pair.status && m_portInfo.ErrorStatus == pair.errorStatus) {
            guard.unlock();
            Log(4, AT("SetPortState", 1240), "port state: %s (not changed).",
                PortStatusName(pair.status));
            return;
        }
        // Holds the new status back while an API caller relies on the one it read through
        // GetPortInfo. The wait releases m_infoMutex just once although the mutex is recursive, so
        // the caller must not already hold it, or UnlockApiPortState could not get in.
        m_apiUnlockCv.wait(guard,
                           [this] { return m_apiLockCount == 0 || m_stateWaitAbort.load() != 0; });
        // Counted in the same locked section that changes the status, so a locking GetPortInfo
        // cannot return the new status before its notification has been picked up.
        ++m_notifyPendingCount;
        m_portInfo.Status = pair.status;
        m_portInfo.ErrorStatus = pair.errorStatus;
    }
    Log(3, AT("SetPortState", 1232), "new state: %s (new error state: %s)",
        PortStatusName(pair.status), PortStatusName(pair.errorStatus));
    if (!NotifyPortStatusChange()) {
        Log(0, AT("SetPortState", 1236), "failed to send state: %s", PortStatusName(pair.status));
    }
}

// ---- info record -------------------------------------------------------------------------------

PortInfo CVirtualPortBase::GetPortInfo(std::uint32_t apiLock) {
    std::unique_lock guard(m_infoMutex);
    if (apiLock == 0) {
        return m_portInfo;
    }
    m_notifyPendingCv.wait(
        guard, [this] { return m_notifyPendingCount == 0 || m_stateWaitAbort.load() != 0; });
    PortInfo copy = m_portInfo;
    ++m_apiLockCount;
    // Set on the copy only, so the stored record never carries an unlocker. The weak reference
    // keeps a caller's copy from prolonging the port's life.
    copy.StateUnlocker = std::make_shared<CApiPortStateUnlocker>(weak_from_this());
    return copy;
}

void CVirtualPortBase::UnlockApiPortState() {
    std::lock_guard guard(m_infoMutex);
    // The count is unsigned: taking one from 0 would wrap to 0xFFFFFFFF and leave PublishStatus
    // waiting.
    if (m_apiLockCount != 0) {
        --m_apiLockCount;
        m_apiUnlockCv.notify_one();
    }
}

void CVirtualPortBase::SetPlugNumbers(std::uint32_t virtualPortNumber,
                                      std::uint32_t physicalPortNumber) {
    // One lock covers both numbers, so a reader does not see a new one beside an old one.
    std::lock_guard guard(m_infoMutex);
    m_portInfo.VirtualPortNumber = virtualPortNumber;
    m_portInfo.PhysicalPortNumber = physicalPortNumber;
}

bool CVirtualPortBase::NotifyPortStatusChange() {
    // The queue gets a snapshot, so the handler reports the status as it was when queued even if
    // the record has moved on. The status is read out beforehand because the item may be gone
    // after the push.
    auto item = std::make_unique<PortInfo>(GetPortInfo(0));
    const std::uint32_t status = item->Status;
    if (m_notifyQueue && m_notifyQueue->Push(item)) {
        Log(4, AT("NotifyPortStatusChange", 1300), "status: %d <%s> sent.",
            static_cast<int>(status), PortStatusName(status));
        return true;
    }
    Log(0, AT("NotifyPortStatusChange", 1304), "failed to send status");
    // An item that was not queued never reaches the handler, so its pending count is taken back
    // here; otherwise a locking GetPortInfo would keep waiting. The zero test covers a call that
    // PublishStatus did not count.
    std::lock_guard guard(m_infoMutex);
    if (m_notifyPendingCount != 0) {
        --m_notifyPendingCount;
        m_notifyPendingCv.notify_all();
    }
    return false;
}

std::uint32_t CVirtualPortBase::NotifyPortStatusChangeHandler(std::unique_ptr<PortInfo>& info) {
    if (!info) {
        return 1;
    }
    Log(4, AT("NotifyPortStatusChangeHandler", 1320), "port: %d -> %d ... status: %d <%s> sent.",
        static_cast<int>(info->PortNumber), static_cast<int>(info->VirtualPortNumber),
        static_cast<int>(info->Status), PortStatusName(info->Status));
    {
        // Counted off before OnPortStatusChanged runs, so a locking GetPortInfo made from that
        // callback does not wait for this very item. The callback itself runs without m_infoMutex.
        std::lock_guard guard(m_infoMutex);
        if (m_notifyPendingCount != 0) {
            --m_notifyPendingCount;
            m_notifyPendingCv.notify_all();
        }
    }
    OnPortStatusChanged(*info);
    Log(4, AT("NotifyPortStatusChangeHandler", 1330), "port: %d -> %d ... end.",
        static_cast<int>(info->PortNumber), static_cast<int>(info->VirtualPortNumber));
    return 1;
}

// ---- event-log notices -------------------------------------------------------------------------

void CVirtualPortBase::WriteNotice(std::uint32_t level, std::uint32_t eventId,
                                   const std::string& text) {
    // Only a CQmLogger can write to the event log; with another logger, or none, the notice is
    // dropped silently.
    auto* logger = dynamic_cast<CQmLogger*>(m_pLogger.get());
    if (logger != nullptr) {
        // The text goes in as an argument and not as the format, so a percent sign in a port name
        // or notice text does no harm.
        logger->EventLog(level, eventId, m_noticeUserSid.get(), "%s", text.c_str());
    }
}

// Asks the derived class anew for each report, so switching notices on or off takes effect at the
// next one. While they are off, m_noticeText keeps the last text.
bool CVirtualPortBase::TakeNoticeText(std::string& notice) {
    const bool enabled = GetNoticeText(notice);
    m_noticesEnabled = enabled ? 1 : 0;
    if (enabled) {
        m_noticeText = notice;
    }
    return enabled;
}

void CVirtualPortBase::ReportConnectionChange(bool connected) {
    std::string notice;
    if (!TakeNoticeText(notice)) {
        return;
    }
    const PortInfo info = GetPortInfo(0);
    // The notice text serves as the separator between the fields. With " | ", name "COM5", virtual
    // port 5 and texts "A" and "B", the second line reads "COM5 | COM5 | A | B". The pointer stays
    // valid because notice is not changed before the text is formatted.
    const char* n = notice.c_str();
    WriteNotice(
        2, 0x60000028,
        platform::Format("[SessionId: %d] Port has been %s:\n%s%sCOM%d%s%s%s%s",
                         static_cast<int>(info.SessionId), connected ? "connected" : "disconnected",
                         info.Name.c_str(), n, static_cast<int>(info.VirtualPortNumber), n,
                         info.NoticeText1.c_str(), n, info.NoticeText2.c_str()));
}

void CVirtualPortBase::ReportPortOccupied(bool sessionDisconnected, bool sessionReconnected) {
    std::string notice;
    if (!TakeNoticeText(notice)) {
        return;
    }
    const PortInfo info = GetPortInfo(0);
    const char* n = notice.c_str();
    // A disconnect takes precedence when both flags are set; with neither, the parentheses in the
    // message stay empty.
    const char* why = sessionDisconnected  ? "while session disconnect detected"
                      : sessionReconnected ? "while session reconnected"
                                           : "";
    WriteNotice(0, 0x60000033,
                platform::Format("[SessionId: %d] Port is occupied (%s). The port remains active "
                                 "but not readable/writable:\n%s%sCOM%d%s%s%s%s",
                                 static_cast<int>(info.SessionId), why, info.Name.c_str(), n,
                                 static_cast<int>(info.VirtualPortNumber), n,
                                 info.NoticeText1.c_str(), n, info.NoticeText2.c_str()));
}

// Uses the same field layout as the other two reports, but leaves out the session id.
void CVirtualPortBase::ReportConnectFailed() {
    std::string notice;
    if (!TakeNoticeText(notice)) {
        return;
    }
    const PortInfo info = GetPortInfo(0);
    const char* n = notice.c_str();
    WriteNotice(0, 0xE000003C,
                platform::Format("Port has been failed to connect:\n%s%sCOM%d%s%s%s%s",
                                 info.Name.c_str(), n, static_cast<int>(info.VirtualPortNumber), n,
                                 info.NoticeText1.c_str(), n, info.NoticeText2.c_str()));
}
