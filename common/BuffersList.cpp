/*
 * Queues byte records in order, each stored as a length followed by its data and spread over
 * fixed-size buffers. Push writes at the end of the last buffer, Pop copies the front record into
 * a shared area, and PopPart hands that record out in pieces. Emptied buffers go back to a pool,
 * which an optional thread refills when it runs low. The public methods lock m_mutex and call one
 * another while holding it, so it must let the same thread enter again.
 */
#include "common/BuffersList.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "common/AutoLocker.h"
#include "common/OkvException.h"
#include "platform/errors.h"

namespace {

// A length is never split between buffers: when fewer than 8 bytes remain, it goes to the start of
// the next one. Writer and readers must apply the same test or they lose step.
constexpr std::uint64_t kLengthSize = sizeof(std::uint64_t);

[[noreturn]] void ThrowOutOfMemory() {
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    throw new COkvException("BuffersList", 93);
}

}  // namespace

// Enlarges the area and never shrinks it. Growth may move the block, which ends the life of
// pointers handed out earlier; on failure the old block stays as it was. At least one byte is
// requested, so data is not null even for a wanted size of 0.
bool CBuffersList::Area::Grow(std::uint64_t wanted) {
    if (wanted <= size && data) {
        return true;
    }
    void* grown =
        std::realloc(data.get(), static_cast<std::size_t>(std::max<std::uint64_t>(wanted, 1)));
    if (grown == nullptr) {
        return false;
    }
    // After a successful realloc the old pointer is no longer valid, so it is dropped without
    // being freed before the new one is adopted.
    static_cast<void>(data.release());
    data.reset(static_cast<std::uint8_t*>(grown));
    size = std::max(size, wanted);
    return true;
}

// A buffer is at least 8 bytes so that a length fits, and a batch is at least 1 so that
// TakeFreeBuffer finds a buffer after allocating.
CBuffersList::CBuffersList(std::uint64_t bufferSize, std::uint32_t useThread, std::uint32_t batch,
                           std::uint32_t poolLimit)
    : m_bufferSize(std::max(bufferSize, kLengthSize)),
      m_batch(std::max<std::uint32_t>(batch, 1)),
      m_poolLimit(poolLimit),
      m_useThread(useThread) {
    if (!m_popArea.Grow(m_bufferSize) || !m_partArea.Grow(m_bufferSize)) {
        ThrowOutOfMemory();
    }
    m_refillEvent = platform::CreateEventObject(true, false);
    if (!m_refillEvent) {
        throw new COkvException("BuffersList", 42);
    }
    AllocateNewBuffers(m_batch);
    if (m_useThread == 0) {
        return;
    }
    // Both events must exist before the thread starts, since it copies their handles on entry.
    m_stopEvent = platform::CreateEventObject(true, false);
    if (!m_stopEvent) {
        throw new COkvException("BuffersList", 50);
    }
    // The thread only ever allocates into the pool, so it may run before the owner is complete.
    m_thread = platform::CreateThreadObject([this] { return AllocateNewBuffersThread(); }, false);
    if (!m_thread) {
        throw new COkvException("BuffersList", 56, "error creating of AllocateNewBuffersThread()");
    }
}

CBuffersList::~CBuffersList() {
    if (m_useThread != 0 && m_thread) {
        // The thread is stopped and waited for before m_mutex is taken: it needs that mutex to add
        // buffers, so waiting with it held could deadlock.
        platform::SetEventObject(m_stopEvent.Get());
        platform::WaitForObject(m_thread.Get(), platform::INFINITE);
    }
    okvlib::__auto_locker lock(&m_mutex);
    lock.lock();
    Clear(0);
    m_pool.clear();
}

void CBuffersList::Push(std::uint64_t length, const void* data) {
    okvlib::__auto_locker lock(&m_mutex);
    lock.lock();
    const std::size_t queuedBefore = m_queue.size();
    const std::uint32_t writeBefore = m_writeOffset;
    try {
        if (m_queue.empty() || m_bufferSize - m_writeOffset < kLengthSize) {
            TakeFreeBuffer();
        }
        std::memcpy(m_queue.back().get() + m_writeOffset, &length, kLengthSize);
        m_writeOffset += static_cast<std::uint32_t>(kLengthSize);
        const auto* source = static_cast<const std::uint8_t*>(data);
        std::uint64_t left = length;
        // With 16-byte buffers, a 20-byte record in a fresh buffer puts its length in bytes 0 to 7
        // and 8 data bytes after it, then 12 in the next buffer, leaving m_writeOffset at 12. An
        // exact fit takes no further buffer.
        while (left > m_bufferSize - m_writeOffset) {
            const std::uint64_t room = m_bufferSize - m_writeOffset;
            std::memcpy(m_queue.back().get() + m_writeOffset, source,
                        static_cast<std::size_t>(room));
            source += room;
            left -= room;
            TakeFreeBuffer();
        }
        // The test keeps memcpy from being called for an empty record, whose data may be null.
        if (left != 0) {
            std::memcpy(m_queue.back().get() + m_writeOffset, source,
                        static_cast<std::size_t>(left));
        }
        m_writeOffset += static_cast<std::uint32_t>(left);
    } catch (COkvException*) {
        // Take the half-written record back: the buffers it started go back to the pool and the
        // write position is where it was, so readers never see a record cut short.
        while (m_queue.size() > queuedBefore) {
            m_pool.splice(m_pool.begin(), m_queue, std::prev(m_queue.end()));
        }
        m_writeOffset = writeBefore;
        throw;
    }
}

// The result points into m_popArea and holds until the next Pop or PopPart overwrites it. With
// remove at 0 the record stays queued. An empty record gives a non-null pointer with length 0,
// whereas null means that nothing could be taken.
std::uint8_t* CBuffersList::Pop(std::uint64_t* outLength, std::uint32_t remove) {
    okvlib::__auto_locker lock(&m_mutex);
    lock.lock();
    std::uint64_t ignored = 0;
    std::uint64_t& out = outLength != nullptr ? *outLength : ignored;
    out = 0;
    if (m_queue.empty()) {
        return nullptr;
    }
    // The two offsets can be compared only when one buffer is queued; otherwise they refer to
    // different buffers.
    if (m_queue.size() == 1 && m_readOffset == m_writeOffset) {
        ReleaseFront();
        m_readOffset = m_partOffset = m_writeOffset = 0;
        return nullptr;
    }
    // Walk the record without changing anything; a removal happens only once it has been copied.
    auto position = m_queue.begin();
    std::uint64_t read = 0;
    std::uint64_t length = 0;
    if (!FrontRecord(position, read, length)) {
        return nullptr;
    }
    // Growing comes before any change to the queue, so running out of memory loses no record.
    if (!m_popArea.Grow(length)) {
        platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::uint64_t copied = 0;
    for (;;) {
        const std::uint64_t piece = std::min(length - copied, m_bufferSize - read);
        std::memcpy(m_popArea.data.get() + copied, position->get() + read,
                    static_cast<std::size_t>(piece));
        read += piece;
        copied += piece;
        if (copied == length) {
            break;
        }
        if (!NextBuffer(0, position)) {
            return nullptr;  // a record is never queued cut short
        }
        read = 0;
    }
    out = length;
    // The next length cannot start in so small a rest. The 20-byte record above ends at 12 of 16,
    // so position moves on, possibly to the end of the list.
    if (m_bufferSize - read < kLengthSize) {
        ++position;
        read = 0;
    }
    if (remove == 0) {
        return m_popArea.data.get();
    }
    // Moving or erasing the front nodes of a std::list leaves position valid, even when it is the
    // end.
    while (m_queue.begin() != position) {
        ReleaseFront();
    }
    // Removing the record drops any progress made by PopPart; Pop has returned the record whole,
    // including pieces already handed out.
    m_partOffset = 0;
    if (m_queue.empty()) {
        m_readOffset = m_writeOffset = 0;
    } else {
        m_readOffset = static_cast<std::uint32_t>(read);
        if (m_queue.size() == 1 && m_readOffset == m_writeOffset) {
            ReleaseFront();
            m_readOffset = m_writeOffset = 0;
        }
    }
    return m_popArea.data.get();
}

// Peeks at the front record and advances m_partOffset through it. A 10-byte record with a maximum
// of 4 comes out as 4, 4 and 2 bytes, and the last call removes it. Each call copies the whole
// record into m_popArea, overwriting what Pop returned before.
std::uint8_t* CBuffersList::PopPart(std::uint64_t maximum, std::uint64_t* outLength) {
    if (outLength == nullptr) {
        return nullptr;
    }
    *outLength = 0;
    if (maximum == 0) {
        return nullptr;
    }
    okvlib::__auto_locker lock(&m_mutex);
    lock.lock();
    std::uint64_t length = 0;
    const std::uint8_t* record = Pop(&length, 0);
    if (record == nullptr || m_partOffset > length) {
        return nullptr;
    }
    const std::uint64_t piece = std::min(maximum, length - m_partOffset);
    if (!m_partArea.Grow(piece)) {
        platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::memcpy(m_partArea.data.get(), record + m_partOffset, static_cast<std::size_t>(piece));
    if (m_partOffset + piece == length) {
        // This fills m_popArea again but leaves m_partArea alone, so the piece about to be
        // returned survives the removal.
        Pop(&length, 1);
        m_partOffset = 0;
    } else {
        m_partOffset += static_cast<std::uint32_t>(piece);
    }
    *outLength = piece;
    return m_partArea.data.get();
}

// Gives what PopPart has still to deliver of the front record. The result is 0 for an empty queue
// and for an empty record alike; IsEmpty tells them apart.
std::uint64_t CBuffersList::GetFrontSize(std::uint32_t /*unused*/) {
    okvlib::__auto_locker lock(&m_mutex);
    lock.lock();
    const std::uint64_t length = PeekSize();
    return length > m_partOffset ? length - m_partOffset : 0;
}

// Expects position at the front buffer and the mutex held. It leaves read at the first data byte,
// which equals m_bufferSize when the length filled the buffer's end; the copy loops then take a
// piece of 0 and move on.
bool CBuffersList::FrontRecord(BufferList::iterator& position, std::uint64_t& read,
                               std::uint64_t& length) {
    read = m_readOffset;
    if (m_bufferSize - read < kLengthSize) {
        if (!NextBuffer(0, position)) {
            return false;
        }
        read = 0;
    }
    std::memcpy(&length, position->get() + read, kLengthSize);
    read += kLengthSize;
    return true;
}

std::uint64_t CBuffersList::PeekSize() {
    // Only the length is read: the pop area keeps the record a consumer took last, which stays
    // valid until its next take even while another thread asks how long the next one is.
    okvlib::__auto_locker lock(&m_mutex);
    lock.lock();
    if (m_queue.empty() || (m_queue.size() == 1 && m_readOffset == m_writeOffset)) {
        return 0;
    }
    auto position = m_queue.begin();
    std::uint64_t read = 0;
    std::uint64_t length = 0;
    return FrontRecord(position, read, length) ? length : 0;
}

std::uint32_t CBuffersList::IsEmpty() {
    okvlib::__auto_locker lock(&m_mutex);
    lock.lock();
    return (m_queue.empty() || (m_queue.size() == 1 && m_readOffset == m_writeOffset)) ? 1 : 0;
}

// With freeBuffers at 0 the buffers all go to the pool, whatever m_poolLimit says. The pop and
// part areas are untouched, so pointers already handed out stay valid.
void CBuffersList::Clear(std::uint32_t freeBuffers) {
    okvlib::__auto_locker lock(&m_mutex);
    lock.lock();
    m_readOffset = m_partOffset = m_writeOffset = 0;
    if (freeBuffers != 0) {
        m_queue.clear();
    } else {
        m_pool.splice(m_pool.end(), m_queue);
    }
}

std::uint32_t CBuffersList::ReplaceFront(const void* data, std::uint64_t length) {
    okvlib::__auto_locker lock(&m_mutex);
    lock.lock();
    if (IsEmpty() != 0) {
        return 1;
    }
    auto position = m_queue.begin();
    std::uint64_t offset = m_readOffset;
    if (m_bufferSize - offset < kLengthSize) {
        if (!NextBuffer(0, position)) {
            return 1;
        }
        offset = 0;
    }
    std::uint64_t stored = 0;
    std::memcpy(&stored, position->get() + offset, kLengthSize);
    // The bytes are overwritten in place and the next record follows directly, so only a
    // replacement of equal length fits.
    if (stored != length) {
        return 1;
    }
    offset += kLengthSize;
    const auto* source = static_cast<const std::uint8_t*>(data);
    std::uint64_t done = 0;
    while (done < length) {
        const std::uint64_t piece = std::min(length - done, m_bufferSize - offset);
        std::memcpy(position->get() + offset, source + done, static_cast<std::size_t>(piece));
        done += piece;
        offset += piece;
        if (done < length) {
            if (!NextBuffer(0, position)) {
                return 1;
            }
            offset = 0;
        }
    }
    return 1;
}

// The mutex is taken only to add a buffer, so the refill thread does not hold up others while it
// allocates. If the third of four allocations fails, the first two stay in the pool.
void CBuffersList::AllocateNewBuffers(std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        Buffer buffer(
            static_cast<std::uint8_t*>(m_allocate.load()(static_cast<std::size_t>(m_bufferSize))));
        if (!buffer) {
            ThrowOutOfMemory();
        }
        okvlib::__auto_locker lock(&m_mutex);
        lock.lock();
        // The failure is turned into the exception type that Push catches, so its rollback covers
        // this case too.
        try {
            m_pool.push_back(std::move(buffer));
        } catch (const std::bad_alloc&) {
            ThrowOutOfMemory();
        }
    }
}

CBuffersList::State CBuffersList::GetState() {
    okvlib::__auto_locker lock(&m_mutex);
    lock.lock();
    State state;
    state.queued = m_queue.size();
    state.pooled = m_pool.size();
    state.readOffset = m_readOffset;
    state.partOffset = m_partOffset;
    state.writeOffset = m_writeOffset;
    state.popAreaSize = m_popArea.size;
    state.partAreaSize = m_partArea.size;
    return state;
}

// The caller must hold the mutex. Allocation is the only step that can throw and comes first; the
// splice moves an existing node, so a failure leaves the queue unchanged.
void CBuffersList::TakeFreeBuffer() {
    if (m_pool.empty()) {
        AllocateNewBuffers(m_batch);
    }
    const std::size_t pooled = m_pool.size();
    m_queue.splice(m_queue.end(), m_pool, m_pool.begin());
    // With a batch of 4 and 4 buffers pooled, taking one leaves 3 and wakes the thread. The
    // subtraction cannot wrap, as the pool holds at least one buffer here.
    if (m_useThread != 0 && pooled - 1 < m_batch) {
        platform::SetEventObject(m_refillEvent.Get());
    }
    m_writeOffset = 0;
}

bool CBuffersList::NextBuffer(std::uint32_t remove, BufferList::iterator& position) {
    if (remove != 0) {
        ReleaseFront();
        position = m_queue.begin();
    } else {
        ++position;
    }
    return position != m_queue.end();
}

// Needs a non-empty queue. Once the pool has reached m_poolLimit the buffer is freed, so a limit
// of 0 frees each one.
void CBuffersList::ReleaseFront() {
    if (m_pool.size() < m_poolLimit) {
        m_pool.splice(m_pool.end(), m_queue, m_queue.begin());
    } else {
        m_queue.pop_front();
    }
}

std::uint32_t CBuffersList::AllocateNewBuffersThread() {
    const platform::HANDLE events[] = {m_refillEvent.Get(), m_stopEvent.Get()};
    for (;;) {
        const std::uint32_t woken = platform::WaitForAnyObject(events, 2, platform::INFINITE);
        // Refill is first in the array, so only WAIT_OBJECT_0 means a refill. Stop is tested again
        // because both events may be set, and stopping must win.
        if (woken != platform::WAIT_OBJECT_0 ||
            platform::WaitForObject(m_stopEvent.Get(), 0) == platform::WAIT_OBJECT_0) {
            return 0;
        }
        // The reset comes before allocating, so that a request made meanwhile sets the event again
        // and is not lost.
        platform::ResetEventObject(m_refillEvent.Get());
        try {
            AllocateNewBuffers(m_batch);
        } catch (COkvException* caught) {
            // Out of memory: the thread ends with the error as its result. Producers then
            // allocate on their own thread, where a failure reaches the caller of Push.
            const auto owned = okvlib::OwnException(caught);
            return owned->Error;
        }
        platform::YieldProcessor();
    }
}
