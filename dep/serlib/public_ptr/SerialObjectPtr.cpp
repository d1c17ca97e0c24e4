/*
 * Keeps the links of a ring of serial nodes and passes calls along them. Attach and Detach change
 * the next link under the node mutex and keep the next node's attach count in step with it. The
 * separate link lock is held just long enough to copy or swap the pointer, so the link can be read
 * without waiting for a node mutex that may be held through a long call. Notices travel with each
 * forwarding node's mutex held, whereas ForwardZELData holds none.
 */
#include "dep/serlib/public_ptr/SerialObjectPtr.h"

#include "common/OkvException.h"
#include "platform/errors.h"

#include <vector>

namespace {

constexpr const char* kModule = "SerialObjectPtr";

}  // namespace

CSerialObject_Ptr::CSerialObject_Ptr(QmLoggerPtr logger) {
    m_pLogger = std::move(logger);
    m_itemName = "CSerialObject_Ptr";
    m_hMutex = platform::CreateMutexObject(false);
    if (!m_hMutex.IsValid()) {
        // Thrown as a pointer, so a handler has to catch COkvException*.
        throw new COkvException(kModule, 44);
    }
}

CSerialObject_Ptr::~CSerialObject_Ptr() {
    SerialObjectPtr next;
    {
        okvlib::CMutexObj mutex(m_hMutex.Get());
        okvlib::CSyncLocker locker(&mutex);
        locker.Lock(platform::INFINITE);
        std::lock_guard guard(m_linkLock);
        // The link moves to a local declared outside the block, so the reference is dropped after
        // both locks are released.
        next.swap(m_next);
    }
    // The next node may go with this reference; it takes only its own mutex.
    next.reset();
}

bool CSerialObject_Ptr::Lock() {
    const std::uint32_t result = platform::WaitForObject(m_hMutex.Get(), platform::INFINITE);
    // An abandoned mutex is one whose owning thread ended without releasing it. The wait still
    // grants ownership, so it counts as taken and needs an Unlock.
    return result == platform::WAIT_OBJECT_0 || result == platform::WAIT_ABANDONED_0;
}

int CSerialObject_Ptr::Unlock() {
    return platform::ReleaseMutexObject(m_hMutex.Get()) ? 1 : 0;
}

void CSerialObject_Ptr::Refresh() {
    okvlib::CMutexObj mutex(m_hMutex.Get());
    okvlib::CSyncLocker locker(&mutex);
    // The mutex stays held while the next node refreshes, so a long hold further along also makes
    // this node look busy; the short limit keeps a refresh from queuing behind it.
    if (locker.Lock(1) == 0) {
        Log(IQmLogger::kError, "CSerialObject_Ptr::Refresh: (230)",
            ": Skip REFRESH for unknown reason...");
        return;
    }
    const SerialObjectPtr next = m_next;
    if (next) {
        next->Refresh();
    }
}

void CSerialObject_Ptr::RefreshState(std::uint32_t value) {
    okvlib::CMutexObj mutex(m_hMutex.Get());
    okvlib::CSyncLocker locker(&mutex);
    if (locker.Lock(1) == 0) {
        return;
    }
    const SerialObjectPtr next = m_next;
    if (next) {
        next->RefreshState(value);
    }
}

std::uint32_t CSerialObject_Ptr::AcquireLink() {
    okvlib::CMutexObj mutex(m_hMutex.Get());
    okvlib::CSyncLocker locker(&mutex);
    locker.Lock(platform::INFINITE);
    // Test and increment happen under one hold of the mutex, so two nodes attaching at the same
    // time cannot both win this one.
    if (!IsFree()) {
        return 0;
    }
    m_attachCount.fetch_add(1);
    return 1;
}

void CSerialObject_Ptr::ReleaseLink(SerialObjectPtr) {
    okvlib::CMutexObj mutex(m_hMutex.Get());
    okvlib::CSyncLocker locker(&mutex);
    locker.Lock(platform::INFINITE);
    m_attachCount.fetch_sub(1);
}

void CSerialObject_Ptr::Attach(SerialObjectPtr obj) {
    {
        okvlib::CMutexObj mutex(m_hMutex.Get());
        okvlib::CSyncLocker locker(&mutex);
        locker.Lock(platform::INFINITE);
        if (m_next) {
            throw new COkvException(platform::ERROR_ALREADY_ASSIGNED, kModule, 72);
        }
        // Takes obj's mutex while this node's is held. The count is claimed before the link is
        // set, so a refusal leaves both nodes unchanged; a null obj is reported as busy too.
        if (!obj || obj->AcquireLink() == 0) {
            throw new COkvException(platform::ERROR_BUSY, kModule, 75);
        }
        SetNextLocked(std::move(obj));
    }
    // Runs after the block has released the mutex, since OnRingClosed must be called without it.
    NotifyRingIfClosed();
}

void CSerialObject_Ptr::NotifyRingIfClosed() {
    // Rings have three nodes; a longer walk means the links do not come back here.
    constexpr int kLongestRing = 8;
    std::vector<SerialObjectPtr> ring;
    SerialObjectPtr node = NextLink();
    // When C attaches A in A-B-C, the walk collects A and B, meets C at step 2 and tells A, B,
    // then C. Nodes are collected first so that none is told about a chain that stays open, and
    // the list keeps them alive during the calls.
    for (int step = 0; step < kLongestRing && node; ++step) {
        if (node.get() == this) {
            for (const SerialObjectPtr& member : ring) {
                member->OnRingClosed();
            }
            OnRingClosed();
            return;
        }
        ring.push_back(node);
        node = node->GetNext();
    }
}

std::uint32_t CSerialObject_Ptr::Detach(SerialObjectPtr obj) {
    okvlib::CMutexObj mutex(m_hMutex.Get());
    okvlib::CSyncLocker locker(&mutex);
    locker.Lock(platform::INFINITE);
    if (!m_next || m_next.get() != obj.get()) {
        return 0;
    }
    // The count is given back while m_next still holds the node. If this node is not owned by a
    // shared pointer, shared_from_this throws before the count or the link changes.
    m_next->ReleaseLink(shared_from_this());
    SetNextLocked(nullptr);
    return 1;
}

bool CSerialObject_Ptr::HasNext() {
    std::lock_guard guard(m_linkLock);
    return static_cast<bool>(m_next);
}

SerialObjectPtr CSerialObject_Ptr::GetNext() {
    return NextLink();
}

SerialObjectPtr CSerialObject_Ptr::NextLink() {
    std::lock_guard guard(m_linkLock);
    return m_next;
}

void CSerialObject_Ptr::SetNextLocked(SerialObjectPtr next) {
    SerialObjectPtr previous;
    {
        std::lock_guard guard(m_linkLock);
        previous.swap(m_next);
        m_next = std::move(next);
    }
    // Released outside the link lock: the last reference may destroy the node.
}

void CSerialObject_Ptr::NotifyOpened(SerialObjectPtr from) {
    ForwardUnderNodeMutex([&](CSerialObject_Ptr& next) {
        next.NotifyOpened(from);
        return 0u;
    });
}

void CSerialObject_Ptr::NotifyClosed(SerialObjectPtr from) {
    ForwardUnderNodeMutex([&](CSerialObject_Ptr& next) {
        next.NotifyClosed(from);
        return 0u;
    });
}

// Passes on an empty sender in place of the caller's, and answers 1 at an unlinked node, where the
// other forwarding calls use 0.
std::uint32_t CSerialObject_Ptr::ReservedH(SerialObjectPtr, std::uint32_t value) {
    return ForwardUnderNodeMutex(
        [&](CSerialObject_Ptr& next) { return next.ReservedH(nullptr, value); }, 1);
}

std::uint32_t CSerialObject_Ptr::OnLineControl(SerialObjectPtr from, std::uint8_t value) {
    // In the 16550 layout 0x1B means 8 data bits, even parity, one stop bit and no break. When no
    // parity is decoded SetParity is not called, and the setters' answers do not affect the
    // result.
    const serlib::LineControlFields fields = serlib::DecodeLineControl(value);
    SetBreak(from, fields.breakOn);
    SetDataBits(from, fields.dataBits);
    if (fields.parity.has_value()) {
        SetParity(from, *fields.parity);
    }
    SetStopBits(from, fields.stopBits);
    return 1;
}

std::uint32_t CSerialObject_Ptr::SendZELData(SerialObjectPtr from, const std::uint8_t* data,
                                             std::uint32_t length, SerialObjectPtr to) {
    return SendZELDataAfterParsing(from, data, length, to);
}

std::uint32_t CSerialObject_Ptr::ForwardZELData(SerialObjectPtr from, const std::uint8_t* data,
                                                std::uint32_t length) {
    // The copied link keeps the next node alive through the call even if another thread detaches
    // it meanwhile. The stream is passed on unparsed, and an unlinked node answers 0.
    const SerialObjectPtr next = NextLink();
    if (!next) {
        return 0;
    }
    return next->ForwardZELData(std::move(from), data, length);
}

bool CSerialObject_Ptr::IsFree() {
    // Readable without the node mutex, but the answer can be outdated at once unless the caller
    // holds it, as AcquireLink does.
    return m_attachCount.load() == 0;
}
