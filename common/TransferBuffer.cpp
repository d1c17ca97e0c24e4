#include "common/TransferBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/AutoLocker.h"
#include "common/OkvException.h"
#include "platform/errors.h"

namespace {

constexpr std::uint32_t kConsumerFailed = 0xFFFFFFFFu;

}  // namespace

CTransferBuffer::CTransferBuffer() {
    Create(32767, 1, 3, 100, {25, 35, 48, 54});
}

CTransferBuffer::CTransferBuffer(std::uint64_t bufferSize, std::uint32_t useThread,
                                 std::uint32_t batch, std::uint32_t poolLimit) {
    Create(bufferSize, useThread, batch, poolLimit, {63, 73, 86, 92});
}

void CTransferBuffer::Create(std::uint64_t bufferSize, std::uint32_t useThread, std::uint32_t batch,
                             std::uint32_t poolLimit, const Lines& lines) {
    try {
        m_list = std::make_unique<CBuffersList>(bufferSize, useThread, batch, poolLimit);
    } catch (const std::bad_alloc&) {
        platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
        throw new COkvException("TransferBuffer", lines.list);
    }
    m_dataReady = platform::CreateEventObject(true, false);
    if (!m_dataReady) {
        throw new COkvException("TransferBuffer", lines.dataReady);
    }
    m_stop = platform::CreateEventObject(true, false);
    m_drained = platform::CreateEventObject(true, false);
    if (!m_stop || !m_drained) {
        throw new COkvException("TransferBuffer", lines.stop);
    }
    m_thread = platform::CreateThreadObject([this] { return ThreadProc(); }, true);
    if (!m_thread) {
        throw new COkvException("TransferBuffer", lines.thread);
    }
}

CTransferBuffer::~CTransferBuffer() {
    Stop(1);
}

std::uint32_t CTransferBuffer::Push(const void* data, std::uint64_t size, std::uint32_t /*flag*/) {
    if (PushesRefused()) {
        return 0;
    }
    {
        okvlib::__auto_locker lock(&m_mutex);
        lock.lock();
        const bool wasEmpty = m_list->IsEmpty() != 0;
        m_list->Push(size, data);
        m_queuedBytes.fetch_add(size);
        // The event is set exactly while the list holds blocks (both change under the mutex): a
        // push behind others finds it set already.
        if (wasEmpty) {
            platform::SetEventObject(m_dataReady.Get());
        }
    }
    // No yield here: the consumer is woken by the event, and a sender that pushes to many
    // buffers in a row (a broadcast to every client, under the engine's lock) would give up
    // the processor once per buffer, which on a busy machine costs a time slice each.
    return 1;
}

void CTransferBuffer::Start() {
    if (!m_started.exchange(true)) {
        platform::ResumeThreadObject(m_thread.Get());
    }
}

void CTransferBuffer::Clear() {
    okvlib::__auto_locker lock(&m_mutex);
    lock.lock();
    m_list->Clear(1);
    m_queuedBytes.store(0);
    platform::ResetEventObject(m_dataReady.Get());
    platform::SetEventObject(m_drained.Get());
}

std::uint64_t CTransferBuffer::PeekSize() {
    okvlib::__auto_locker lock(&m_mutex);
    lock.lock();
    return m_list->PeekSize();
}

void CTransferBuffer::Stop(std::uint32_t discard) {
    if (discard != 0) {
        m_refuse.store(true);
        Clear();
    } else {
        // Draining needs a consumer; the owner is complete when it stops this way.
        Start();
        for (;;) {
            {
                okvlib::__auto_locker lock(&m_mutex);
                lock.lock();
                if (m_list->IsEmpty() != 0) {
                    break;
                }
                platform::ResetEventObject(m_drained.Get());
            }
            // The consumer sets the event when it finds the queue empty; if it has ended instead,
            // nobody will empty the queue and the drain ends with it.
            const platform::HANDLE waits[] = {m_drained.Get(), m_thread.Get()};
            if (platform::WaitForAnyObject(waits, 2, platform::INFINITE) !=
                platform::WAIT_OBJECT_0) {
                break;
            }
        }
    }
    platform::SetEventObject(m_stop.Get());
    Start();
    platform::WaitForObject(m_thread.Get(), platform::INFINITE);
}

std::uint32_t CTransferBuffer::Process(const std::uint8_t* /*data*/, std::uint64_t /*size*/,
                                       std::uint32_t /*last*/) {
    return 0;
}

bool CTransferBuffer::PushesRefused() {
    return m_secondRefuse.load() || m_refuse.load();
}

CTransferBuffer::Take CTransferBuffer::TakeBlock(std::uint8_t*& area, std::size_t& capacity,
                                                 std::uint64_t& size, std::uint32_t& last) {
    okvlib::__auto_locker lock(&m_mutex);
    lock.lock();
    size = 0;
    const std::uint8_t* block = m_list->Pop(&size, 1);
    if (block == nullptr && m_list->IsEmpty() == 0) {
        return Take::NoMemory;  // the list could not copy the record out
    }
    if (block != nullptr) {
        m_queuedBytes.fetch_sub(std::min<std::uint64_t>(size, m_queuedBytes.load()));
        if (size > capacity) {
            void* grown = m_reallocate(area, static_cast<std::size_t>(size));
            if (grown == nullptr) {
                return Take::NoMemory;
            }
            area = static_cast<std::uint8_t*>(grown);
            capacity = static_cast<std::size_t>(size);
        }
        std::memcpy(area, block, static_cast<std::size_t>(size));
    }
    last = m_list->IsEmpty();
    if (block == nullptr || last != 0) {
        platform::ResetEventObject(m_dataReady.Get());
        platform::SetEventObject(m_drained.Get());
    }
    return block != nullptr ? Take::Block : Take::Nothing;
}

std::uint32_t CTransferBuffer::ThreadProc() {
    std::size_t capacity = kInitialWorkArea;
    auto* area = static_cast<std::uint8_t*>(m_reallocate(nullptr, capacity));
    std::uint32_t result = 0;
    const platform::HANDLE waits[] = {m_dataReady.Get(), m_stop.Get()};
    while (area != nullptr) {
        const std::uint32_t woken = platform::WaitForAnyObject(waits, 2, platform::INFINITE);
        if (woken == platform::WAIT_OBJECT_0 + 1) {
            break;
        }
        if (woken != platform::WAIT_OBJECT_0) {
            result = kConsumerFailed;
            break;
        }
        std::uint64_t size = 0;
        std::uint32_t last = 0;
        const Take taken = TakeBlock(area, capacity, size, last);
        if (taken == Take::NoMemory) {
            result = kConsumerFailed;
            break;
        }
        platform::YieldProcessor();
        if (taken == Take::Block && size != 0) {
            if (m_refuse.load()) {
                break;  // a discarding stop came meanwhile: the block is dropped
            }
            Process(area, size, last);
        }
    }
    if (area == nullptr) {
        result = kConsumerFailed;
    }
    std::free(area);
    if (result == kConsumerFailed) {
        // Nobody will take blocks any more: refuse pushes rather than let the queue grow.
        m_refuse.store(true);
    }
    return result;
}
