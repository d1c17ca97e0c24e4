// The serial node: one end of a ring along which the data and line state of a serial port travel
// to its peer. A node knows only its next node and holds it by a strong reference, so a complete
// ring is a cycle that is broken only by detaching its links.
//
// Operations that carry a record take the sender (the node on whose behalf the call is made) as a
// shared pointer by value and answer nonzero when the receiver accepted the call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "common/Handle.h"
#include "common/QmLogger.h"
#include "common/SyncObj.h"
#include "dep/serlib/public_ptr/BaseItem.h"
#include "dep/serlib/public_ptr/EnableSharedFromBase.h"
#include "dep/serlib/public_ptr/SerialSettingsCache.h"
#include "dep/serlib/stream/ZelStream.h"

class CSerialObject_Ptr;
using SerialObjectPtr = std::shared_ptr<CSerialObject_Ptr>;
using ZELDataList = std::list<std::shared_ptr<ZELDataStruct>>;

class CSerialObject_Ptr : public virtual IBaseItem,
                          public enable_shared_from_base<CSerialObject_Ptr> {
public:
    explicit CSerialObject_Ptr(QmLoggerPtr logger);
    ~CSerialObject_Ptr() override;
    CSerialObject_Ptr(const CSerialObject_Ptr&) = delete;
    CSerialObject_Ptr& operator=(const CSerialObject_Ptr&) = delete;

    // The node mutex, taken without time limit; true when taken (an abandoned mutex included).
    bool Lock();
    // Releases one hold of the node mutex; nonzero on success.
    int Unlock();

    // Status refreshes: each tries the node mutex for 1 ms and passes the call to the next node;
    // a busy node skips it (Refresh logs the skip).
    virtual void Refresh();
    virtual void RefreshState(std::uint32_t value);

    // Linking. AcquireLink answers 1 when this node agrees to become the next of a node.
    virtual std::uint32_t AcquireLink();
    virtual void ReleaseLink(SerialObjectPtr from);
    // Makes obj the next node; throws COkvException 85 when this node already has a next and
    // 170 when obj is already the next of another node.
    virtual void Attach(SerialObjectPtr obj);
    // Told to every node of a ring once a link closes it, on the linking thread, with no node
    // mutex held.
    virtual void OnRingClosed() {}
    // Unlinks obj when it is the next node: 1; otherwise 0 and nothing changes.
    virtual std::uint32_t Detach(SerialObjectPtr obj);
    virtual bool HasNext();
    // A copy of the next link, taken under the link lock; empty while unlinked.
    virtual SerialObjectPtr GetNext();

    // Open and close notices.
    virtual std::uint32_t OnPeerOpened(SerialObjectPtr from) = 0;
    virtual void NotifyOpened(SerialObjectPtr from);
    virtual void OnConnect() {}
    virtual void OnDisconnect() {}
    virtual void ReservedA() {}
    virtual void ReservedB() {}
    virtual void ReservedC() {}
    virtual void OnPeerClosed(SerialObjectPtr from) = 0;
    virtual void NotifyClosed(SerialObjectPtr from);
    virtual void ReservedD() {}

    // Receivers of the stream's records.
    virtual std::uint32_t OnSerialData(SerialObjectPtr from, const std::uint8_t* data,
                                       std::uint32_t length) = 0;
    virtual std::uint32_t OnWriteLength(SerialObjectPtr, std::uint32_t) { return 1; }
    virtual std::uint32_t OnWriteUnexpectedEnd(SerialObjectPtr, const void*, std::size_t) {
        return 1;
    }
    virtual std::uint32_t ReservedE(SerialObjectPtr) { return 1; }
    virtual std::uint32_t ReservedF(SerialObjectPtr) { return 1; }
    virtual std::uint32_t ReservedG(std::uintptr_t, std::uintptr_t) { return 0; }
    virtual std::uint32_t ReservedH(SerialObjectPtr from, std::uint32_t value);
    // Decodes the 16550 line-control byte into SetBreak, SetDataBits, SetParity (when the
    // parity bits name one) and SetStopBits on this node; answers 1.
    virtual std::uint32_t OnLineControl(SerialObjectPtr from, std::uint8_t value);
    virtual std::uint32_t OnLineStatus(SerialObjectPtr, std::uint8_t) { return 1; }
    virtual std::uint32_t OnModemControl(SerialObjectPtr, std::uint8_t) { return 1; }
    virtual std::uint32_t OnModemStatus(SerialObjectPtr, std::uint8_t) { return 1; }
    virtual std::uint32_t OnBaudRate(SerialObjectPtr, std::uint32_t) { return 1; }
    // The payloads are copies of 16, 20 and 6 bytes.
    virtual std::uint32_t OnHandFlow(SerialObjectPtr, const std::uint8_t*) { return 1; }
    virtual std::uint32_t OnPurge(SerialObjectPtr, std::uint8_t) { return 1; }
    virtual std::uint32_t OnTimeouts(SerialObjectPtr, const std::uint8_t*) { return 1; }
    virtual std::uint32_t OnSpecialChars(SerialObjectPtr, const std::uint8_t*) { return 1; }
    virtual std::uint32_t OnEscape(SerialObjectPtr, std::uint8_t) { return 1; }
    virtual std::uint32_t SetDataBits(SerialObjectPtr, std::uint32_t) { return 1; }
    virtual std::uint32_t SetParity(SerialObjectPtr, std::uint32_t) { return 1; }
    virtual std::uint32_t SetStopBits(SerialObjectPtr, std::uint32_t) { return 1; }
    virtual std::uint32_t SetBreak(SerialObjectPtr, std::uint32_t) { return 1; }
    virtual std::uint32_t ResetPortEvent(SerialObjectPtr) { return 1; }
    virtual std::uint32_t SetPortEvent(SerialObjectPtr) { return 1; }
    virtual void ReservedI(std::uintptr_t, std::uintptr_t) {}

    // A raw stream: parsed here by default (SendZELDataAfterParsing); derived nodes decide
    // where it is parsed.
    virtual std::uint32_t SendZELData(SerialObjectPtr from, const std::uint8_t* data,
                                      std::uint32_t length, SerialObjectPtr to);
    virtual std::uint32_t ForwardZELData(SerialObjectPtr from, const std::uint8_t* data,
                                         std::uint32_t length);
    // Called on the parsing node before each serial-data record is delivered.
    virtual void OnDataActivity() {}
    virtual void UnlockApiPortState() {}
    virtual bool IsFree();

    // Walks the stream and calls, for each record, the matching receiver of the target (to, or
    // this node's next when to is empty) with the sender (from, or this node when from is
    // empty). Repeated baud-rate and modem-control values of a port sender are dropped. Answers
    // 0 for a null or empty stream and for a stream that ends inside a record (the records
    // before it are delivered, the cut one is not); 1 when the walk is complete.
    std::uint32_t SendZELDataAfterParsing(SerialObjectPtr from, const std::uint8_t* data,
                                          std::uint32_t length, SerialObjectPtr to);

    // Record builders. For SerialData the result of SplitSerialData; for another kind one
    // record holding a copy of the bytes (at most 1088; longer input gives an empty list).
    static ZELDataList MakeZELDataList(std::uint32_t kind, const std::uint8_t* data,
                                       std::uint32_t length);
    // SerialData records of at most 1086 data bytes each, in order.
    static ZELDataList SplitSerialData(const std::uint8_t* data, std::uint32_t length);

    // The settings cache: what this node last passed on to its peer.
    void GetCachedBaudRate(std::uint32_t* value, std::uint32_t* empty) {
        m_settingsCache.GetCachedBaudRate(value, empty);
    }
    void GetCachedModemControl(std::uint8_t* value, std::uint32_t* empty) {
        m_settingsCache.GetCachedModemControl(value, empty);
    }
    void SetCachedBaudRate(std::uint32_t value) { m_settingsCache.SetCachedBaudRate(value); }
    void SetCachedModemControl(std::uint8_t value) { m_settingsCache.SetCachedModemControl(value); }
    void SetCachedLineControl(std::uint8_t value) { m_settingsCache.SetCachedLineControl(value); }
    void SetCachedHandFlow(const std::uint8_t* bytes) { m_settingsCache.SetCachedHandFlow(bytes); }
    void SetCachedTimeouts(const std::uint8_t* bytes) { m_settingsCache.SetCachedTimeouts(bytes); }
    void SetCachedSpecialChars(const std::uint8_t* bytes) {
        m_settingsCache.SetCachedSpecialChars(bytes);
    }
    void ClearSettingsCache() { m_settingsCache.ClearSettingsCache(); }
    SerialSettings GetCachedSettings() { return m_settingsCache.Snapshot(); }

    // The number of nodes whose next is this node: 0 or 1.
    std::uint32_t AttachCount() const noexcept { return m_attachCount.load(); }

protected:
    platform::HANDLE NodeMutex() const noexcept { return m_hMutex.Get(); }

    // Takes the node mutex without time limit and, when the next link is set, answers
    // call(next); otherwise answers whenNoNext. The next node is held for the whole call.
    template <class Call>
    std::uint32_t ForwardUnderNodeMutex(Call&& call, std::uint32_t whenNoNext = 0);

    // Written by the port node's fixed-settings operations under the node mutex.
    std::atomic<std::uint32_t> m_fixedBaudRate{9600};

private:
    // Changes the next link; the caller holds the node mutex.
    void SetNextLocked(SerialObjectPtr next);
    // The next node as it is seen now, or empty.
    SerialObjectPtr NextLink();
    // Follows the next links from this node; when they lead back to it, tells every node.
    void NotifyRingIfClosed();
    // Hands one whole record to the target, logs a refusal and updates the sender's cache.
    void DeliverRecord(const serlib::ZelRecord& record, const SerialObjectPtr& sender,
                       const SerialObjectPtr& target, CSerialObject_Ptr* cacheOwner);
    bool PassesChangeFilter(const serlib::ZelRecord& record, CSerialObject_Ptr* cacheOwner);

    // Changed only under both the node mutex and the link lock; read under either.
    SerialObjectPtr m_next;
    std::mutex m_linkLock;
    // Changed only under the node mutex.
    std::atomic<std::uint32_t> m_attachCount{0};
    okvlib::CHandle m_hMutex;
    CSerialSettingsCache m_settingsCache;
};

template <class Call>
std::uint32_t CSerialObject_Ptr::ForwardUnderNodeMutex(Call&& call, std::uint32_t whenNoNext) {
    okvlib::CMutexObj mutex(m_hMutex.Get());
    okvlib::CSyncLocker locker(&mutex);
    if (locker.Lock(platform::INFINITE) == 0) {
        return whenNoNext;
    }
    // A copy, so that a call that unlinks this node on the same thread cannot free the next
    // node under it.
    const SerialObjectPtr next = m_next;
    if (!next) {
        return whenNoNext;
    }
    return call(*next);
}
