// The flow of serial data between the ports of a ring: writes gathered while a sender handles one
// of its reads, and the pause of a sender whose peer's driver holds too much that its program has
// not taken yet.
//
// The receiver counts the bytes it wrote to its driver whose completion has not come back (the
// driver completes a write once the bytes fit in its queue toward the program). Past
// kWriteBacklogLimit it asks each sender to pause: the sender posts no new read once the one in
// hand is done, so the driver stops reading the sender's program, whose writes then wait. When
// the backlog is down to kWriteBacklogResume the receiver lets its senders go on, and each posts
// its read again.
#include <algorithm>
#include <cstring>

#include "dep/serlib/public_ptr/VirtualPortBasePtr.h"
#include "dep/serlib/stream/LittleEndian.h"

std::shared_ptr<CVirtualPortBase> CVirtualPortBase::SelfPort() {
    return std::static_pointer_cast<CVirtualPortBase>(shared_from_this());
}

// ---- the plug's answer -------------------------------------------------------------------------

bool CVirtualPortBase::WaitPlugCompleted(std::chrono::milliseconds limit) {
    std::unique_lock guard(m_plugDoneLock);
    return m_plugDoneCv.wait_for(guard, limit, [this] { return m_plugDone; });
}

void CVirtualPortBase::MarkPlugCompleted() {
    {
        std::lock_guard guard(m_plugDoneLock);
        m_plugDone = true;
    }
    m_plugDoneCv.notify_all();
}

// ---- gathering ---------------------------------------------------------------------------------

void CVirtualPortBase::BeginBatch() {
    m_batchThread = std::this_thread::get_id();
}

void CVirtualPortBase::EndBatch() {
    m_batchThread = std::thread::id();
    std::vector<std::shared_ptr<CVirtualPortBase>> targets;
    targets.swap(m_batchTargets);
    for (std::shared_ptr<CVirtualPortBase>& target : targets) {
        target->FlushGatheredWrites();
        target->CheckBacklog(this);
        SerialObjectPtr reference = std::move(target);
        ReleaseOwnReference(reference);
    }
    targets.clear();
    if (m_batchTargets.capacity() == 0) {
        m_batchTargets.swap(targets);  // the next batch lists its targets in the same room
    }
}

std::uint32_t CVirtualPortBase::WriteSerialDataFrom(const SerialObjectPtr& from,
                                                    const std::uint8_t* data, std::uint32_t count) {
    auto* sender = dynamic_cast<CVirtualPortBase*>(from.get());
    if (sender == nullptr || sender->m_batchThread.load() != std::this_thread::get_id()) {
        const std::uint32_t result = WriteSerialData(data, count);
        if (sender != nullptr) {
            CheckBacklog(sender);
        }
        return result;
    }
    if (count > 0xFFFF || (data == nullptr && count != 0)) {
        return 0;  // one record carries at most 65535 bytes
    }
    {
        std::lock_guard guard(m_ioLock);
        if (!m_portIo) {
            return 0;  // nothing is written to a port whose I/O is stopped
        }
    }
    {
        std::lock_guard guard(m_gatherLock);
        const std::size_t at = m_gathered.size();
        m_gathered.resize(at + 3 + count);
        m_gathered[at] = 0;
        serlib::StoreLe16(m_gathered.data() + at + 1, static_cast<std::uint16_t>(count));
        if (count != 0) {
            std::memcpy(m_gathered.data() + at + 3, data, count);
        }
    }
    const bool listed =
        std::any_of(sender->m_batchTargets.begin(), sender->m_batchTargets.end(),
                    [this](const std::shared_ptr<CVirtualPortBase>& t) { return t.get() == this; });
    if (!listed) {
        sender->m_batchTargets.push_back(SelfPort());
    }
    return 1;
}

void CVirtualPortBase::FlushGatheredWrites() {
    // Written under the lock, so that two flushes never reach the driver out of order.
    std::lock_guard guard(m_gatherLock);
    if (m_gathered.empty()) {
        return;
    }
    auto signal = std::make_shared<VirtualPortSignal>(
        ePortIO_DataSent, m_gathered.data(), static_cast<std::uint32_t>(m_gathered.size()));
    m_gathered.clear();
    if (signal->m_buffer.Size == 0) {
        return;
    }
    WriteToPort(std::make_shared<PortIo::Request>(signal));
}

// ---- the receiver's backlog --------------------------------------------------------------------

void CVirtualPortBase::CheckBacklog(CVirtualPortBase* sender) {
    std::lock_guard guard(m_heldLock);
    if (m_writeBacklog.load() <= kWriteBacklogLimit) {
        return;
    }
    const bool listed = std::any_of(m_heldSenders.begin(), m_heldSenders.end(),
                                    [sender](const std::weak_ptr<CVirtualPortBase>& held) {
                                        return held.lock().get() == sender;
                                    });
    if (!listed) {
        m_heldSenders.push_back(sender->SelfPort());
    }
    sender->RequestReadHold();
}

void CVirtualPortBase::WriteDone(std::uint32_t size) {
    std::uint32_t before = m_writeBacklog.load();
    while (!m_writeBacklog.compare_exchange_weak(before, before - std::min(before, size))) {
    }
    if (before - std::min(before, size) <= kWriteBacklogResume) {
        ReleaseHeldSenders();
    }
}

void CVirtualPortBase::ReleaseHeldSenders() {
    std::vector<std::weak_ptr<CVirtualPortBase>> senders;
    {
        std::lock_guard guard(m_heldLock);
        if (m_heldSenders.empty() ||
            (m_writeBacklog.load() > kWriteBacklogResume && !m_dataStopping.load())) {
            return;
        }
        senders.swap(m_heldSenders);
    }
    for (const std::weak_ptr<CVirtualPortBase>& held : senders) {
        SerialObjectPtr reference = held.lock();
        if (!reference) {
            continue;
        }
        static_cast<CVirtualPortBase*>(reference.get())->ReleaseReadHold();
        ReleaseOwnReference(reference);
    }
}

// ---- the sender's pause ------------------------------------------------------------------------

void CVirtualPortBase::RequestReadHold() {
    std::lock_guard guard(m_readHoldLock);
    m_holdRequested = true;
}

bool CVirtualPortBase::ContinueReading(const PortRequestPtr& request) {
    std::lock_guard guard(m_readHoldLock);
    if (!m_holdRequested) {
        return true;
    }
    m_readHeld = true;
    m_heldRequest = request;
    return false;
}

bool CVirtualPortBase::ReadsHeld() {
    std::lock_guard guard(m_readHoldLock);
    return m_readHeld;
}

void CVirtualPortBase::ReleaseReadHold() {
    PortRequestPtr request;
    {
        std::lock_guard guard(m_readHoldLock);
        m_holdRequested = false;
        if (!m_readHeld) {
            return;
        }
        m_readHeld = false;
        request = std::move(m_heldRequest);
    }
    std::shared_ptr<PortIo> io;
    {
        std::lock_guard guard(m_ioLock);
        io = m_portIo;
    }
    if (io) {
        PostRead(io.get(), std::move(request));
    }
}
