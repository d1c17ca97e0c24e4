/*
 * Connects the pipe server with the product engine in both directions. Requests come in on the
 * server's side through methods such as AddPair, which call the engine, turn its exceptions into
 * status codes and broadcast a refresh to the clients. Events come from the engine's side: most
 * are broadcast at once, while port state changes are queued for the notification thread. Requests
 * and events read m_pipeServer and m_engine atomically without m_ifaceLock, which orders Run, Stop
 * and the destructor's check. Run brings everything up, and Stop has to come before the delete.
 */
#include "src/service/api/ZelkIface.h"

#include <algorithm>
#include <cstdarg>
#include <exception>

#include "common/QmLoggerCore.h"
#include "common/attributes.h"
#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "src/service/api/PipeServerHeir.h"
#include "src/service/engine/ZelkEngine.h"
#include "src/service/pipe/PipeName.h"
#include "src/service/protocol/ApiCommands.h"
#include "src/service/protocol/ApiNotifications.h"

namespace {

namespace protocol = tandemix::protocol;

constexpr const char* kModule = "ZelkIface";
constexpr std::uint32_t kLineThread = 123;
constexpr std::uint32_t kLinePipe = 126;

// Why the pipe's socket could not be set up, as its owner can act on it.
std::string PipeFailureText(const std::string& path, std::uint32_t error) {
    // Stays null for a code that has no cause listed here; the system's own text for the error is
    // used then.
    const char* why = nullptr;
    switch (error) {
        case platform::ERROR_FILE_EXISTS:
            why = "something that is not a socket stands in its place; remove it";
            break;
        case platform::ERROR_ALREADY_EXISTS:
            why = "another server listens on it";
            break;
        case platform::ERROR_ACCESS_DENIED: {
            // The folder is the path up to its last slash, for example /run/x for /run/x/pipe. A
            // reason from FolderRefusal is reported as it is; the general sentence below serves
            // when it has none.
            const std::string refusal =
                platform::FolderRefusal(path.substr(0, path.find_last_of('/')));
            if (!refusal.empty()) {
                return platform::Format("the pipe %s cannot be set up: %s", path.c_str(),
                                        refusal.c_str());
            }
            why = "its folder belongs to another user or cannot be made private";
            break;
        }
        default:
            break;
    }
    if (why != nullptr) {
        return platform::Format("the pipe %s cannot be set up: %s", path.c_str(), why);
    }
    char text[256] = {};
    CQmLogger::FormatSystemError(error, text, sizeof text);
    return platform::Format("the pipe %s cannot be set up: %s", path.c_str(), text);
}

}  // namespace

CZelkIface::CZelkIface(QmLoggerPtr logger) : m_pLogger(std::move(logger)) {
    Log(IQmLogger::kDebug, "CZelkIface::CZelkIface:  (%u): Begin constructor.", __LINE__);
}

CZelkIface::~CZelkIface() {
    bool stopped = false;
    {
        // The lock is held for this reading alone. Stop takes the same mutex, and calling it from
        // inside this block would lock the mutex twice on one thread.
        std::lock_guard guard(m_ifaceLock);
        stopped = m_stopped.load() != 0;
    }
    if (!stopped) {
        Log(IQmLogger::kError,
            "CApiPipeServer::~CApiPipeServer(): Stop() method was not called before delete "
            "object.");
        // The threads must not outlive the object they run in.
        Stop();
    }
    Log(IQmLogger::kInfo, "CZelkIface::~CZelkIface:  (%u): API pipe server destroyed.", __LINE__);
}

std::string CZelkIface::SocketPath() {
    return okvlib::PipeSocketPath(okvlib::PipePath(okvlib::kServicePipeName));
}

// Brings the parts up in a fixed order: listening socket, server threads, notification thread,
// engine. Parts that exist already are kept, so a call that failed at the thread can be repeated.
// m_stopped becomes 0 only once server and thread exist, so a call that threw before that is not
// taken for a running server.
void CZelkIface::Run(CZelkEngine* engine) {
    std::lock_guard guard(m_ifaceLock);
    if (m_stopped.load() == 0) {
        Log(IQmLogger::kInfo, "CZelkIface::Run:  (%u): API pipe server already running.", __LINE__);
        return;
    }
    Log(IQmLogger::kDebug, "CZelkIface::Run:  (%u): Running API pipe server...", __LINE__);
    if (m_pipeServer.load() == nullptr) {
        // Owned by the unique_ptr until it listens: a throw below destroys it and leaves
        // m_pipeServer null, so a later Run builds a new one.
        auto server =
            std::make_unique<CPipeServerHeir>(this, okvlib::kServicePipeName, false, kMaxInstances,
                                              new COkvSecattrLocalLI(), kBufferSize, kBufferSize);
        // The socket listens before the service counts as running: a pipe that cannot be set up
        // fails the start instead of leaving a service that nobody can reach.
        const std::uint32_t error = server->Listen();
        if (error != platform::ERROR_SUCCESS) {
            Log(IQmLogger::kError, "CZelkIface::Run:  (%u): The pipe %s cannot be set up (%u).",
                __LINE__, SocketPath().c_str(), error);
            throw new COkvException(error, kModule, kLinePipe,
                                    PipeFailureText(SocketPath(), error));
        }
        // From here on requests can arrive although m_engine is stored only further down. This is
        // why the request methods test the engine for null before they use it.
        server->ResumeThreads();
        m_pipeServer = server.release();
    }
    Log(IQmLogger::kInfo, "CZelkIface::Run:  (%u): API pipe server running.", __LINE__);
    if (!m_notifyThread.joinable()) {
        {
            std::lock_guard queue(m_queueLock);
            // Stop leaves this flag set, and a thread started after a Stop would return at once
            // without the reset. Ports still queued from before are handled by the new thread.
            m_stopNotify = false;
        }
        try {
            m_notifyThread = std::thread([this] { NotifyPortChangeThread(); });
        } catch (const std::exception& e) {
            // A thread that cannot be started raises a standard exception, which is turned into
            // the same COkvException pointer that a failing pipe raises.
            throw new COkvException(platform::ERROR_NOT_ENOUGH_MEMORY, kModule, kLineThread,
                                    e.what());
        }
    }
    m_stopped = 0;
    Log(IQmLogger::kDebug, "CZelkIface::Run:  (%u): Runing product engine...", __LINE__);
    if (engine == nullptr) {
        Log(IQmLogger::kError, "CZelkIface::Run:  (%u): Engine initialization failed.", __LINE__);
        return;
    }
    // Stored before Start, so that a request or port event arriving while Start runs finds the
    // engine.
    m_engine = engine;
    Log(IQmLogger::kDebug, "CZelkIface::Run:  (%u): Runing product engine...", __LINE__);
    engine->Start();
}

// Ends the notification thread first, then the server and its connections. It can be called again,
// since a joined thread and a cleared pointer are skipped. It waits for the threads while holding
// m_ifaceLock, so nothing they run may take that lock or call Run or Stop.
void CZelkIface::Stop() {
    std::lock_guard guard(m_ifaceLock);
    if (m_notifyThread.joinable()) {
        {
            std::lock_guard queue(m_queueLock);
            // Set under the lock that the thread holds while it tests the flag. Without it the
            // change could fall between the test and the sleep; the wake-up would be lost and the
            // join below could wait forever.
            m_stopNotify = true;
        }
        m_queueEvent.notify_all();
        m_notifyThread.join();
    }
    if (CPipeServerHeir* server = m_pipeServer.load()) {
        server->StopThreads();
        server->CloseAll();
        // Cleared before the delete, so that a Broadcast starting from now on finds no server.
        m_pipeServer = nullptr;
        delete server;
    }
    m_stopped = 1;
}

// Refreshes one port per turn, in the order in which the changes were queued. The lock covers the
// queue but not the engine call, so OnPortStateChanged can add ports while a refresh runs, even
// from within that refresh.
void CZelkIface::NotifyPortChangeThread() {
    for (;;) {
        std::uint32_t port = 0;
        {
            std::unique_lock queue(m_queueLock);
            m_queueEvent.wait(queue, [this] { return m_stopNotify || !m_queue.empty(); });
            // A stop wins over waiting ports: with three still queued the thread returns and the
            // three stay in the queue.
            if (m_stopNotify) {
                return;
            }
            port = m_queue.front();
            m_queue.pop_front();
        }
        CZelkEngine* const engine = m_engine.load();
        if (engine == nullptr) {
            Log(IQmLogger::kError,
                "CZelkIface::NotifyPortChangeThread:  (%u): Engine is not initialized.", __LINE__);
            // The port has left the queue already, so its event is dropped and not kept until an
            // engine is there.
            continue;
        }
        if (port == 0) {
            continue;
        }
        try {
            engine->OnRefreshPort(port);
        } catch (COkvException* e) {
            // The failure of one port is logged and the loop goes on with the next.
            HandlerError("CZelkIface::NotifyPortChangeThread", __LINE__, e);
        }
    }
}

void CZelkIface::OnRefreshAll() {
    OnGeneralRefresh(protocol::kGeneralRefreshAll);
}

// Only queues the number, so the caller does not wait for the refresh. Repeats are not merged:
// port 7 reported twice is refreshed twice.
void CZelkIface::OnPortStateChanged(std::uint32_t port) {
    {
        std::lock_guard queue(m_queueLock);
        m_queue.push_back(port);
    }
    m_queueEvent.notify_one();
}

// Tells two kinds of failure apart: *noServer is true when there is no pipe server and false when
// the server could not send. OnGeneralRefresh logs the first as an error, while SendNewEnableState
// passes over it silently.
bool CZelkIface::Broadcast(const std::vector<std::uint8_t>& bytes, bool* noServer) {
    CPipeServerHeir* const server = m_pipeServer.load();
    *noServer = server == nullptr;
    if (server == nullptr) {
        return false;
    }
    return server->SendToAll(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

void CZelkIface::OnGeneralRefresh(std::uint32_t subtype) {
    bool noServer = false;
    const bool sent = Broadcast(protocol::BuildGeneralNotification(subtype).Bytes(), &noServer);
    if (noServer) {
        Log(IQmLogger::kError,
            "CZelkIface::OnGeneralRefresh:  (%u): Pipe server not yet initialized.", __LINE__);
    } else if (sent) {
        Log(IQmLogger::kDebug,
            "CZelkIface::OnGeneralRefresh:  (%u): Notification to API was sent "
            "(eQmZelkEventGeneral. subtype = %d).",
            __LINE__, static_cast<int>(subtype));
    } else {
        Log(IQmLogger::kError,
            "CZelkIface::OnGeneralRefresh:  (%u): Error send eQmZelkEventGeneral notification "
            "(subtype = %d).",
            __LINE__, static_cast<int>(subtype));
    }
}

// Returns true on each path; a failed send shows only in the log.
bool CZelkIface::SendNewEnableState(std::uint32_t enabled, std::uint32_t reserved) {
    bool noServer = false;
    const bool sent =
        Broadcast(protocol::BuildEnableStateNotification(enabled, reserved).Bytes(), &noServer);
    if (noServer) {
        return true;
    }
    if (sent) {
        Log(IQmLogger::kDebug,
            "CZelkIface::SendNewEnableState:  (%u): Notification to API was sent (Enable: %d).",
            __LINE__, static_cast<int>(enabled));
    } else {
        Log(IQmLogger::kError,
            "CZelkIface::SendNewEnableState:  (%u): Error send eQmZelkEnableDisableStateChanged "
            "notification (Enable: %d).",
            __LINE__, static_cast<int>(enabled));
    }
    return true;
}

void CZelkIface::OnEnableStateChanged(std::uint32_t enabled, std::uint32_t reserved) {
    SendNewEnableState(enabled, reserved);
    Log(IQmLogger::kInfo,
        "CZelkIface::OnEnableStateChanged:  (%u): New Enable/Disable state was sent to API "
        "(state: %s).",
        __LINE__, enabled != 0 ? "Enabled" : "Disabled");
}

namespace {

// The records of one port for its device notification: its physical record (physical reports
// only), its virtual record and the virtual record of its partner, in that order.
std::vector<protocol::QmZelkPortRecord> SelectPortRecords(
    const std::vector<protocol::QmZelkPortRecord>& all, std::uint32_t port,
    std::uint32_t physical) {
    // Take a list with physical port 3, virtual port 3 paired with 4, and virtual port 4 paired
    // with 3. For port 3 a physical report selects all three records, a virtual report the two
    // virtual ones.
    std::vector<protocol::QmZelkPortRecord> selected;
    const auto numbered = [&all](auto from, std::uint32_t number) {
        return std::find_if(from, all.end(),
                            [number](const auto& r) { return r.Pair.PortNo1 == number; });
    };
    auto own = numbered(all.begin(), port);
    // One number can occur as a physical and as a virtual port. When the first hit is physical,
    // the search goes on behind it for the virtual record. The physical record is thus selected
    // only if it stands before the virtual one.
    if (own != all.end() && own->Physical != 0) {
        if (physical == 1) {
            selected.push_back(*own);
        }
        own = numbered(own + 1, port);
    }
    if (own == all.end() || own->Physical != 0) {
        return selected;
    }
    selected.push_back(*own);
    const std::uint32_t partner = own->Pair.PortNo2;
    if (partner == 0) {
        return selected;
    }
    // Searched from the start of the list, because the partner may stand before the port itself.
    // Physical records with the partner's number are passed over.
    const auto other = std::find_if(all.begin(), all.end(), [partner](const auto& r) {
        return r.Physical == 0 && r.Pair.PortNo1 == partner;
    });
    if (other != all.end()) {
        selected.push_back(*other);
    }
    return selected;
}

}  // namespace

void CZelkIface::OnNewPortArrivedOrDisappeared(std::uint32_t change, std::uint32_t port,
                                               std::uint32_t physical) {
    Log(IQmLogger::kDebug, "CZelkIface::OnNewPortArrivedOrDisappeared: begin...");
    const std::uint32_t arrived = change != kPortRemoved ? 1 : 0;
    const char* const word = arrived != 0 ? "new" : "disappeared";
    bool succeeded = false;
    CZelkEngine* const engine = m_engine.load();
    try {
        if (engine != nullptr) {
            std::vector<QmZelkPortRecord> all;
            engine->FillPortRecords(all);
            const auto selected = SelectPortRecords(all, port, physical);
            if (arrived != 0) {
                Log(IQmLogger::kDebug,
                    "CZelkIface::OnNewPortArrivedOrDisappeared: Port(%u) is arrived", port);
            } else {
                Log(IQmLogger::kDebug,
                    "CZelkIface::OnNewPortArrivedOrDisappeared: Port(%u) is disappeared", port);
            }
            // An arrived port has to be in the list, or there would be nothing to tell the clients
            // about it. A port that has disappeared may have no record left, and its notification
            // goes out even with an empty selection.
            if (arrived != 0 && selected.empty()) {
                Log(IQmLogger::kError,
                    "CZelkIface::OnNewPortArrivedOrDisappeared: Port not found in the ports list.");
            } else {
                succeeded = true;
                if (SendPortArrivalNotification(arrived, physical, port, selected)) {
                    Log(IQmLogger::kDebug,
                        "CZelkIface::OnNewPortArrivedOrDisappeared:  (%u): Port info about %s "
                        "port(%u) was sent to API.",
                        __LINE__, word, port);
                } else {
                    Log(IQmLogger::kDebug,
                        "CZelkIface::OnNewPortArrivedOrDisappeared:  (%u): Failed to send port "
                        "info about %s port(%u) to API.",
                        __LINE__, word, port);
                }
            }
        }
    } catch (COkvException* caught) {
        const auto e = okvlib::OwnException(caught);
        Log(IQmLogger::kError,
            "CZelkIface::OnNewPortArrivedOrDisappeared:  (%u): Exception: Module(\"%s\"), "
            "Line(%d), Desc(\"%s\"): Error = %u.",
            __LINE__, e->Module.c_str(), static_cast<int>(e->Line), e->Desc.c_str(), e->Error);
        // The exception may come from the sending, after the flag was set, so the flag is taken
        // back.
        succeeded = false;
    }
    Log(IQmLogger::kDebug, "CZelkIface::OnNewPortArrivedOrDisappeared: end. Status=%s",
        succeeded ? "Succeeded" : "Failes");
}

// Returns false when the notification could not be built. A missing server and a failed broadcast
// both return true, the latter with an error line in the log.
bool CZelkIface::SendPortArrivalNotification(std::uint32_t arrived, std::uint32_t physical,
                                             std::uint32_t port,
                                             const std::vector<QmZelkPortRecord>& records) {
    if (m_pipeServer.load() == nullptr) {
        return true;
    }
    std::vector<std::uint8_t> bytes;
    try {
        bytes =
            protocol::BuildDeviceNotification(port, arrived != 0, physical != 0, records).Bytes();
    } catch (const std::exception&) {
        Log(IQmLogger::kError,
            "CZelkIface::SendPortArrivalNotification:  (%u): FATAL: Insufficient memory error "
            "(trying to allocate %u bytes).",
            __LINE__,
            static_cast<std::uint32_t>(protocol::kDeviceRecordsOffset +
                                       records.size() * QmZelkPortRecord::kSize));
        return false;
    }
    bool noServer = false;
    const char* const word = arrived != 0 ? "arrived" : "disappeared";
    // The server can go away after the check at the top, so its absence is tested again here and
    // does not count as an error.
    if (Broadcast(bytes, &noServer) || noServer) {
        Log(IQmLogger::kDebug,
            "CZelkIface::SendPortArrivalNotification:  (%u): Notification to API was sent - "
            "port(%u) %s).",
            __LINE__, port, word);
    } else {
        Log(IQmLogger::kError,
            "CZelkIface::SendPortArrivalNotification:  (%u): Error send eQmZelkDeviceAddRemove "
            "notification - port(%u) %s).",
            __LINE__, port, word);
    }
    return true;
}

// Turns an engine exception into a status that can be sent to a client: takes ownership of e, logs
// it and returns its error code. The caller must not use e afterwards.
std::uint32_t CZelkIface::HandlerError(const char* where, std::uint32_t line, COkvException* e) {
    const auto owned = okvlib::OwnException(e);
    Log(IQmLogger::kError,
        "%s:  (%u): Exception: Module(\"%s\"), Line(%d), Desc(\"%s\"): Error = %u.", where, line,
        owned->Module.c_str(), static_cast<int>(owned->Line), owned->Desc.c_str(), owned->Error);
    return owned->Error;
}

std::uint32_t CZelkIface::AddPair(QmZelkPair record) {
    CZelkEngine* const engine = m_engine.load();
    if (engine == nullptr) {
        return platform::ERROR_INTERNAL_ERROR;
    }
    // The record is this method's own copy, so the rewrite does not reach the caller. Ports 5 and
    // 5 become 5 and 0 with the loopback pinout and go to AddLoopback. Ports 5 and 6 go to the
    // engine's AddPair, even with the loopback pinout.
    if (record.PortNo1 == record.PortNo2) {
        record.PortNo2 = 0;
        record.Pinout = protocol::qmzelkPinoutLoopback;
    }
    std::uint32_t status = platform::ERROR_SUCCESS;
    try {
        if (record.Pinout == protocol::qmzelkPinoutLoopback && record.PortNo2 == 0) {
            engine->AddLoopback(&record);
        } else {
            engine->AddPair(&record);
        }
    } catch (COkvException* e) {
        status = HandlerError("CZelkIface::AddPair", __LINE__, e);
    }
    if (status == platform::ERROR_SUCCESS) {
        // The command code doubles as the subtype of the notification. Whether the broadcast
        // succeeds does not alter the status returned.
        OnGeneralRefresh(protocol::ZelkServiceApi::nServiceAddPair);
    }
    return status;
}

std::uint32_t CZelkIface::RemovePair(std::uint32_t port1, std::uint32_t port2) {
    CZelkEngine* const engine = m_engine.load();
    if (engine == nullptr) {
        return platform::ERROR_INTERNAL_ERROR;
    }
    // Ports 5 and 5 name a loopback just as 5 and 0 do, and both end in RemoveLoopback(5); ports 5
    // and 6 go to the engine's RemovePair.
    if (port2 == port1) {
        port2 = 0;
    }
    std::uint32_t status = platform::ERROR_SUCCESS;
    try {
        if (port2 != 0) {
            engine->RemovePair(port1, port2);
        } else {
            engine->RemoveLoopback(port1);
        }
    } catch (COkvException* e) {
        status = HandlerError("CZelkIface::RemovePair", __LINE__, e);
    }
    // A pair that was not found triggers a refresh too, since the asking client's list may be out
    // of date. The client still receives ERROR_NOT_FOUND.
    if (status == platform::ERROR_SUCCESS || status == platform::ERROR_NOT_FOUND) {
        OnGeneralRefresh(protocol::ZelkServiceApi::nServiceRemovePair);
    }
    return status;
}

std::uint32_t CZelkIface::RemoveAll() {
    CZelkEngine* const engine = m_engine.load();
    if (engine == nullptr) {
        return platform::ERROR_INTERNAL_ERROR;
    }
    std::uint32_t status = platform::ERROR_SUCCESS;
    try {
        engine->RemoveAll();
    } catch (COkvException* e) {
        status = HandlerError("CZelkIface::RemoveAll", __LINE__, e);
    }
    if (status == platform::ERROR_SUCCESS || status == platform::ERROR_NOT_FOUND) {
        OnGeneralRefresh(protocol::ZelkServiceApi::nServiceRemoveAll);
    }
    return status;
}

std::uint32_t CZelkIface::EnablePortsAsync(std::uint32_t value) {
    CZelkEngine* const engine = m_engine.load();
    if (engine == nullptr) {
        return platform::ERROR_INTERNAL_ERROR;
    }
    // The engine switches the ports on a thread, so ERROR_SUCCESS means that the request was
    // handed over, not that the ports have changed.
    engine->EnablePortsInThread(value);
    return platform::ERROR_SUCCESS;
}

std::uint32_t CZelkIface::SetCheckUpdateValue(std::uint32_t value) {
    CZelkEngine* const engine = m_engine.load();
    if (engine == nullptr) {
        return platform::ERROR_INTERNAL_ERROR;
    }
    try {
        engine->SetCheckForNewVersion(value, 1);
    } catch (COkvException* e) {
        return HandlerError("CZelkIface::SetCheckUpdateValue", __LINE__, e);
    }
    return platform::ERROR_SUCCESS;
}

bool CZelkIface::GetPorts(std::vector<QmZelkPortRecord>& records) {
    CZelkEngine* const engine = m_engine.load();
    if (engine == nullptr) {
        Log(IQmLogger::kError, "CZelkIface::GetPorts: (%u): Engine was not initilized yet.",
            __LINE__);
        return false;
    }
    try {
        // Fills the caller's vector directly, so after a false result its content must not be
        // relied on.
        engine->FillPortRecords(records);
    } catch (COkvException* e) {
        HandlerError("CZelkIface::GetPorts", __LINE__, e);
        return false;
    }
    return true;
}

bool CZelkIface::GetProgramStateValues(std::uint32_t* enabled, std::uint32_t* reserved) {
    CZelkEngine* const engine = m_engine.load();
    if (engine == nullptr) {
        // Both outputs stay untouched here, so the caller has to look at the result first.
        return false;
    }
    *enabled = engine->IsEnabled();
    *reserved = 0;
    return true;
}

void CZelkIface::StoreApiVersion(std::uint64_t connection, const QmZelkVersion& version) {
    m_versions.Store(connection, version);
}

tandemix::protocol::QmZelkVersion CZelkIface::GetApiVersionBlock(std::uint64_t connection) {
    return m_versions.Get(connection);
}

// Only an equal version number matches. A client that has announced nothing reads as 0 and is
// logged at debug level, as this is normal before nServiceInformApiVersion; any other mismatch is
// an error line. Dispatch asks for each request, so the line can repeat.
bool CZelkIface::IsApiCompatible(std::uint64_t connection) {
    const std::uint32_t version = m_versions.Get(connection).Version;
    if (version == protocol::kProgramVersion) {
        return true;
    }
    Log(version != 0 ? IQmLogger::kError : IQmLogger::kDebug,
        "CZelkIface::IsApiCompatible:  (%u): Api version [0x%X] is not compatible with service "
        "version [0x%X].",
        __LINE__, version, protocol::kProgramVersion);
    return false;
}

void CZelkIface::ForgetConnection(std::uint64_t connection) {
    m_versions.Forget(connection);
}

void CZelkIface::Log(std::uint32_t level, const char* format, ...) {
    // Leaves before va_start, so a missing logger needs no va_end and callers need no check of
    // their own.
    if (!m_pLogger) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_pLogger->VLog(level, format, args);
    va_end(args);
}
