// A thread-safe first-in, first-out queue of variable-length byte records, kept back to back in a
// chain of fixed-size buffers that are recycled through a free pool. A background thread keeps
// the pool filled so that a producer rarely allocates.
//
// Record format inside the buffers: an 8-byte length (u64, little-endian) and that many data
// bytes. A length is never split across buffers: when fewer than 8 bytes remain, the next
// length starts a fresh buffer. The data of one record runs on into as many buffers as needed.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>

#include "common/Handle.h"

class CBuffersList {
public:
    // Allocates one buffer of the given size; null when no memory is left.
    using Allocator = void* (*)(std::size_t size);

    // Throws COkvException* (module "BuffersList") when a handle, the thread or the first buffers
    // cannot be had. The system always passes (32767, 1, 3, 100).
    CBuffersList(std::uint64_t bufferSize, std::uint32_t useThread, std::uint32_t batch,
                 std::uint32_t poolLimit);
    virtual ~CBuffersList();
    CBuffersList(const CBuffersList&) = delete;
    CBuffersList& operator=(const CBuffersList&) = delete;

    // Appends one record. When a buffer cannot be allocated part-way, the record is taken back
    // whole before the error object is thrown, so the queue holds only whole records.
    void Push(std::uint64_t length, const void* data);

    // The oldest record, copied into the list's pop area, or null when there is none (also when
    // the pop area cannot grow to the record: the record then stays queued and the last error is
    // ERROR_NOT_ENOUGH_MEMORY). With remove 0 the record stays queued. The pointer stays valid
    // until the next Pop or PopPart.
    std::uint8_t* Pop(std::uint64_t* outLength, std::uint32_t remove);

    // Up to `maximum` further bytes of the oldest record, copied into the part area; the record is
    // removed once all of it has been handed out. Null when there is nothing, or when the part
    // area cannot grow (last error ERROR_NOT_ENOUGH_MEMORY; nothing is consumed).
    std::uint8_t* PopPart(std::uint64_t maximum, std::uint64_t* outLength);

    // Bytes of the oldest record not yet handed out by PopPart; 0 when empty.
    std::uint64_t GetFrontSize(std::uint32_t unused);
    // The length of the oldest record; 0 when empty. Leaves the pop area as it is.
    std::uint64_t PeekSize();
    std::uint32_t IsEmpty();
    // Drops every queued record; their buffers are freed, or kept in the pool with free 0.
    void Clear(std::uint32_t freeBuffers);
    // Overwrites the oldest record's data in place when its length equals `length`. Returns 1.
    std::uint32_t ReplaceFront(const void* data, std::uint64_t length);

    // Allocates `count` buffers into the free pool; throws COkvException* when memory runs out.
    void AllocateNewBuffers(std::uint32_t count);

    // What the list holds, for tests and diagnostics.
    struct State {
        std::size_t queued = 0;
        std::size_t pooled = 0;
        std::uint32_t readOffset = 0;
        std::uint32_t partOffset = 0;
        std::uint32_t writeOffset = 0;
        std::uint64_t popAreaSize = 0;
        std::uint64_t partAreaSize = 0;
    };
    State GetState();

protected:
    // Replaces the allocation of buffers (tests make it fail).
    void SetAllocator(Allocator allocator) { m_allocate.store(allocator); }

private:
    struct FreeDeleter {
        void operator()(std::uint8_t* buffer) const { std::free(buffer); }
    };
    using Buffer = std::unique_ptr<std::uint8_t, FreeDeleter>;
    using BufferList = std::list<Buffer>;

    // A malloc'd area that only grows.
    struct Area {
        Buffer data;
        std::uint64_t size = 0;
        bool Grow(std::uint64_t wanted);
    };

    void TakeFreeBuffer();
    // Steps to the next queued buffer; with remove the first buffer leaves the queue. False when
    // no buffer follows.
    bool NextBuffer(std::uint32_t remove, BufferList::iterator& position);
    // Finds the oldest record's length at `position` (the queue's front on entry) and leaves
    // `read` just past it; false when the length cannot be reached. Changes nothing.
    bool FrontRecord(BufferList::iterator& position, std::uint64_t& read, std::uint64_t& length);
    void ReleaseFront();
    std::uint32_t AllocateNewBuffersThread();

    const std::uint64_t m_bufferSize;
    const std::uint32_t m_batch;
    const std::uint32_t m_poolLimit;
    BufferList m_queue;
    BufferList m_pool;
    // Guards everything below and both lists; recursive, as the operations call each other.
    platform::CriticalSection m_mutex;
    std::uint32_t m_readOffset = 0;
    std::uint32_t m_partOffset = 0;
    std::uint32_t m_writeOffset = 0;
    const std::uint32_t m_useThread;
    okvlib::CHandle m_thread;
    okvlib::CHandle m_refillEvent;
    okvlib::CHandle m_stopEvent;
    Area m_popArea;
    Area m_partArea;
    std::atomic<Allocator> m_allocate{&std::malloc};
};
