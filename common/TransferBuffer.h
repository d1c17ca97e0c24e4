// A queue of byte blocks with one consumer thread of its own: any thread pushes, the consumer
// takes the blocks in push order and hands each to the virtual Process. Derived classes (the log
// file writer, the pipe channel) supply Process.
//
// The consumer is created suspended and runs only once the most-derived owner calls Start() at
// the end of its construction, so Process never reaches a half-built object. Every derived
// destructor must Stop() before its own members go, for the same reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/BuffersList.h"
#include "common/Handle.h"

class CTransferBuffer {
public:
    // Reallocates the consumer's work area; null when no memory is left.
    using Reallocator = void* (*)(void* area, std::size_t size);

    // Throws COkvException* (module "TransferBuffer") when the list, a handle or the thread
    // cannot be had.
    CTransferBuffer();
    CTransferBuffer(std::uint64_t bufferSize, std::uint32_t useThread, std::uint32_t batch,
                    std::uint32_t poolLimit);
    virtual ~CTransferBuffer();
    CTransferBuffer(const CTransferBuffer&) = delete;
    CTransferBuffer& operator=(const CTransferBuffer&) = delete;

    // Queues one block. Returns 0 without queueing while pushes are refused (after a discarding
    // stop, or once the consumer has ended for want of memory). A COkvException* from the list
    // (out of memory) passes to the caller with nothing queued. The flag is not used here.
    virtual std::uint32_t Push(const void* data, std::uint64_t size, std::uint32_t flag);

    // Lets the consumer run; called once by the most-derived owner when it is complete.
    void Start();
    // Drops every queued block.
    void Clear();
    // The size of the oldest queued block, 0 when none.
    std::uint64_t PeekSize();
    // The bytes of every block queued and not yet taken by the consumer.
    std::uint64_t QueuedBytes() const noexcept { return m_queuedBytes.load(); }
    // discard 1: refuse further pushes, drop what is queued and end the consumer. discard 0:
    // wait until the queue has been processed (or the consumer has ended), then end it. Either
    // may be repeated.
    void Stop(std::uint32_t discard);

    static constexpr std::size_t kInitialWorkArea = 8096;

protected:
    // Called on the consumer thread for each block in order; `last` is 1 when the queue was empty
    // right after this block was taken. Must not let an error object escape. The result is not
    // used.
    virtual std::uint32_t Process(const std::uint8_t* data, std::uint64_t size, std::uint32_t last);

    // Replaces the growth of the work area (tests make it fail); set before Start().
    void SetReallocator(Reallocator reallocator) { m_reallocate = reallocator; }

private:
    // Source lines of the error objects of the two constructors.
    struct Lines {
        std::uint32_t list, dataReady, stop, thread;
    };
    void Create(std::uint64_t bufferSize, std::uint32_t useThread, std::uint32_t batch,
                std::uint32_t poolLimit, const Lines& lines);
    std::uint32_t ThreadProc();
    // Under the mutex: whether a block could be taken; fills the work area.
    enum class Take { Block, Nothing, NoMemory };
    Take TakeBlock(std::uint8_t*& area, std::size_t& capacity, std::uint64_t& size,
                   std::uint32_t& last);
    bool PushesRefused();

    // Guards the list and the data-ready transitions.
    platform::CriticalSection m_mutex;
    std::unique_ptr<CBuffersList> m_list;
    okvlib::CHandle m_dataReady;
    // Set by a discarding stop (or the consumer's end): pushes are refused.
    std::atomic<bool> m_refuse{false};
    // Pushes are refused while it is set; nothing in the system sets it.
    std::atomic<bool> m_secondRefuse{false};
    okvlib::CHandle m_thread;
    okvlib::CHandle m_stop;
    // Set by the consumer whenever it finds the queue empty; a draining stop waits for it.
    okvlib::CHandle m_drained;
    std::atomic<bool> m_started{false};
    // Bytes of the queued blocks; changed under the mutex, read without it.
    std::atomic<std::uint64_t> m_queuedBytes{0};
    Reallocator m_reallocate = &std::realloc;
};
