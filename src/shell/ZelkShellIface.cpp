/*
 * Keeps a shared picture of the service's ports and enabled state, which library callbacks refresh
 * and the window reads under m_lock. An event only says that something changed; the values are
 * asked from the service again. A read takes a ticket from StartRead, queries without the lock,
 * then applies its result under the lock unless a read with a later ticket got there first. Post
 * then tells the window. InitApi has to succeed before refreshes do anything, and AddPair only
 * sends a request, leaving the picture to the next read.
 */
#include "src/shell/ZelkShellIface.h"

#include <QMessageBox>
#include <QString>
#include <algorithm>

#include "common/OkvException.h"
#include "platform/errors.h"
#include "src/shell/ShellEvents.h"
#include "src/shell/ShellLog.h"
#include "src/shell/ShellTexts.h"

namespace zelk {

namespace {

constexpr std::uint32_t kLevelError = IQmLogger::kError;
constexpr std::uint32_t kLevelInfo = IQmLogger::kInfo;
constexpr std::uint32_t kLevelDebug = IQmLogger::kDebug;
constexpr std::uint32_t kLevelTrace = IQmLogger::kTrace;

const char* EventName(std::uint32_t type) {
    switch (type) {
        case qmzelkEventGeneral:
            return "qmzelkEventGeneral";
        case qmzelkEventPortSettings:
            return "qmzelkEventPortSettings";
        case qmzelkEventAppState:
            return "qmzelkEventAppState";
        case qmzelkEventPortState:
            return "qmzelkEventPortState";
        default:
            return "QmZelk_PortType::Unknown";
    }
}

const char* PortTypeName(std::uint32_t type) {
    switch (type) {
        case qmzelkPortTypePhysical:
            return "qmzelkPortTypePhysical";
        case qmzelkPortTypePair:
            return "qmzelkPortTypePair";
        default:
            return "QmZelk_PortType::Unknown";
    }
}

// Only the first port number is filled in. An info word of 0 matters later: GetPortList lists just
// those physical ports, and FreePorts marks them with 1.
PortRecord PhysicalRecord(std::uint32_t port, std::uint32_t info) {
    PortRecord record;
    record.Pair.PortNo1 = port;
    record.Physical = 1;
    record.PhysicalInfo = info;
    return record;
}

// How one port or pair re-read ended, before it is applied to the model.
enum class PortChange { Stored, Removed, Failed };

}  // namespace

// Bundles the function table with its load and unload steps, so the model can be built on another
// table without touching the process's module.
ZelkApiBinding ProcessApiBinding() {
    return ZelkApiBinding{&ZelkApi(), &LoadApiModule, &UnloadApiModule};
}

PortRecord FirstPortRecord(const QmZelkPairInfo& info) {
    PortRecord record;
    // A loopback may be reported with its own number as the second port. It is stored as 0, so {7,
    // 7} becomes {7, 0} while {3, 4} stays as it is, and later code needs to test for 0 only.
    record.Pair = {info.PortNo1,          info.PortNo2 == info.PortNo1 ? 0 : info.PortNo2,
                   info.BitrateEmulation, info.Pinout,
                   info.DtrToDcd,         info.DtrToRi};
    record.Enabled = info.Enabled;
    record.PortOpened = info.PortOpened1;
    record.Pid = info.Pid1;
    record.Overlapped = info.Overlapped1;
    return record;
}

// The mirror image for the pair's other end. From a pair 3 and 4 it makes a record with PortNo1 4
// and PortNo2 3 and the second end's open state and process, so a record's PortNo1 equals the key
// it is stored under.
PortRecord SecondPortRecord(const QmZelkPairInfo& info) {
    PortRecord record;
    record.Pair = {info.PortNo2, info.PortNo1,  info.BitrateEmulation,
                   info.Pinout,  info.DtrToDcd, info.DtrToRi};
    record.Enabled = info.Enabled;
    record.PortOpened = info.PortOpened2;
    record.Pid = info.Pid2;
    record.Overlapped = info.Overlapped2;
    return record;
}

CZelkShellIface::CZelkShellIface(ZelkApiBinding binding)
    : m_binding(binding), m_events(std::make_unique<CShellEvents>()) {}

CZelkShellIface::~CZelkShellIface() {
    // The exchange ends the API only if it was started. It also clears the flag first, so
    // OnRefresh and OnRefreshPort turn back if a callback enters them during the uninit.
    if (m_initialised.exchange(false)) {
        // Joins the library's threads: no callback runs, and nothing is posted, after this.
        m_binding.table->QmZelkApiUninit(reinterpret_cast<std::uint64_t>(this));
    }
    // Comes after the uninit, which still calls through the table. It also runs when the load
    // failed or was never tried, so a binding's unload function has to cope with that.
    if (m_binding.unload != nullptr) {
        m_binding.unload();
    }
}

std::uint32_t CZelkShellIface::InitApi() {
    // A repeated call succeeds without registering the callback a second time.
    if (m_initialised) {
        return qmzelkErrorOk;
    }
    if (!m_binding.load()) {
        ShellLog(kLevelError, "CZelkShellIface::Init:  (%u): Unable to load ZELK API module.", 79);
        return kBindFailed;
    }
    // The object's address is registered as the callback context, so the object must stay where it
    // is until the destructor passes the same value to the uninit.
    const std::uint32_t result = m_binding.table->QmZelkApiInit(
        &CZelkShellIface::ServiceEventCallback, reinterpret_cast<std::uint64_t>(this));
    if (result == qmzelkErrorOk) {
        m_initialised = true;
        return result;
    }
    ShellLog(kLevelError, "CZelkShellIface::Init:  (%u): Unable to initialize ZELK API. GLE=%u",
             139, result);
    return result;
}

// Adds a message box to InitApi, so it needs a QApplication; callers without a window use InitApi
// directly.
bool CZelkShellIface::Init() {
    const std::uint32_t result = InitApi();
    if (result == qmzelkErrorOk) {
        return true;
    }
    ShowInitFailure(result);
    return false;
}

void CZelkShellIface::ShowInitFailure(std::uint32_t code) {
    QString text;
    switch (code) {
        case kBindFailed:
            text = ShellText(kTextApiNotLoaded);
            break;
        case qmzelkErrorIncompatibleApiVersion:
            text = QString::asprintf(ShellText(kTextIncompatibleService).toUtf8().constData(),
                                     kProductName);
            break;
        case qmzelkErrorServiceUnavailable:
            text = ShellText(kTextServiceNotRunning);
            break;
        default:
            // Codes without a text of their own are shown as a number: 5 ends the message with
            // "Error (5)."
            text = ShellText(kTextCannotStart) + QString::asprintf("Error (%d).", int(code));
            break;
    }
    QMessageBox::critical(nullptr, QString::fromLatin1(kProductName), text);
}

bool CZelkShellIface::IsInitialised() const {
    return m_initialised;
}

bool CZelkShellIface::Reachable() const {
    std::lock_guard lock(m_lock);
    return m_reachable;
}

void CZelkShellIface::ServiceEventCallback(std::uint32_t type, const void* data,
                                           std::uint64_t context) {
    // The context is the address given to QmZelkApiInit; 0 names no object and the event is
    // dropped.
    if (context == 0) {
        return;
    }
    reinterpret_cast<CZelkShellIface*>(context)->OnServiceEvent(type, data);
}

// Runs on the library's thread, so whatever it touches in the model has to go through m_lock, and
// the window is reached only by Post.
void CZelkShellIface::OnServiceEvent(std::uint32_t type, const void* data) {
    ShellLog(kLevelInfo, "CZelkShellIface::OnServiceEvent: (162): evt: %s <%d>.", EventName(type),
             static_cast<int>(type));
    switch (type) {
        case qmzelkEventPortSettings:
            OnRefreshPort(static_cast<const QmZelkPortInfo*>(data));
            return;
        case qmzelkEventAppState:
            // The ports' own enabled words change with the state: they are read again too, or a
            // port event that came before the state change would leave the tree showing the old
            // state until the next full re-read.
            ForceRefreshAppState();
            // Both results are dropped on purpose of the post below: a failed read has already
            // been logged, and an unavailable service has already been marked, so the view is
            // refreshed in either case.
            apiUpdateAllPorts();
            Post(kRefreshPortsEvent);
            return;
        case qmzelkEventGeneral:
            if (data == nullptr) {
                // The connection was lost, or is back after a loss: until a re-read succeeds
                // the window shows that the service is not reachable, rather than the last
                // picture of it.
                MarkUnreachable(StartRead());
            }
            // This read takes a later ticket than the mark above. If the mark had 8, the read has
            // 9 and may replace it, which makes the service reachable again as soon as it answers.
            OnRefresh();
            return;
        default:  // port state and unknown events: everything is read again
            OnRefresh();
            return;
    }
}

void CZelkShellIface::OnRefresh() {
    ShellLog(kLevelTrace, "CZelkShellIface::OnRefresh:  (%u): ...", 472);
    if (!m_initialised) {
        ShellLog(kLevelError, "CZelkShellIface::OnRefresh:  (%u): %s", 481,
                 ShellText(kTextNotInitialised).toUtf8().constData());
        return;
    }
    // One ticket covers both reads, so state and ports count as one moment. A failure in either
    // stops before the post; if the service is unavailable, MarkUnreachable posts instead.
    const Ticket ticket = StartRead();
    if (!ReadAppState(ticket)) {
        ShellLog(kLevelError, "CZelkShellIface::OnRefresh: (%u) Update App state failed", 487);
        MarkUnreachableIfUnavailable(ticket);
        return;
    }
    if (!ReadAndApplyAllPorts(ticket)) {
        ShellLog(kLevelError, "CZelkShellIface::OnRefresh: (%u) Update ports failed", 493);
        MarkUnreachableIfUnavailable(ticket);
        return;
    }
    Post(kRefreshPortsEvent);
}

void CZelkShellIface::OnRefreshPort(const QmZelkPortInfo* info) {
    ShellLog(kLevelTrace, "CZelkShellIface::OnRefreshPort:  (%u): ...", 506);
    if (!m_initialised) {
        ShellLog(kLevelError, "CZelkShellIface::OnRefreshPort:  (%u): %s", 515,
                 ShellText(kTextNotInitialised).toUtf8().constData());
        return;
    }
    if (info == nullptr) {
        ShellLog(kLevelError, "CZelkShellIface::OnRefreshPort: (%u) invalid parameters", 520);
        return;
    }
    // The library's record is valid only during the call: keep a copy.
    const QmZelkPortInfo port = *info;
    // A single-port read that fails is made good by reading everything. When that works the code
    // goes on, so a pair then gets the full refresh and its own event as well.
    if (!apiUpdatePort(&port)) {
        ShellLog(kLevelError,
                 "CZelkShellIface::OnRefreshPort: (%u) Update %s PortNo1(%u) "
                 "PortNo2(%u) failed",
                 526, PortTypeName(port.PortType), port.PortNo1, port.PortNo2);
        ShellLog(kLevelInfo, "CZelkShellIface::OnRefreshPort: (%u) Trying update all ports", 528);
        if (!apiUpdateAllPorts()) {
            ShellLog(kLevelError, "CZelkShellIface::OnRefreshPort: (%u) Update ports failed", 533);
            return;
        }
        Post(kRefreshPortsEvent);
    }
    // The model holds the new value by now; only the view is not told about it.
    if (port.PortType == qmzelkPortTypePhysical) {
        ShellLog(kLevelDebug,
                 "CZelkShellIface::OnRefreshPort: Skip refresh physical port(%u) in the view",
                 port.PortNo1);
        return;
    }
    Post(kRefreshPortSettingsEvent, port.PortNo1, port.PortNo2);
}

bool CZelkShellIface::ForceRefreshAppState() {
    ShellLog(kLevelTrace, "CZelkShellIface::ForceRefreshAppState:  (%u): ...", 362);
    return apiUpdateAppState();
}

// For callers outside OnRefresh, which brings its own ticket. Here the state read gets one for
// itself and handles an unavailable service on its own.
bool CZelkShellIface::apiUpdateAppState() {
    const Ticket ticket = StartRead();
    if (ReadAppState(ticket)) {
        return true;
    }
    MarkUnreachableIfUnavailable(ticket);
    return false;
}

bool CZelkShellIface::ReadAppState(Ticket ticket) {
    ShellLog(kLevelTrace, "CZelkShellIface::apiUpdateAppState:  (%u): ...", 931);
    std::uint32_t enabled = 0;
    std::uint32_t reserved = 0;
    // Asked without the model mutex: the answer may take a request to the service.
    if (!Api().QmZelkGetProgramState(&enabled, &reserved)) {
        const std::uint32_t code = Api().QmZelkGetLastError();
        ShellLog(kLevelError, "CZelkShellIface::apiUpdateAppState: API Failed. Err: %s <%u>",
                 ApiErrorName(code), code);
        return false;
    }
    std::uint32_t before = 0;
    {
        std::lock_guard lock(m_lock);
        // If read 5 is slow and read 6 has been applied, 5 is thrown away. That still counts as
        // success, because the model holds something newer than the caller asked for.
        if (ticket < m_enabledTicket) {
            ShellLog(kLevelDebug,
                     "CZelkShellIface::apiUpdateAppState: a later re-read is applied already");
            return true;
        }
        m_enabledTicket = ticket;
        before = m_enabled;
        m_enabled = enabled;
        m_reserved = reserved;
    }
    ShellLog(kLevelTrace, "CZelkShellIface::apiUpdateAppState: (949): ... enabled: %d -> %d",
             static_cast<int>(before), static_cast<int>(enabled));
    return true;
}

// Has to be called before the service is asked. Tickets then follow the order in which reads
// began, whatever order their answers arrive in.
CZelkShellIface::Ticket CZelkShellIface::StartRead() {
    std::lock_guard lock(m_lock);
    return ++m_lastTicket;
}

// The caller must hold m_lock. A ticket has to be no older than the last applied full read and,
// for a single port, newer than that port's own. With a full read at 10 and the port at 12, ticket
// 11 is refused and 13 accepted.
bool CZelkShellIface::IsLatest(Ticket ticket, const PortKey* port) const {
    if (ticket < m_portsTicket) {
        return false;
    }
    if (port == nullptr) {
        return true;
    }
    const auto found = m_portTickets.find(*port);
    return found == m_portTickets.end() || found->second < ticket;
}

bool CZelkShellIface::MarkUnreachableIfUnavailable(Ticket ticket) {
    // Relies on the error left by the read that just failed, so no other call through the table
    // may come between that read and this test.
    if (Api().QmZelkGetLastError() != qmzelkErrorServiceUnavailable) {
        return false;
    }
    MarkUnreachable(ticket);
    return true;
}

void CZelkShellIface::MarkUnreachable(Ticket ticket) {
    {
        std::lock_guard lock(m_lock);
        if (ticket < m_portsTicket || ticket < m_enabledTicket) {
            return;  // a later re-read reached the service
        }
        // Raising both tickets keeps an older read that is still under way from bringing back the
        // state from before the loss.
        m_portsTicket = ticket;
        m_enabledTicket = ticket;
        m_portTickets.clear();
        m_reachable = false;
        m_enabled = 0;
        // The service unplugs its ports when it stops; nothing is known to be open.
        for (auto& [port, record] : m_virtual) {
            // The records stay in the map, so the ports remain listed; only their live state is
            // reset.
            record.Enabled = 0;
            record.PortOpened = 0;
            record.Pid = PortRecord::kNoProcess;
        }
    }
    ShellLog(kLevelError, "CZelkShellIface::OnRefresh: %s",
             ShellText(kTextServiceNotRunning).toUtf8().constData());
    // Posted after the inner block has released the lock.
    Post(kRefreshPortsEvent);
}

// Works without the lock, as it makes many requests. On failure the snapshot keeps what was read
// up to that point, and the caller decides whether to use it.
bool CZelkShellIface::ReadAllPorts(Snapshot* snapshot) const {
    std::uint32_t line = 0;
    // Notes which step failed and returns false, so the steps can leave in one statement and share
    // the log line at the end.
    const auto failed = [&](std::uint32_t at) {
        line = at;
        return false;
    };
    const auto read = [&]() -> bool {
        std::uint32_t count = 0;
        if (!Api().QmZelkEnumPhysical(&count)) {
            return failed(1029);
        }
        for (std::uint32_t index = 0; index < count; ++index) {
            std::uint32_t port = 0;
            if (!Api().QmZelkGetPhysical(index, &port)) {
                return failed(1037);
            }
            std::uint32_t info = 0;
            if (!Api().QmZelkGetPhysicalInfo(port, &info)) {
                return failed(1045);
            }
            snapshot->physical[port] = PhysicalRecord(port, info);
        }
        if (!Api().QmZelkEnumPairs(&count)) {
            return failed(1064);
        }
        for (std::uint32_t index = 0; index < count; ++index) {
            std::uint32_t port1 = 0;
            std::uint32_t port2 = 0;
            if (!Api().QmZelkGetPair(index, &port1, &port2)) {
                return failed(1072);
            }
            QmZelkPairInfo info{};
            if (!Api().QmZelkGetPairInfo(port1, port2, &info)) {
                return failed(1079);
            }
            // A pair is stored twice, once under each number, so either end can be looked up
            // directly; a loopback is stored once.
            snapshot->virtualPorts[info.PortNo1] = FirstPortRecord(info);
            if (info.PortNo2 != 0 && info.PortNo2 != info.PortNo1) {
                snapshot->virtualPorts[info.PortNo2] = SecondPortRecord(info);
            }
        }
        return true;
    };
    if (read()) {
        return true;
    }
    const std::uint32_t code = Api().QmZelkGetLastError();
    ShellLog(kLevelError, "CZelkShellIface::apiUpdateAllPorts: (%u) failed. Err: %s <%u>", line,
             ApiErrorName(code), code);
    return false;
}

// The full read for callers without a ticket; OnRefresh uses ReadAndApplyAllPorts instead, to keep
// its own.
bool CZelkShellIface::apiUpdateAllPorts() {
    const Ticket ticket = StartRead();
    if (ReadAndApplyAllPorts(ticket)) {
        return true;
    }
    MarkUnreachableIfUnavailable(ticket);
    return false;
}

bool CZelkShellIface::ReadAndApplyAllPorts(Ticket ticket) {
    ShellLog(kLevelTrace, "CZelkShellIface::apiUpdateAllPorts:  (%u): ...", 1006);
    Snapshot snapshot;
    if (ReadAllPorts(&snapshot)) {
        ApplySnapshot(ticket, &snapshot);
        return true;
    }
    // After another failure the model holds what was read before it; a service that cannot be
    // reached is shown as such by the caller instead.
    if (Api().QmZelkGetLastError() != qmzelkErrorServiceUnavailable) {
        // If the third of five pairs fails, the model ends up with the physical ports and the
        // first two pairs. It also counts as reachable, since the error was not an unavailable
        // service.
        ApplySnapshot(ticket, &snapshot);
    }
    return false;
}

void CZelkShellIface::ApplySnapshot(Ticket ticket, Snapshot* snapshot) {
    std::lock_guard lock(m_lock);
    if (!IsLatest(ticket, nullptr)) {
        ShellLog(kLevelDebug,
                 "CZelkShellIface::apiUpdateAllPorts: a later re-read is applied already");
        return;
    }
    // A single port read again after this re-read started keeps what that read saw.
    for (auto it = m_portTickets.begin(); it != m_portTickets.end();) {
        // This full read began after the single read and so covers it; the port's ticket is no
        // longer needed.
        if (it->second < ticket) {
            it = m_portTickets.erase(it);
            continue;
        }
        const auto& [physical, port] = it->first;
        PortRecordMap& current = physical ? m_physical : m_virtual;
        PortRecordMap& read = physical ? snapshot->physical : snapshot->virtualPorts;
        // The newer single read wins, including a removal. If full read 20 still saw port 5 but
        // read 21 found it gone, the current map has no port 5 and it is taken out of the snapshot
        // too.
        const auto found = current.find(port);
        if (found != current.end()) {
            read[port] = found->second;
        } else {
            read.erase(port);
        }
        ++it;
    }
    // Swapping keeps the time under the lock short: the old maps move into the caller's snapshot
    // and are freed after the lock is released.
    m_physical.swap(snapshot->physical);
    m_virtual.swap(snapshot->virtualPorts);
    m_portsTicket = ticket;
    m_reachable = true;
}

// The record only names the port and its type; the values are asked from the service. False means
// the caller should read everything, while a removed pair or an outdated answer counts as success.
bool CZelkShellIface::apiUpdatePort(const QmZelkPortInfo* info) {
    ShellLog(kLevelTrace, "CZelkShellIface::apiUpdatePort:  (%u): ...", 1119);
    if (info == nullptr) {
        return false;
    }
    const char* typeName = PortTypeName(info->PortType);
    const char* change = "refresh";
    const Ticket ticket = StartRead();
    if (info->PortType == qmzelkPortTypePair) {
        QmZelkPairInfo pairInfo{};
        const bool found = Api().QmZelkGetPairInfo(info->PortNo1, info->PortNo2, &pairInfo);
        const std::uint32_t code = found ? 0 : Api().QmZelkGetLastError();
        // "No such port" is an answer, not a failure: the pair has been removed and is erased
        // below.
        if (!found && code != qmzelkErrorNoSuchPort) {
            ShellLog(kLevelError, "CZelkShellIface::apiUpdatePort: %s failed. Line=%u Err=%s(%u)",
                     "QmZelkGetPairInfo", 1204, ApiErrorName(code), code);
            return false;
        }
        std::lock_guard lock(m_lock);
        const PortKey first{false, info->PortNo1};
        const PortKey second{false, info->PortNo2};
        // Both ends have to be current, so that a pair is never updated at one end only.
        if (!IsLatest(ticket, &first) || !IsLatest(ticket, &second)) {
            return true;  // a later re-read holds what the service says now
        }
        // The tickets are recorded for a removal as well. Without them a full read that began
        // earlier could put the removed pair back.
        m_portTickets[first] = ticket;
        m_portTickets[second] = ticket;
        if (found) {
            // Has to be worked out before the assignment below, which would make the port look
            // known in every case.
            change = m_virtual.count(info->PortNo1) != 0 ? "refresh" : "added";
            m_virtual[info->PortNo1] = FirstPortRecord(pairInfo);
            if (info->PortNo2 != 0 && info->PortNo2 != info->PortNo1) {
                m_virtual[info->PortNo2] = SecondPortRecord(pairInfo);
            }
        } else {
            change = "removed";
            m_virtual.erase(info->PortNo1);
            m_virtual.erase(info->PortNo2);
        }
    } else if (info->PortType == qmzelkPortTypePhysical) {
        std::uint32_t word = 0;
        const bool found = Api().QmZelkGetPhysicalInfo(info->PortNo1, &word);
        const std::uint32_t code = found ? 0 : Api().QmZelkGetLastError();
        if (!found && code != qmzelkErrorNoSuchPort) {
            ShellLog(kLevelError, "CZelkShellIface::apiUpdatePort: %s failed. Line=%u Err=%s(%u)",
                     "QmZelkGetPhysicalInfo", 1159, ApiErrorName(code), code);
            return false;
        }
        std::lock_guard lock(m_lock);
        const PortKey key{true, info->PortNo1};
        if (!IsLatest(ticket, &key)) {
            return true;
        }
        // Tells apart the two meanings of a missing port: a known one was removed, while an
        // unknown one means the model and the event disagree.
        const bool known = m_physical.count(info->PortNo1) != 0;
        if (found) {
            change = known ? "refresh" : "added";
            m_physical[info->PortNo1] = PhysicalRecord(info->PortNo1, word);
        } else if (!known) {
            ShellLog(kLevelError,
                     "CZelkShellIface::apiUpdatePort: (%u) Physical port(%u) is not found.", 1171,
                     info->PortNo1);
            // No ticket is recorded, and the false result makes OnRefreshPort read all ports.
            return false;
        } else {
            change = "removed";
            m_physical.erase(info->PortNo1);
        }
        m_portTickets[key] = ticket;
    } else {
        ShellLog(kLevelError, "CZelkShellIface::apiUpdatePort:  (%u): Unknown port type %u", 1216,
                 info->PortType);
        return false;
    }
    ShellLog(kLevelDebug, "CZelkShellIface::apiUpdatePort: (%u) (%s) PortNo1(%u) PortNo2(%u) is %s",
             1248, typeName, info->PortNo1, info->PortNo2, change);
    return true;
}

// Creates a pair or changes the settings of an existing one. It returns true or throws a pointer
// the caller has to take over; it never returns false. The model's maps are not touched here.
bool CZelkShellIface::AddPair(std::uint32_t port1, std::uint32_t port2,
                              std::uint32_t bitrateEmulation, std::uint32_t pinout,
                              std::uint32_t dtrToDcd, std::uint32_t dtrToRi) {
    ShellLog(kLevelTrace, "CZelkShellIface::AddPair:  (%u): ...", 834);
    const QmZelkPair pair{port1, port2, bitrateEmulation, pinout, dtrToDcd, dtrToRi};
    if (Api().QmZelkSetPairEx(&pair)) {
        return true;
    }
    const std::uint32_t code = Api().QmZelkGetLastError();
    ShellLog(kLevelError, "CZelkShellIface::AddPair: (848): failed. Err=%s", ApiErrorName(code));
    throw new COkvException(code, "ZelkShellIface", 850);
}

bool CZelkShellIface::AddLoopbackPort(std::uint32_t port, std::uint32_t bitrateEmulation,
                                      std::uint32_t dtrToDcd, std::uint32_t dtrToRi) {
    ShellLog(kLevelTrace, "CZelkShellIface::AddLoopbackPort:  (%u): ...", 819);
    // A second port of 0 together with the loopback pinout is how the pair request expresses a
    // loopback.
    return AddPair(port, 0, bitrateEmulation, qmzelkPinoutLoopback, dtrToDcd, dtrToRi);
}

std::uint32_t CZelkShellIface::Enabled() const {
    std::lock_guard lock(m_lock);
    return m_enabled;
}

std::size_t CZelkShellIface::VirtualPortCount() const {
    std::lock_guard lock(m_lock);
    return m_virtual.size();
}

// Pass 0 as port2 for a loopback. One open end is enough for true. A number missing from the model
// throws, so callers need a handler that takes over the exception; the lock is released on the way
// out.
bool CZelkShellIface::IsPairOpened(std::uint32_t port1, std::uint32_t port2) const {
    std::lock_guard lock(m_lock);
    const auto first = m_virtual.find(port1);
    if (first == m_virtual.end()) {
        throw new COkvException(platform::ERROR_FILE_NOT_FOUND, "ZelkShellIface", 667);
    }
    bool opened = first->second.PortOpened != 0;
    if (port2 != 0) {
        const auto second = m_virtual.find(port2);
        if (second == m_virtual.end()) {
            throw new COkvException(platform::ERROR_FILE_NOT_FOUND, "ZelkShellIface", 678);
        }
        opened = opened || second->second.PortOpened != 0;
    }
    return opened;
}

bool CZelkShellIface::AnyVirtualPortOpened() const {
    std::lock_guard lock(m_lock);
    // False after MarkUnreachable, which resets the open flag of the virtual ports.
    return std::any_of(m_virtual.begin(), m_virtual.end(),
                       [](const auto& entry) { return entry.second.PortOpened != 0; });
}

std::vector<PortRecord> CZelkShellIface::GetPortList() const {
    std::lock_guard lock(m_lock);
    std::vector<PortRecord> list;
    for (const auto& [port, record] : m_physical) {
        // Physical ports with a nonzero info word are left out of the list.
        if (record.PhysicalInfo == 0) {
            list.push_back(record);
        }
    }
    for (const auto& [port, record] : m_virtual) {
        // Lists a pair once, by its lower number: for 3 and 4 the record of 3 passes because 4 >
        // 3, and the record of 4 is skipped. A loopback passes through its 0.
        if (record.Pair.PortNo2 == 0 || record.Pair.PortNo2 > port) {
            list.push_back(record);
        }
    }
    return list;
}

bool CZelkShellIface::GetVirtualRecord(std::uint32_t port, PortRecord* record) const {
    std::lock_guard lock(m_lock);
    const auto found = m_virtual.find(port);
    // When the port is missing, the caller's record is left as it was.
    if (found == m_virtual.end()) {
        return false;
    }
    *record = found->second;
    return true;
}

bool CZelkShellIface::GetPortRecord(std::uint32_t port, PortRecord* record) const {
    std::lock_guard lock(m_lock);
    auto found = m_virtual.find(port);
    // A virtual port wins over a physical one with the same number.
    if (found == m_virtual.end()) {
        found = m_physical.find(port);
        if (found == m_physical.end()) {
            return false;
        }
    }
    *record = found->second;
    return true;
}

std::map<std::uint32_t, std::uint32_t> CZelkShellIface::FreePorts(std::uint32_t highest) const {
    // A huge MaxPortNo cannot make the list grow past the numbers a port can have.
    highest = std::min(highest, kHighestComNumber);
    // The value tells the kinds apart: 0 for a number nobody uses, 1 for a physical port whose
    // info word is 0. A limit below the lowest number starts with an empty list.
    std::map<std::uint32_t, std::uint32_t> free;
    for (std::uint32_t port = kLowestComNumber; port <= highest; ++port) {
        // The numbers rise, so the end is the right hint and each insertion avoids a search.
        free.emplace_hint(free.end(), port, 0);
    }
    std::lock_guard lock(m_lock);
    for (const auto& [port, record] : m_physical) {
        if (record.Physical != 0 && record.PhysicalInfo == 0) {
            free[port] = 1;
        } else {
            free.erase(port);
        }
    }
    // Comes after the physical ports, so that a number marked with 1 above is still withdrawn if a
    // virtual port uses it.
    for (const auto& entry : m_virtual) {
        free.erase(entry.first);
    }
    return free;
}

// Only the event type and port numbers are handed over, no record.
void CZelkShellIface::Post(int type, std::uint32_t portNo1, std::uint32_t portNo2) const {
    m_events->Post(type, portNo1, portNo2);
}

}  // namespace zelk
