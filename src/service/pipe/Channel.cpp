#include "src/service/pipe/Channel.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

#include "common/AutoLocker.h"
#include "common/OkvException.h"
#include "platform/process.h"

namespace okvlib {

namespace {

constexpr std::uint32_t kInitialCapacity = CChannel::kReadSize;
constexpr std::uint32_t kSlice = 100;  // ms: how often the delivery thread looks at the stop event
// The channel's two queues: 32 KiB buffers, filled on the thread that pushes (no pre-allocation
// thread), one buffer ready at the start and at most four kept for reuse, so that a burst does
// not leave its buffers behind.
constexpr std::uint64_t kListBufferSize = 32767;
constexpr std::uint32_t kListUseThread = 0;
constexpr std::uint32_t kListBatch = 1;
constexpr std::uint32_t kListPoolLimit = 4;

std::uint32_t DecodeLength(const std::uint8_t (&bytes)[4]) {
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) {
        length = (length << 8) | bytes[i];
    }
    return length;
}

HANDLE CreateManualEvent() {
    return platform::CreateEventObject(true, false);
}

}  // namespace

void EncodeFrameLength(std::uint32_t length, std::uint8_t (&bytes)[4]) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
}

CChannel::CChannel(CConnection* connection)
    : CTransferBuffer(kListBufferSize, kListUseThread, kListBatch, kListPoolLimit),
      m_connection(connection) {
    m_buffer.reset(static_cast<std::uint8_t*>(std::malloc(kInitialCapacity)));
    if (!m_buffer) {
        throw new COkvException(platform::ERROR_NOT_ENOUGH_MEMORY, "Channel", 221);
    }
    m_capacity = kInitialCapacity;
    if (connection == nullptr) {
        throw new COkvException(platform::ERROR_INVALID_PARAMETER, "Channel", 228);
    }
    if (!(m_receivedEvent = CreateManualEvent())) {
        throw new COkvException("Channel", 236);
    }
    if (!(m_stopEvent = CreateManualEvent())) {
        throw new COkvException("Channel", 242);
    }
    if (!(m_closedEvent = CreateManualEvent())) {
        throw new COkvException("Channel", 248);
    }
    if (!(m_roomEvent = platform::CreateEventObject(true, true))) {
        throw new COkvException("Channel", 254);
    }
    if (!(m_writtenEvent = platform::CreateEventObject(false, false))) {
        throw new COkvException("Channel", 258);
    }
    try {
        m_received = std::make_unique<CBuffersList>(kListBufferSize, kListUseThread, kListBatch,
                                                    kListPoolLimit);
    } catch (COkvException* e) {
        auto owned = OwnException(e);
        throw new COkvException(owned->Error, "Channel", 266);
    } catch (const std::bad_alloc&) {
        throw new COkvException(platform::ERROR_NOT_ENOUGH_MEMORY, "Channel", 266);
    }
}

CChannel::~CChannel() {
    CTransferBuffer::Stop(1);  // the sender ends before anything it uses goes
    m_received.reset();
}

bool CChannel::IsSet(const CHandle& event) const {
    return platform::WaitForObject(event.Get(), 0) == platform::WAIT_OBJECT_0;
}

void CChannel::SetStopping() {
    m_stopping = true;
    platform::SetEventObject(m_stopEvent.Get());
}

void CChannel::SetFailed() {
    m_failed = true;
    platform::SetEventObject(m_closedEvent.Get());
}

void CChannel::Start() {
    if (m_stopped.load() == 0) {
        return;
    }
    if (!m_senderStarted) {
        CTransferBuffer::Start();
        m_senderStarted = true;
    }
    // Both run only once both handles are stored, so neither thread sees a handle half-set.
    m_deliveryThread = platform::CreateThreadObject([this] { return DeliveryThread(); }, true);
    if (!m_deliveryThread) {
        auto* error = new COkvException("Channel", 534);
        SetStopping();
        throw error;
    }
    m_readerThread = platform::CreateThreadObject([this] { return ReaderThread(); }, true);
    if (!m_readerThread) {
        auto* error = new COkvException("Channel", 546);
        SetStopping();
        platform::ResumeThreadObject(m_deliveryThread.Get());
        platform::WaitForObject(m_deliveryThread.Get(), platform::INFINITE);
        throw error;
    }
    platform::ResumeThreadObject(m_deliveryThread.Get());
    platform::ResumeThreadObject(m_readerThread.Get());
    m_stopped = 0;
}

void CChannel::Send(const std::uint8_t* data, std::uint32_t size) {
    if (!MaySend()) {
        throw new COkvException(platform::ERROR_CONNECTION_ABORTED, "Channel", 506);
    }
    const std::uint64_t frameSize = std::uint64_t{size} + 4;
    // Queued as the frame it becomes, so that the sender writes it with one call. Answers and
    // notifications are small: those are framed on the stack.
    std::uint8_t small[1024];
    std::vector<std::uint8_t> large;
    std::uint8_t* frame = small;
    if (frameSize > sizeof small) {
        try {
            large.resize(frameSize);
        } catch (const std::bad_alloc&) {
            throw new COkvException(platform::ERROR_NOT_ENOUGH_MEMORY, "Channel", 506);
        }
        frame = large.data();
    }
    std::uint8_t length[4];
    EncodeFrameLength(size, length);
    std::memcpy(frame, length, sizeof length);
    if (size != 0) {
        std::memcpy(frame + sizeof length, data, size);
    }
    SendFrames(frame, frameSize);
}

void CChannel::SendFrames(const std::uint8_t* frames, std::uint64_t size) {
    if (!MaySend()) {
        throw new COkvException(platform::ERROR_CONNECTION_ABORTED, "Channel", 506);
    }
    if (QueuedBytes() + size > m_maxQueued.load()) {
        DropForNonReader();
        throw new COkvException(platform::ERROR_CONNECTION_ABORTED, "Channel", 507);
    }
    // A message written at once may leave a rest to queue; another sender that meanwhile found
    // the write mutex taken must queue behind that rest, not between the message's pieces.
    std::lock_guard order(m_sendOrder);
    if (size <= std::numeric_limits<std::uint32_t>::max() &&
        WriteAtOnce(frames, static_cast<std::uint32_t>(size))) {
        return;
    }
    Queue(frames, size);
}

void CChannel::DropForNonReader() {
    // What waits for the peer is dropped now, not when the channel is deleted, and the channel
    // closes.
    m_overflowed = true;
    CTransferBuffer::Clear();
    RequestClose();
}

void CChannel::Queue(const std::uint8_t* bytes, std::uint64_t size) {
    m_unwritten.fetch_add(1);
    std::uint32_t pushed = 0;
    try {
        pushed = Push(bytes, size, 1);
    } catch (COkvException*) {
        m_unwritten.fetch_sub(1);
        throw;
    }
    if (pushed == 0) {
        m_unwritten.fetch_sub(1);  // pushes are refused: the channel is going
    }
}

bool CChannel::WriteAtOnce(const std::uint8_t* frame, std::uint32_t size) {
    // Only while nothing is queued or being written before it, and never waiting for the
    // sender: a peer that reads slowly gets the rest through the queue.
    if (m_unwritten.load() != 0) {
        return false;
    }
    std::unique_lock lock(m_writeMutex, std::try_to_lock);
    if (!lock.owns_lock() || m_unwritten.load() != 0) {
        return false;
    }
    CConnection* connection = m_connection.load();
    if (connection == nullptr) {
        return false;
    }
    std::uint32_t written = 0;
    try {
        if (!WriteNowInPieces(connection, frame, size, &written)) {
            return false;
        }
    } catch (COkvException* e) {
        auto owned = OwnException(e);  // the message is lost with the connection
        SetWriteFailed();
        return true;
    }
    if (written < size) {
        // Queued while the write mutex is still held, so that no later message passes it.
        Queue(frame + written, size - written);
    }
    return true;
}

bool CChannel::WriteNowInPieces(CConnection* connection, const std::uint8_t* data,
                                std::uint32_t size, std::uint32_t* written) {
    *written = 0;
    while (*written < size) {
        const std::uint32_t wanted = std::min(size - *written, kPeerPiece);
        std::uint32_t put = wanted;
        if (!connection->WriteNow(data + *written, &put)) {
            return *written != 0;
        }
        *written += put;
        if (put < wanted) {
            break;  // the connection is full
        }
    }
    return true;
}

void CChannel::WriteInPieces(CConnection* connection, const std::uint8_t* data,
                             std::uint64_t size) {
    for (std::uint64_t done = 0; done < size;) {
        const auto piece =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(size - done, kPeerPiece));
        connection->WriteAll(data + done, piece);
        done += piece;
        if (done < size) {
            NoteWritten();
        }
    }
}

void CChannel::DropJoined() {
    m_unwritten.fetch_sub(m_joinedBlocks);
    m_joinedBlocks = 0;
    m_joined.clear();
    if (m_joined.capacity() > kWriteBatch) {
        m_joined.shrink_to_fit();  // a large frame made it grow: not kept for every burst
    }
}

void CChannel::WriteJoined(CConnection* connection) {
    WriteInPieces(connection, m_joined.data(), m_joined.size());
    DropJoined();
    NoteWritten();
}

void CChannel::NoteWritten() {
    m_writes.fetch_add(1);
    platform::SetEventObject(m_writtenEvent.Get());
}

std::uint32_t CChannel::Process(const std::uint8_t* data, std::uint64_t size, std::uint32_t last) {
    __auto_locker lock(&m_writeMutex);
    lock.lock();
    CConnection* connection = m_connection.load();
    if (connection == nullptr) {
        m_unwritten.fetch_sub(1);
        DropJoined();
        return 0;
    }
    bool joined = false;
    try {
        if (m_joinedBlocks == 0 && (last != 0 || size >= kWriteBatch)) {
            // Nothing to join it to: written as it is.
            WriteInPieces(connection, data, size);
            m_unwritten.fetch_sub(1);
            NoteWritten();
            return 1;
        }
        // More frames wait behind this one (the consumer takes them next, in order): they are
        // written together once the last has been taken or the batch is full.
        m_joined.insert(m_joined.end(), data, data + size);
        ++m_joinedBlocks;
        joined = true;
        if (last != 0 || m_joined.size() >= kWriteBatch) {
            WriteJoined(connection);
        }
    } catch (COkvException* e) {
        auto owned = OwnException(e);  // the messages are lost with the connection
        DropFailed(joined, true);
    } catch (const std::bad_alloc&) {
        DropFailed(joined, false);  // no memory to join them: lost as with a failed connection
    }
    return 1;
}

void CChannel::DropFailed(bool joined, bool writeFailed) {
    if (!joined) {
        m_unwritten.fetch_sub(1);
    }
    DropJoined();
    if (writeFailed) {
        SetWriteFailed();
    } else {
        SetFailed();
    }
}

void CChannel::NoteTaken(std::uint64_t bytes) {
    m_takes.fetch_add(1);
    m_receivedBytes -= std::min(bytes, m_receivedBytes);
    if (m_received->IsEmpty() != 0) {
        m_receivedBytes = 0;
        platform::ResetEventObject(m_receivedEvent.Get());
    }
    if (m_receivedBytes < kMaxReceivedBytes) {
        platform::SetEventObject(m_roomEvent.Get());
    }
}

std::uint64_t CChannel::ReceivedBytes() {
    __auto_locker lock(&m_receivedMutex);
    lock.lock();
    return m_receivedBytes;
}

bool CChannel::Receive(std::uint8_t** out, std::uint32_t* size) {
    if (out == nullptr || size == nullptr) {
        return false;
    }
    __auto_locker lock(&m_receivedMutex);
    lock.lock();
    std::uint64_t length = 0;
    const std::uint8_t* message = m_received->Pop(&length, 0);
    if (message == nullptr) {
        return false;
    }
    auto* block = static_cast<std::uint8_t*>(std::malloc(length != 0 ? length : 1));
    if (block == nullptr) {
        return false;  // the message stays queued
    }
    std::memcpy(block, message, length);
    m_received->Pop(&length, 1);
    NoteTaken(length);
    *out = block;
    *size = static_cast<std::uint32_t>(length);
    return true;
}

bool CChannel::ReceivePart(std::uint8_t* buffer, std::uint32_t* size) {
    if (buffer == nullptr || size == nullptr) {
        return false;
    }
    __auto_locker lock(&m_receivedMutex);
    lock.lock();
    std::uint64_t count = 0;
    const std::uint8_t* part = m_received->PopPart(*size, &count);
    if (part == nullptr) {
        return false;
    }
    std::memcpy(buffer, part, count);
    NoteTaken(count);
    *size = static_cast<std::uint32_t>(count);
    return true;
}

bool CChannel::ReceiveInto(std::uint8_t** buffer, std::uint32_t* size) {
    if (buffer == nullptr || *buffer == nullptr || size == nullptr) {
        return false;
    }
    __auto_locker lock(&m_receivedMutex);
    lock.lock();
    std::uint64_t length = 0;
    const std::uint8_t* message = m_received->Pop(&length, 1);
    if (message == nullptr) {
        return false;
    }
    std::memcpy(*buffer, message, length);
    NoteTaken(length);
    *size = static_cast<std::uint32_t>(length);
    return true;
}

bool CChannel::ReceiveRef(const std::uint8_t** out, std::uint32_t* size) {
    if (out == nullptr || size == nullptr) {
        return false;
    }
    __auto_locker lock(&m_receivedMutex);
    lock.lock();
    std::uint64_t length = 0;
    // The queue's pop area is written again by the delivery thread as soon as the next message
    // is offered, so the message is handed out from the channel's own copy.
    const std::uint8_t* message = m_received->Pop(&length, 0);
    if (message == nullptr) {
        return false;
    }
    try {
        m_referenced.assign(message, message + length);
    } catch (const std::bad_alloc&) {
        return false;  // the message stays queued
    }
    m_received->Pop(&length, 1);
    NoteTaken(length);
    *out = m_referenced.data();
    *size = static_cast<std::uint32_t>(length);
    return true;
}

void CChannel::RequestClose() {
    {
        // Not under the write mutex: a sender blocked on a peer that does not read holds it, and
        // the cancel is what ends that write.
        std::lock_guard guard(m_cancelLock);
        if (CConnection* connection = m_connection.load()) {
            m_closing = 1;
            connection->Cancel();
        }
    }
    platform::ResetEventObject(m_receivedEvent.Get());
}

bool CChannel::RequestStop() {
    SetStopping();
    if (!m_readerThread || !m_deliveryThread) {
        return true;
    }
    return platform::WaitForObject(m_readerThread.Get(), 0) == platform::WAIT_OBJECT_0 &&
           platform::WaitForObject(m_deliveryThread.Get(), 0) == platform::WAIT_OBJECT_0;
}

CConnection* CChannel::TakeConnection() {
    __auto_locker lock(&m_writeMutex);
    lock.lock();
    std::lock_guard guard(m_cancelLock);
    return m_connection.exchange(nullptr);
}

void CChannel::CancelConnection() {
    std::lock_guard guard(m_cancelLock);
    if (CConnection* connection = m_connection.load()) {
        connection->Cancel();
    }
}

void CChannel::Stop() {
    SetStopping();
    for (const CHandle* thread : {&m_readerThread, &m_deliveryThread}) {
        if (thread->IsValid()) {
            platform::WaitForObject(thread->Get(), platform::INFINITE);
        }
    }
    {
        __auto_locker lock(&m_receivedMutex);
        lock.lock();
        m_received->Clear(1);
        m_receivedBytes = 0;
        platform::ResetEventObject(m_receivedEvent.Get());
        platform::SetEventObject(m_roomEvent.Get());
    }
    if (CConnection* connection = TakeConnection()) {
        connection->Close();
    }
    CTransferBuffer::Stop(1);  // what is still queued had nowhere to go
    m_stopped = 1;
}

std::uint32_t CChannel::ReaderThread() {
    try {
        ReadFrames();
    } catch (COkvException* e) {
        auto owned = OwnException(e);  // the connection failed: the delivery thread closes it
    } catch (const std::exception&) {
        // as above: a failure of the reader is a failed connection
    }
    SetFailed();
    return 0;
}

void CChannel::ReadFrames() {
    while (!m_failed.load()) {
        CConnection* connection = m_connection.load();
        if (connection == nullptr) {
            return;
        }
        // What came in the last read is queued before the next: messages that arrived before a
        // failure are delivered, and a frame too long is refused before it is read.
        if (!QueueWholeFrames(connection)) {
            return;
        }
        GrowBuffer();
        std::uint32_t count = m_capacity - m_filled;
        connection->Read(m_buffer.get() + m_filled, &count);
        m_filled += count;
    }
}

bool CChannel::QueueWholeFrames(CConnection* connection) {
    std::uint32_t offset = 0;
    bool more = true;
    while (more && m_filled - offset >= 4) {
        std::uint8_t header[4];
        std::memcpy(header, m_buffer.get() + offset, sizeof header);
        const std::uint32_t length = DecodeLength(header);
        if (length > m_maxFrame.load()) {
            throw new COkvException(platform::ERROR_INVALID_DATA, "Channel",
                                    69);  // never allocated
        }
        if (m_filled - offset - 4 < length) {
            break;  // the rest of the frame is still on its way
        }
        const std::uint8_t* message = m_buffer.get() + offset + 4;
        offset += 4 + length;
        if (length == 0) {
            continue;
        }
        {
            __auto_locker lock(&m_receivedMutex);
            lock.lock();
            m_received->Push(length, message);
            m_receivedBytes += length;
            if (m_receivedBytes >= kMaxReceivedBytes) {
                platform::ResetEventObject(m_roomEvent.Get());
            }
            platform::SetEventObject(m_receivedEvent.Get());
        }
        more = WaitForRoom(connection);
    }
    if (offset != 0) {
        std::memmove(m_buffer.get(), m_buffer.get() + offset, m_filled - offset);
        m_filled -= offset;
    }
    return more;
}

void CChannel::GrowBuffer() {
    std::uint32_t wanted = m_filled + kReadSize;
    if (m_filled >= 4) {
        std::uint8_t header[4];
        std::memcpy(header, m_buffer.get(), sizeof header);
        wanted = std::max(wanted, DecodeLength(header) + 4);  // checked against the maximum
    }
    if (wanted <= m_capacity) {
        return;
    }
    auto* grown = static_cast<std::uint8_t*>(std::realloc(m_buffer.get(), wanted));
    if (grown == nullptr) {
        throw new COkvException(platform::ERROR_NOT_ENOUGH_MEMORY, "Channel", 69);
    }
    static_cast<void>(m_buffer.release());
    m_buffer.reset(grown);
    m_capacity = wanted;
}

bool CChannel::WaitForRoom(CConnection* connection) {
    {
        __auto_locker lock(&m_receivedMutex);
        lock.lock();
        if (m_receivedBytes < kMaxReceivedBytes) {
            return true;  // the usual case: no wait
        }
    }
    // The room event is set by every take that leaves the queue under its bound; the slices only
    // look at the channel's end meanwhile.
    while (platform::WaitForObject(m_roomEvent.Get(), kSlice) != platform::WAIT_OBJECT_0) {
        if (m_failed.load() || m_stopping.load() || connection->IsCancelled()) {
            return false;
        }
    }
    return true;
}

CChannel::AfterFailure CChannel::DecideAfterFailure() {
    if (m_closing.load() != 0) {
        return AfterFailure::Close;  // asked to close: what is still queued is not delivered
    }
    {
        __auto_locker lock(&m_receivedMutex);
        lock.lock();
        if (IsSet(m_receivedEvent)) {
            return AfterFailure::Deliver;  // messages read before the failure go first
        }
    }
    // OnClose runs with no lock of the channel held, so that it may take locks of its own that
    // its owner also holds around the receive operations.
    if (m_closing.load() != 0 || OnClose() != 0) {
        return AfterFailure::Close;
    }
    return AfterFailure::Wait;
}

void CChannel::DeliverUntilClosed() {
    for (;;) {
        if (m_failed.load()) {
            const AfterFailure next = DecideAfterFailure();
            if (next == AfterFailure::Close) {
                return;
            }
            if (next == AfterFailure::Wait) {
                // Nobody dealt with the close: the connection stays until the channel is stopped
                // or asked to close.
                while (m_closing.load() == 0 &&
                       platform::WaitForObject(m_stopEvent.Get(), kSlice) ==
                           platform::WAIT_TIMEOUT) {
                }
                return;
            }
        } else if (m_stopping.load()) {
            return;
        }
        // A stop ends the wait at once: a client that closes its library waits for this thread.
        const platform::HANDLE wake[] = {m_receivedEvent.Get(), m_stopEvent.Get()};
        if (platform::WaitForAnyObject(wake, 2, kSlice) == platform::WAIT_OBJECT_0) {
            std::uint64_t size = 0;
            {
                __auto_locker lock(&m_receivedMutex);
                lock.lock();
                if (m_received->IsEmpty() == 0) {
                    size = m_received->GetFrontSize(0);
                } else {
                    // Taken by another thread since the wake-up: nothing to offer this time.
                    platform::ResetEventObject(m_receivedEvent.Get());
                }
            }
            if (size != 0 && WaitForAnswersTaken()) {
                Offer(static_cast<std::uint32_t>(size));
            }
        }
        if (m_stopping.load()) {
            return;
        }
    }
}

std::uint64_t CChannel::UnreadByPeer() {
    std::lock_guard guard(m_cancelLock);
    CConnection* connection = m_connection.load();
    std::uint64_t bytes = 0;
    return connection != nullptr && connection->Unread(&bytes) ? bytes : 0;
}

bool CChannel::WaitForAnswersTaken() {
    std::uint64_t writes = m_writes.load();
    std::uint64_t unread = UnreadByPeer();
    std::uint64_t progress = platform::TickCount64();
    // After a failure what was read is still offered: its answers go nowhere, so nothing waits.
    while (m_paced && !m_failed.load() && !m_writeFailed.load() && QueuedBytes() >= kPaceBytes) {
        if (m_stopping.load() || m_closing.load() != 0) {
            return false;
        }
        // Woken by each write of the sender; the slice only looks at the channel's end.
        platform::WaitForObject(m_writtenEvent.Get(), kSlice);
        const std::uint64_t now = platform::TickCount64();
        // Progress is what the peer takes: a write, or less of what was written left unread.
        const std::uint64_t left = UnreadByPeer();
        if (m_writes.load() != writes || left < unread) {
            writes = m_writes.load();
            progress = now;
        }
        unread = left;
        if (now - progress >= kStallMs) {
            DropForNonReader();  // nothing taken for all that time
            return false;
        }
    }
    return true;
}

void CChannel::Offer(std::uint32_t size) {
    const std::uint64_t takes = m_takes.load();
    OnReceive(size);
    if (m_takes.load() == takes) {
        // Not taken: offered again, but after a pause rather than in a tight loop.
        platform::WaitForObject(m_stopEvent.Get(), kSlice);
    }
}

std::uint32_t CChannel::DeliveryThread() {
    if (!m_stopping.load()) {
        DeliverUntilClosed();
    }
    CancelConnection();
    if (!m_failed.load()) {
        return 0;  // the connection is left for Stop
    }
    if (m_readerThread.IsValid()) {
        platform::WaitForObject(m_readerThread.Get(), platform::INFINITE);
    }
    if (CConnection* connection = TakeConnection()) {
        connection->Close();
    }
    return 0;
}

}  // namespace okvlib
