// The driver packets of a virtual port: the read loop, the handling of the packets a read
// carries, the queue handlers and the posting of the port's own signals.
//
// The road of a byte from program A (on port A) to program B (on its peer B), in five steps. The
// driver layer (platform/driver) runs a session's ports on a few loop threads (one for two cores,
// at most eight). A port reads its program on its own loop and its peer's writes toward it are
// taken on the peer's loop: a pair's ends (COM 2k-1 and 2k) get a loop each while loops are to
// spare, one loop for both once the loops are shared (platform/driver/LoopPlan.h; the stored
// pairs of an enable are placed as one batch, announced before they are plugged). So the
// direction A->B runs whole on A's loop thread, and B->A on B's (the same thread, or another
// at the same time), with no hand-over between threads on the steady path. A loop whose turns
// carry short messages keeps to its CPU for a while (platform/driver/CpuHold.h), streams move
// freely:
//  1. A writes into its pseudo-terminal slave; the kernel keeps it in the pty (copy 1).
//  2. A's loop: PtySession::ReadMaster reads A's master (copy 2); DriverPort::ProgramData
//     queues it for the bitrate pacing (inboundData_, copy 3); Forward encodes it as SerialData
//     records (outgoingRecords_, copy 4); Pump fills the pending read of A's port device with as
//     many whole packets as its buffer holds (copy 5) and posts the read's completion to the loop
//     itself. While those queues are full, A's master is not read, so A's writes wait. The queues
//     keep their room, so reading and packing allocate nothing once they have grown.
//  3. Same thread, in that posted task: the completion runs ReadFuncDriverDataCallback below
//     right there (an inline completion of the pool I/O). A read that carries records other
//     than serial data (settings, lines), or comes while A's receive lock is held elsewhere,
//     goes to a pool thread instead. HandleReadPackets hands each Data packet through
//     ReceiveZELPacket and SendZELData to the parser (once, at A or at the pass-through node),
//     which gives each SerialData record to B's OnSerialData; B gathers the bytes (copy 6) and,
//     when the read is done, writes them to its device in one WriteFile (copy 7). Open and close
//     packets go to A's event queue (a pool thread). A's next read is posted then, unless B's
//     driver holds more than kWriteBacklogLimit bytes that B's program has not taken: A then
//     waits until B's write completions bring it down.
//  4. Same thread, inside that WriteFile (a write is taken on the loop that brings it: A's loop,
//     which is B's write loop, or a loopback's own loop for its echo; a write from a pool
//     thread, and those after it while it waits, are posted to B's write loop):
//     PortDevice::StartWrite unpacks the records (copy 8) and DriverPort::AddWrite appends them
//     to B's toProgram_ (copy 9), under the lock of B's writers, or holds the write uncompleted
//     while that is full; a task the loop runs next has B's PtyMasterWriter take them (copy 10)
//     and write B's master. The write completes, inline too, once its bytes are in toProgram_.
//  5. B reads its slave.
#include <cstring>

#include "dep/serlib/public_ptr/VirtualPortBasePtr.h"
#include "dep/serlib/stream/LittleEndian.h"
#include "dep/serlib/stream/ZelDataType.h"
#include "platform/driver/DriverPacket.h"
#include "platform/driver/qmzelapi.h"
#include "platform/errors.h"
#include "platform/io.h"
#include "platform/text.h"
#include "platform/threadpool.h"

namespace {

using platform::driver::kPacketDataCapacity;
using platform::driver::kPacketHeaderSize;
using platform::driver::kPacketNameBytes;
using platform::driver::kPacketReadSize;

#define AT(method, line) "CVirtualPortBase::" method ": (" #line ")"

constexpr std::uint32_t kReadSize = static_cast<std::uint32_t>(kPacketReadSize);
constexpr std::uint32_t kOpenRefusal = platform::ERROR_OPERATION_ABORTED;

// The header fields of a packet held in a signal's buffer (at least the header long).
struct PacketView {
    std::uint32_t index = 0;
    std::uint32_t type = 0;
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    std::string name;
};

// The header fields only; the name is decoded where it is logged.
PacketView ViewHeader(const std::uint8_t* bytes) {
    PacketView view;
    view.index = serlib::LoadLe32(bytes);
    view.type = serlib::LoadLe32(bytes + 4 + kPacketNameBytes);
    view.length = serlib::LoadLe32(bytes + 8 + kPacketNameBytes);
    view.data = bytes + kPacketHeaderSize;
    return view;
}

PacketView ViewPacket(const std::uint8_t* bytes) {
    PacketView view = ViewHeader(bytes);
    std::u16string name;
    for (std::size_t at = 4; at + 1 < 4 + kPacketNameBytes; at += 2) {
        const char16_t unit = static_cast<char16_t>(serlib::LoadLe16(bytes + at));
        if (unit == 0) {
            break;
        }
        name.push_back(unit);
    }
    view.name = platform::Utf16ToUtf8(name);
    return view;
}

const std::uint8_t* Bytes(const CVirtualPortBase::SignalPtr& signal) {
    return static_cast<const std::uint8_t*>(signal->m_buffer.Data);
}

bool IsPacket(const CVirtualPortBase::SignalPtr& signal) {
    return signal && signal->m_eSignal == ePortIO_DataReceived &&
           signal->m_buffer.Size >= kPacketHeaderSize;
}

const char* PortDataTypeName(std::uint32_t type) {
    switch (type) {
        case platform::driver::PortDataType_Open:
            return "PortDataType_Open";
        case platform::driver::PortDataType_OpeningError:
            return "PortDataType_OpeningError";
        case platform::driver::PortDataType_OpeningCancel:
            return "PortDataType_OpeningCancel";
        case platform::driver::PortDataType_Close:
            return "PortDataType_Close";
        case platform::driver::PortDataType_Data:
            return "PortDataType_Data";
        case platform::driver::PortDataType_ReadAllowed:
            return "PortDataType_ReadAllowed";
        default:
            return "Unknown value of PortDataType";
    }
}

// The u32 words of a signal's data block; false when it holds fewer.
bool Words(const CVirtualPortBase::SignalPtr& signal, std::uint32_t* words, std::size_t count) {
    if (signal->m_buffer.Size < count * 4 || signal->m_buffer.Data == nullptr) {
        return false;
    }
    std::memcpy(words, signal->m_buffer.Data, count * 4);
    return true;
}

CVirtualPortBase::SignalPtr MakeSignal(VIRTUAL_PORT_SIGNAL value,
                                       std::initializer_list<std::uint32_t> words = {}) {
    if (words.size() == 0) {
        return std::make_shared<VirtualPortSignal>(value);
    }
    return std::make_shared<VirtualPortSignal>(value, words.begin(),
                                               static_cast<std::uint32_t>(words.size() * 4));
}

// Whether every Data packet of a read holds SerialData records only (other packets, opens and
// closes, go to the event queue as they are). False for anything malformed: the pool's path
// handles that.
bool OnlySerialData(const std::uint8_t* buffer, std::uint64_t bytes) {
    std::uint64_t at = 0;
    while (at < bytes) {
        const std::uint64_t left = bytes - at;
        if (left < kPacketHeaderSize) {
            return false;
        }
        const std::uint8_t* packet = buffer + at;
        const std::uint32_t length = serlib::LoadLe32(packet + 8 + kPacketNameBytes);
        if (length > left - kPacketHeaderSize) {
            return false;
        }
        if (serlib::LoadLe32(packet + 4 + kPacketNameBytes) ==
            platform::driver::PortDataType_Data) {
            const std::uint8_t* data = packet + kPacketHeaderSize;
            std::uint32_t offset = 0;
            while (offset < length) {
                if (data[offset] != serlib::SerialData || length - offset < 3) {
                    return false;
                }
                offset += 3 + serlib::LoadLe16(data + offset + 1);
            }
            if (offset != length) {
                return false;
            }
        }
        at += kPacketHeaderSize + length;
    }
    return true;
}

// Resolves a promise that may have been resolved already (a write that reported success at once
// still completes); answers whether this call set it.
bool Resolve(const CVirtualPortBase::SignalPtr& signal, Signal::TASK_ERROR value) {
    try {
        signal->m_result.set_value(value);
        return true;
    } catch (const std::future_error&) {
        return false;
    }
}

}  // namespace

// ---- the read loop -----------------------------------------------------------------------------

bool CVirtualPortBase::ReadDriverRequest(PortIo* io) {
    return PostRead(io, nullptr);
}

bool CVirtualPortBase::PostRead(PortIo* io, PortRequestPtr request) {
    if (io == nullptr) {
        return false;
    }
    const std::uint32_t size = m_burstReads ? kBurstReadSize : kReadSize;
    if (request && request->m_signal && request->m_signal->m_buffer.Size == size) {
        // The buffer of the read just handled takes the next one.
        request->m_overlapped = platform::OVERLAPPED{};
    } else {
        auto signal = std::make_shared<VirtualPortSignal>(ePortIO_DataReceived, size);
        if (signal->m_buffer.Size != size) {
            Log(0, AT("ReadDriverRequest", 1410), "Failed to allocate BufLength = %d GLE=%d",
                static_cast<int>(size), static_cast<int>(platform::GetLastError()));
            return false;
        }
        request = std::make_shared<PortIo::Request>(signal);
    }
    if (!io->AddRequest(request)) {
        return false;
    }
    void* buffer = request->m_signal->m_buffer.Data;
    if (platform::ReadDevice(PortHandle(), buffer, size, &request->m_overlapped)) {
        Log(0, AT("ReadDriverRequest", 1440), "ReadFile(pBuff = 0x%s, BufLength = %d) return TRUE",
            platform::PointerText(buffer).c_str(), static_cast<int>(size));
        // Its completion still comes; the loop ends there.
        m_readLoopEnded = true;
        return false;
    }
    const std::uint32_t error = platform::GetLastError();
    if (error == platform::ERROR_IO_PENDING) {
        if (io->IsStopping()) {
            Log(4, AT("ReadDriverRequest", 1425),
                "ReadFile(pBuff = 0x%s, BufLength = %d): ... ERROR_IO_PENDING. ThreadPoolIo "
                "stops... Cancel request p: 0x%s",
                platform::PointerText(buffer).c_str(), static_cast<int>(size),
                platform::PointerText(request.get()).c_str());
            io->Cancel(request, false);
        } else if (m_pLogger && m_pLogger->IsEnabled(4)) {
            // Every read passes here: the pointer's text is only made when it is logged.
            Log(4, AT("ReadDriverRequest", 1431),
                "ReadFile(pBuff = 0x%s, BufLength = %d): ... ERROR_IO_PENDING...",
                platform::PointerText(buffer).c_str(), static_cast<int>(size));
        }
        return true;
    }
    Log(0, AT("ReadDriverRequest", 1436), "ReadFile(pBuff = 0x%s, BufLength = %d) return GLE=%d",
        platform::PointerText(buffer).c_str(), static_cast<int>(size), static_cast<int>(error));
    io->Cancel(request, true);
    return false;
}

int CVirtualPortBase::ReadFuncDriverDataCallback(std::uint32_t ioResult, PortRequestPtr& request,
                                                 std::uint64_t bytes, PortIo* io) {
    SignalPtr& signal = request->m_signal;
    if (signal->m_eSignal == ePortIO_DataSent) {
        WriteDone(signal->m_buffer.Size);  // taken by the driver, or failed: no longer held
    }
    if (ioResult != 0) {
        // The port's own stop cancels what is pending: that is no failure. A cancel from
        // anywhere else (the driver's port went behind the port's back) is.
        const bool ownCancel =
            ioResult == platform::ERROR_OPERATION_ABORTED && io != nullptr && io->IsStopping();
        Log(ownCancel ? 3 : 0, AT("ReadFuncDriverDataCallback", 1480),
            "port: %d(0x%08x). DriverIO signal %s: io failed err = %d",
            static_cast<int>(PortNumber()), PortNumber(), signal->m_pszName,
            static_cast<int>(ioResult));
        Resolve(signal, Signal::eTaskError_Failed);
        return 0;
    }
    Log(4, AT("ReadFuncDriverDataCallback", 1488), "DriverIO signal %s", signal->m_pszName);
    int result = 1;
    switch (signal->m_eSignal) {
        case ePortIO_DataReceived: {
            if (m_readLoopEnded) {
                Log(0, AT("ReadFuncDriverDataCallback", 1493),
                    "packet of a read that completed at once dropped; reading stopped");
                break;
            }
            const std::uint32_t size = signal->m_buffer.Size;
            const std::uint8_t* packets = Bytes(signal);
            const std::uint64_t length = std::min<std::uint64_t>(bytes, size);
            // On the driver's I/O thread a read is handled there only when it carries serial
            // data alone and the receive lock is free. Other records (settings, lines) reach the
            // ring's node mutexes and the driver calls, which a thread that waits for this one
            // (an open, a close, an unplug on the event queue) may hold; so may the receive lock.
            const bool here = platform::CompletionsRunHere();
            std::unique_lock<CReceiveLock> held;
            if (here) {
                if (!OnlySerialData(packets, length) || !m_receiveLock.try_lock()) {
                    return PortIo::kRunOnPool;
                }
                held = std::unique_lock(m_receiveLock, std::adopt_lock);
            }
            const bool handled = HandleReadPackets(packets, length, here);
            if (held) {
                held.unlock();  // the next read is posted without it
            }
            if (!handled) {
                break;  // a queue is stopping: the read loop ends
            }
            // A read that came back more than half full is followed by burst reads, a short one
            // by small reads again.
            m_burstReads = bytes > size / 2 || (size > kReadSize && bytes > kReadSize);
            if (ContinueReading(request)) {
                result = PostRead(io, request) ? 1 : 0;
            }
            break;
        }
        case ePortIO_DataSent:
            // Nobody waits for a data write's result (WriteDone above accounts for it), and
            // setting a promise costs a system call: its result is left unset, which is no
            // broken promise while no future was taken.
            break;
        default:
            Log(0, AT("ReadFuncDriverDataCallback", 1515),
                "signal %s not supported as IO completion signal", signal->m_pszName);
            break;
    }
    Log(3, AT("ReadFuncDriverDataCallback", 1519), "signal %s: IoResult %d", signal->m_pszName,
        result);
    return result;
}

bool CVirtualPortBase::HandleReadPackets(const std::uint8_t* buffer, std::uint64_t bytes,
                                         bool receiveHeld) {
    // Data packets are handed to the ring here, on the completion's thread, in the order the
    // driver wrote them; a close (after the data read before it) and every other packet go to
    // the event queue. Serial data for the peer is gathered and written once the read is done.
    bool queued = true;
    BeginBatch();
    std::uint64_t at = 0;
    while (at < bytes) {
        const std::uint8_t* packet = buffer + at;
        const std::uint64_t left = bytes - at;
        const std::uint32_t length = left >= kPacketHeaderSize ? serlib::LoadLe32(packet + 76) : 0;
        if (left < kPacketHeaderSize || length > left - kPacketHeaderSize ||
            length > kPacketDataCapacity) {
            // The driver hands whole packets; a torn one is dropped, the loop goes on.
            Log(0, AT("ReadFuncDriverDataCallback", 1502),
                "malformed packet dropped (%u bytes received, length field %u)",
                static_cast<unsigned>(left), length);
            break;
        }
        const std::uint32_t size = static_cast<std::uint32_t>(kPacketHeaderSize) + length;
        if (ViewHeader(packet).type == platform::driver::PortDataType_Data) {
            // An unplug holds the receive lock while it stops the I/O: give up on the data then.
            if (receiveHeld) {
                if (!m_dataStopping) {
                    ReceiveZELPacket(packet, size);
                }
            } else if (!m_dataStopping &&
                       m_receiveLock.lock_unless([this] { return m_dataStopping.load(); })) {
                std::lock_guard guard(m_receiveLock, std::adopt_lock);
                ReceiveZELPacket(packet, size);
            }
        } else {
            EndBatch();  // what the data before it carried reaches the peer first
            BeginBatch();
            queued = QueuePacketCopy(packet, size) && queued;
        }
        at += size;
    }
    EndBatch();
    return queued;
}

bool CVirtualPortBase::QueuePacketCopy(const std::uint8_t* packet, std::uint32_t size) {
    auto signal = std::make_shared<VirtualPortSignal>(ePortIO_DataReceived, packet, size);
    if (signal->m_buffer.Size != size) {
        return false;
    }
    auto events = EventQueue();
    return events && events->Push(signal);
}

// ---- posting -----------------------------------------------------------------------------------

bool CVirtualPortBase::PostSignal(SignalPtr signal) {
    auto events = EventQueue();
    if (!events) {
        return false;
    }
    if (!events->Push(signal)) {
        OnRequestDone(-1, 0, 0);
        return false;
    }
    return true;
}

bool CVirtualPortBase::PostAvailable(std::uint32_t value) {
    return PostSignal(MakeSignal(ePortSignal_Available, {value}));
}

std::future<Signal::TASK_ERROR> CVirtualPortBase::PostCompletePlug(std::uint32_t driverIndex,
                                                                   std::uint32_t plugError) {
    SignalPtr signal = MakeSignal(ePortSignal_CompletePlug, {driverIndex, plugError});
    std::future<Signal::TASK_ERROR> result = signal->m_result.get_future();
    auto events = EventQueue();
    if (!events || !events->Push(signal)) {
        Resolve(signal, Signal::eTaskError_Failed);
        MarkPlugCompleted();
    }
    return result;
}

Signal::TASK_ERROR CVirtualPortBase::PostStartPlugAndWait(std::uint32_t) {
    std::uint32_t sessionId;
    {
        std::lock_guard guard(m_infoMutex);
        sessionId = m_portInfo.SessionId;
    }
    SignalPtr signal = MakeSignal(ePortSignal_StartPlug, {sessionId, 0, 0});
    std::future<Signal::TASK_ERROR> result = signal->m_result.get_future();
    if (!PostSignal(signal)) {
        return Signal::eTaskError_Failed;
    }
    signal.reset();
    try {
        return result.get();
    } catch (const std::future_error& error) {
        Log(0, AT("PostStartPlugAndWait", 1600), "plug signal dropped: %s", error.what());
        return Signal::eTaskError_Failed;
    }
}

void CVirtualPortBase::OnRingClosed() {
    if (m_awaitingRing.exchange(false)) {
        PostSignal(MakeSignal(ePortSignal_RingClosed));
    }
}

bool CVirtualPortBase::PostConfirmOpen(std::uint32_t opened, std::uint32_t error) {
    return PostSignal(MakeSignal(ePortSignal_ConfirmOpen, {opened, error}));
}

bool CVirtualPortBase::PostConfirmClose(std::uint32_t queryError) {
    return PostSignal(MakeSignal(ePortSignal_ConfirmClose, {queryError}));
}

bool CVirtualPortBase::PostConnecting(std::uint32_t value) {
    return PostSignal(MakeSignal(ePortSignal_Connecting, {value}));
}

bool CVirtualPortBase::PostDisconnecting() {
    return PostSignal(MakeSignal(ePortSignal_Disconnecting));
}

bool CVirtualPortBase::PostForceDisconnect() {
    return PostSignal(MakeSignal(ePortSignal_ForceDisconnect));
}

bool CVirtualPortBase::PostUnavailable() {
    return PostSignal(MakeSignal(ePortSignal_Unavailable));
}

bool CVirtualPortBase::PostTelnetData(const std::uint8_t* data, std::uint32_t count) {
    return PostSignal(std::make_shared<VirtualPortSignal>(ePortSignal_TelnetData, data, count));
}

bool CVirtualPortBase::AsyncUnplug(std::uint32_t queryError, Signal::TASK_ERROR* out) {
    Log(3, AT("AsyncUnplug", 1640), "Assync Unplug starting...");
    SignalPtr signal = MakeSignal(ePortSignal_Unplug, {queryError});
    std::future<Signal::TASK_ERROR> result = signal->m_result.get_future();
    const bool posted = PostSignal(signal);
    signal.reset();
    Log(3, AT("AsyncUnplug", 1645), "Assync Unplug waiting for...");
    if (out == nullptr) {
        return posted;
    }
    if (!posted) {
        // Nothing will answer: the port's queue is gone.
        *out = Signal::eTaskError_Failed;
        Log(3, AT("AsyncUnplug", 1652), "Assync Unplug finished (result: %d).",
            static_cast<int>(*out));
        return false;
    }
    try {
        *out = result.get();
    } catch (const std::future_error&) {
        *out = Signal::eTaskError_Failed;  // dropped by a queue that stopped
    }
    Log(3, AT("AsyncUnplug", 1661), "Assync Unplug finished (result: %d).", static_cast<int>(*out));
    return *out == Signal::eTaskError_Success;
}

// ---- the data path -----------------------------------------------------------------------------

std::int32_t CVirtualPortBase::ReceiveZELPacket(const std::uint8_t* bytes,
                                                 std::uint32_t bufferLength) {
    if (bufferLength < kPacketHeaderSize) {
        Log(0, AT("ReceiveZELPacket", 1728), "packet dropped: %u bytes, shorter than its header",
            static_cast<unsigned>(bufferLength));
        return -1;
    }
    const PacketView packet = ViewHeader(bytes);
    if (packet.length > bufferLength - kPacketHeaderSize) {
        Log(0, AT("ReceiveZELPacket", 1729), "packet dropped: length field %u, %u bytes after the header",
            static_cast<unsigned>(packet.length),
            static_cast<unsigned>(bufferLength - kPacketHeaderSize));
        return -1;
    }
    Log(3, AT("ReceiveZELPacket", 1730), "(index %d); %s; data length %d;",
        static_cast<int>(packet.index), PortDataTypeName(packet.type),
        static_cast<int>(packet.length));
    if (packet.type != platform::driver::PortDataType_Data) {
        return -1;
    }
    if (packet.length <= 1) {
        return 1;
    }
    if (packet.data[0] == 0) {
        OnDataActivity();
    }
    SerialObjectPtr next = GetNext();
    SerialObjectPtr self = shared_from_this();
    const std::uint32_t accepted = SendZELData(self, packet.data, packet.length, std::move(next));
    ReleaseOwnReference(self);
    return accepted != 0 ? 1 : 0;
}

// ---- the event queue ---------------------------------------------------------------------------

int CVirtualPortBase::SignalHandler(SignalPtr& signal) {
    if (!signal) {
        return 1;
    }
    Log(3, AT("SignalHandler", 1800), "%s <%d>", signal->m_pszName,
        static_cast<int>(signal->m_eSignal));
    if (signal->m_eSignal == ePortIO_DataReceived) {
        if (IsPacket(signal)) {
            HandlePacket(signal);
        }
        return 1;
    }
    HandlePortSignal(signal);
    return 1;
}

void CVirtualPortBase::HandlePacket(const SignalPtr& signal) {
    const PacketView packet = ViewPacket(Bytes(signal));
    Log(4, AT("SignalHandler", 1815), "%s<index %d>; %s; data length %d;", packet.name.c_str(),
        static_cast<int>(packet.index), PortDataTypeName(packet.type),
        static_cast<int>(packet.length));
    switch (packet.type) {
        case platform::driver::PortDataType_Open:
            HandleOpenPacket(packet.data, packet.length);
            break;
        case platform::driver::PortDataType_OpeningError:
            if (packet.length == 4) {
                Log(0, AT("SignalHandler", 1826), "Driver: open port error. Process<PID: %d>",
                    static_cast<int>(serlib::LoadLe32(packet.data)));
                // The open that was waiting for an answer is over.
                m_openAnswerPending = false;
                ResetFirstDataFlag();
                if ((m_stateMask.load() & eVirtualPortStateMask_VirtOpenError) == 0) {
                    SetPortState(eVirtualPortStateMask_VirtOpenError, true);
                }
                OnRequestDone(-1, 1, 0);
            }
            break;
        case platform::driver::PortDataType_OpeningCancel:
            if (packet.length == 4) {
                Log(3, AT("SignalHandler", 1838), " Process<PID: %d>: open port canceled",
                    static_cast<int>(serlib::LoadLe32(packet.data)));
                OnRequestDone(-1, 1, 0);
            }
            break;
        case platform::driver::PortDataType_Close:
            HandleClosePacket();
            break;
        default:
            break;
    }
}

void CVirtualPortBase::RefuseOpen() {
    Log(4, AT("SignalHandler", 1850), "Attempting to call QmZelOpenStatus(): dwError = %d ...",
        static_cast<int>(kOpenRefusal));
    AnswerOpen(kOpenRefusal);
    OnRequestDone(-1, 0, kOpenRefusal);
}

bool CVirtualPortBase::AnswerOpen(std::uint32_t status, bool* taken) {
    if (!m_openAnswerPending.exchange(false)) {
        Log(3, AT("AnswerOpen", 1860), "open already answered; answer %u not sent", status);
        return false;
    }
    const int result = QmZelOpenStatus(PortHandle(), status);
    if (taken != nullptr) {
        *taken = result != 0;
    }
    return true;
}

void CVirtualPortBase::HandleOpenPacket(const std::uint8_t* data, std::uint32_t length) {
    if (length != 4) {
        m_openAnswerPending = true;
        RefuseOpen();
        return;
    }
    const std::uint32_t processId = serlib::LoadLe32(data);
    m_dataSeen = 0;
    Log(4, AT("SignalHandler", 1880), "Process<PID: %d> attempting open port...",
        static_cast<int>(processId));
    Connect();
    const std::uint32_t refused = SetPortState(eVirtualPortStateMask_VirtOpening, true);
    bool answered = false;
    if (refused == 0) {
        m_openAnswerPending = true;
        if (m_awaitingRing.load()) {
            Log(3, AT("SignalHandler", 1886), "the ring is not built yet; the open waits for it");
            m_deferredOpener = processId;
            answered = true;
        } else {
            answered = SendOpenQuery(processId);
        }
    } else if (refused == eVirtualPortStateMask_VirtOpening) {
        Log(3, AT("SignalHandler", 1890), "already opening. Don't send a new open request");
        answered = true;
        OnRequestDone(-1, 1, 0);
    } else if (refused == eVirtualPortStateMask_VirtOpened) {
        Log(3, AT("SignalHandler", 1894), "already opened. Skip opening request processing");
        answered = true;
        OnRequestDone(-1, 1, 0);
    } else {
        Log(3, AT("SignalHandler", 1898), "Invalid port state: %s. Open error",
            PortStateText().c_str());
        m_openAnswerPending = true;
        OnRequestDone(-1, 0, 0);
    }
    if (!answered) {
        RefuseOpen();
    }
}

void CVirtualPortBase::RetryDeferredOpen() {
    const std::optional<std::uint32_t> opener = std::exchange(m_deferredOpener, std::nullopt);
    if (!opener || !m_openAnswerPending.load()) {
        return;
    }
    Log(3, AT("SignalHandler", 1887), "the ring is built; the waiting open of PID %u goes on",
        *opener);
    if (!SendOpenQuery(*opener)) {
        RefuseOpen();
    }
}

void CVirtualPortBase::HandleClosePacket() {
    // Whatever happens to this close, no open is confirmed any more.
    m_openAnswerPending = false;
    ResetFirstDataFlag();
    bool handled = false;
    const std::uint32_t refused = SetPortState(eVirtualPortStateMask_VirtClosing, true);
    if (refused == 0) {
        if ((m_stateMask.load() & eVirtualPortStateMask_Connected) == 0 && !CanConnect()) {
            handled = ConfirmClose(0) == 0;
            OnRequestDone(-1, 1, 0);
        } else {
            handled = HandleClose();
        }
    }
    if (!handled) {
        Log(3, AT("SignalHandler", 1925),
            "Despite errors, close the port. Attempting to call QmZelCloseAccepted()...");
        QmZelCloseAccepted(PortHandle());
        OnRequestDone(-1, 0, 0);
    }
}

void CVirtualPortBase::HandlePortSignal(SignalPtr& signal) {
    std::uint32_t words[3] = {0, 0, 0};
    switch (signal->m_eSignal) {
        case ePortSignal_TelnetData:
            OnTelnetData(static_cast<const std::uint8_t*>(signal->m_buffer.Data),
                         signal->m_buffer.Size);
            break;
        case ePortSignal_ZELPacket: {
            std::lock_guard guard(m_receiveLock);
            ReceiveZELPacket(Bytes(signal), signal->m_buffer.Size);
            break;
        }
        case ePortSignal_Available:
            Words(signal, words, 1);
            {
                std::lock_guard guard(m_receiveLock);
                Available(words[0]);
            }
            break;
        case ePortSignal_Unavailable: {
            std::uint32_t result;
            {
                std::lock_guard guard(m_receiveLock);
                result = Unavailable(nullptr);
            }
            Resolve(signal, result != 0 ? Signal::eTaskError_Failed : Signal::eTaskError_Success);
            break;
        }
        case ePortSignal_StartPlug: {
            Words(signal, words, 3);
            platform::SetLastError(0);
            SetPortState(eVirtualPortStateMask_VirtCreating, true);
            std::uint32_t result;
            std::uint32_t error;
            {
                std::lock_guard guard(m_receiveLock);
                result = StartPlug(words[0], 0, words[2]);
                error = platform::GetLastError();
            }
            if (result == 0 || error == platform::ERROR_IO_PENDING) {
                Resolve(signal, Signal::eTaskError_Success);
            } else if (error == platform::ERROR_ALREADY_EXISTS ||
                       error == platform::ERROR_DUP_NAME) {
                Resolve(signal, Signal::eTaskError_ObjectAlreadyExists);
            } else {
                Resolve(signal, Signal::eTaskError_Failed);
            }
            break;
        }
        case ePortSignal_CompletePlug:
            if (Words(signal, words, 2)) {
                std::lock_guard guard(m_receiveLock);
                CompletePlug(words[0], words[1]);
            }
            MarkPlugCompleted();
            break;
        case ePortSignal_Unplug: {
            Words(signal, words, 1);
            NotifyPortStatusChange();
            std::uint32_t result;
            {
                std::lock_guard guard(m_receiveLock);
                result = Unplug(words[0]);
            }
            // The waiting engine learns whether the port really went.
            Resolve(signal, result == 0 ? Signal::eTaskError_Success : Signal::eTaskError_Failed);
            break;
        }
        case ePortSignal_ConfirmOpen:
            if (Words(signal, words, 2)) {
                std::lock_guard guard(m_receiveLock);
                ConfirmOpen(words[0], words[1]);
            }
            break;
        case ePortSignal_ConfirmClose:
            Words(signal, words, 1);
            {
                std::lock_guard guard(m_receiveLock);
                ConfirmClose(words[0]);
            }
            break;
        case ePortSignal_Connecting:
            Words(signal, words, 1);
            OnConnecting(words[0]);
            break;
        case ePortSignal_Disconnecting:
            OnDisconnecting(0);
            break;
        case ePortSignal_ForceDisconnect:
            OnDisconnecting(1);
            break;
        case ePortSignal_RingClosed:
            RetryDeferredOpen();
            break;
        default:
            break;
    }
}
