// The per-port object of the service: a port node of the serial ring that also owns the port's
// driver device, its state mask, its info record, the pool I/O that reads the driver's packets,
// the ordered event queue and the status notification queue. CVirtualPort supplies the
// operations left open here.
//
// Threads: every state change runs on the event queue, one signal at a time; reads and writes
// complete on the driver's I/O thread that delivers them (reads on the port's own loop, writes on
// its write loop, which is its peer's own loop; on the process's default pool while the receive
// lock is held elsewhere). The data packets of a read are handed to the ring there, in the order
// the driver wrote them; every other packet of the read (an open, a close after the data before
// it) goes to the event queue behind them (VirtualPortBaseIo.cpp has the road of a byte);
// receivers of the peer's records run on the thread that handles the peer's read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Handle.h"
#include "dep/serlib/public_ptr/PortInfo.h"
#include "dep/serlib/public_ptr/SerialPortPtr.h"
#include "dep/serlib/public_ptr/VirtualPortEngine.h"
#include "dep/serlib/public_ptr/VirtualPortState.h"
#include "src/service/portengine/SignalQueuePool.h"
#include "src/service/portengine/ThreadPoolIo.h"
#include "src/service/portengine/VirtualPortSignal.h"
#include "src/service/portengine/WorkQueuePool.h"

// The port receive lock: taken exclusively, and by the data path with a way out, since an unplug
// holds it while it waits for the port's I/O to stop.
class CReceiveLock {
public:
    void lock() {
        std::unique_lock guard(m_mutex);
        m_free.wait(guard, [this] { return !m_held; });
        m_held = true;
    }
    // Waits until the lock is free or abandon() answers true; true when taken.
    template <typename Abandon>
    bool lock_unless(Abandon abandon) {
        std::unique_lock guard(m_mutex);
        m_free.wait(guard, [&] { return !m_held || abandon(); });
        if (m_held) {
            return false;
        }
        m_held = true;
        return true;
    }
    // Takes the lock only when it is free.
    bool try_lock() {
        std::lock_guard guard(m_mutex);
        if (m_held) {
            return false;
        }
        m_held = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard guard(m_mutex);
            m_held = false;
        }
        m_free.notify_all();
    }
    // Wakes the waiters so that they look at their abandon condition again.
    void wake() {
        std::lock_guard guard(m_mutex);
        m_free.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_free;
    bool m_held = false;
};

class CVirtualPortBase : public CSerialPort_Ptr {
public:
    using SignalPtr = std::shared_ptr<VirtualPortSignal>;
    using PortIo = CThreadPoolIo<SignalPtr>;
    using PortRequestPtr = PortIo::RequestPtr;
    using SignalQueue = CSignalQueuePool<SignalPtr>;
    using NotifyQueue = CWorkQueuePool<std::unique_ptr<PortInfo>>;

    // The texts may be null (empty). Throws COkvException when the port mutex cannot be made or
    // no usable port number is found.
    CVirtualPortBase(QmLoggerPtr logger, std::uint32_t sessionId,
                     std::shared_ptr<void> noticeUserSid, std::uint32_t portNumber,
                     const char* portName, const char* noticeText1, const char* noticeText2,
                     const char* noticeText3, const char* plugText1, const char* plugText2,
                     const char* unplugText);
    ~CVirtualPortBase() override;

    std::string GetDescription() override;

    // ---- the ring ----
    std::uint32_t OnPeerOpened(SerialObjectPtr from) override;
    void OnConnect() override;
    void OnDisconnect() override;
    void ReservedA() override {}
    std::uint32_t OnSerialData(SerialObjectPtr from, const std::uint8_t* data,
                               std::uint32_t length) override;
    std::uint32_t OnLineStatus(SerialObjectPtr from, std::uint8_t value) override;
    std::uint32_t OnModemStatus(SerialObjectPtr from, std::uint8_t value) override;
    std::uint32_t SetBreak(SerialObjectPtr from, std::uint32_t on) override;
    void OnDataActivity() override;
    void UnlockApiPortState() override;
    std::uint32_t SetPinout(std::uint32_t pinout, std::uint32_t dtrToDcd,
                            std::uint32_t dtrToRi) override;
    std::uint32_t GetPortNumber() override;

    // ---- the port's own operations, in table order ----
    virtual void SetPlugRequest(PlugRequestPtr request);
    virtual bool CancelPlugRequest();
    virtual bool PlugPortRequestCancel(PlugRequestPtr request) = 0;
    virtual void OnStartPlug() = 0;
    virtual void Connect() = 0;
    virtual std::string GetPortName();
    virtual std::uint32_t OnUnplugRequest() = 0;
    virtual void RequestPlug(PlugRequestPtr& request, std::uint32_t sessionId,
                             std::uint32_t portNumber, std::uint32_t virtualPortNumber,
                             const std::string& name, const std::string& plugText1,
                             const std::string& plugText2, std::uint32_t physicalPortNumber,
                             std::uint32_t* error) = 0;
    virtual std::uint32_t StartPlug(std::uint32_t sessionId, std::uint32_t unused,
                                    std::uint32_t queryError);
    virtual std::uint32_t Unplug(std::uint32_t queryError);
    virtual std::uint32_t CompletePlug(std::uint32_t driverIndex, std::uint32_t plugError);
    virtual bool NotifyPortStatusChange();
    virtual bool KeepPluggedAfterClose() { return false; }
    virtual bool IsStateRuleWaived() { return false; }
    virtual bool CanConnect() { return false; }
    virtual void OnRequestDone(std::int32_t, std::uint32_t, std::uint32_t) {}
    virtual void OnManagerEvent(std::int32_t, std::uint32_t, std::uint32_t) {}
    virtual void FinallyUnpluged(std::uint32_t driverIndex) = 0;
    virtual IVirtualPortEngine* GetEngine() = 0;
    virtual std::uint32_t PlugAndWait() = 0;
    virtual bool IsOpened();
    virtual std::uint32_t Available(std::uint32_t value);
    virtual std::uint32_t Unavailable(bool* continueOut);
    virtual std::uint32_t OnTelnetData(const std::uint8_t*, std::uint32_t) { return 0; }
    virtual std::uint32_t OnConnecting(std::uint32_t) { return 0; }
    virtual std::uint32_t OnDisconnecting(std::uint32_t) { return 0; }
    // 0 when the port is open, 1 when the open failed.
    virtual std::uint32_t ConfirmOpen(std::uint32_t opened, std::uint32_t error) = 0;
    virtual std::uint32_t ConfirmClose(std::uint32_t queryError);
    virtual std::uint32_t ApplyRealSpeed(std::uint32_t value);
    virtual bool SendOpenQuery(std::uint32_t processId) = 0;
    virtual bool HandleClose() = 0;
    virtual std::uint32_t CloseAccepted();
    virtual void ReportConnectionChange(bool connected);
    virtual void ReportPortOccupied(bool sessionDisconnected, bool sessionReconnected);
    virtual void ReportConnectFailed();
    virtual bool GetNoticeText(std::string& text) = 0;
    // Asks for the notice text, records whether notices are on and keeps the text when they are.
    bool TakeNoticeText(std::string& notice);
    virtual std::uint32_t GetPhysicalPortNumber() = 0;
    virtual std::uint32_t GetVirtualPortNumber() = 0;
    virtual std::uint32_t OnPortStatusChanged(const PortInfo& info) = 0;

    // ---- queues ----
    // Creates and starts the queues that do not exist yet: 1 when every queue exists and runs.
    std::uint32_t StartVPBase();
    // Stops the event and notification queues (always 1).
    std::uint32_t StopSignalHandler(bool forced);

    // ---- states ----
    // 0 when applied, else the bits that forbid it. Called on the event queue only.
    std::uint32_t SetPortState(std::uint32_t bit, bool set);
    std::uint32_t StateMask() const { return m_stateMask.load(); }
    std::string PortStateText() { return StateText(m_stateMask.load()); }

    // ---- the info record ----
    PortInfo GetPortInfo(std::uint32_t apiLock);
    void SetPlugNumbers(std::uint32_t virtualPortNumber, std::uint32_t physicalPortNumber);
    std::uint32_t NotifyPortStatusChangeHandler(std::unique_ptr<PortInfo>& info);

    // ---- posting ----
    bool PostSignal(SignalPtr signal);
    bool PostAvailable(std::uint32_t value);
    std::future<Signal::TASK_ERROR> PostCompletePlug(std::uint32_t driverIndex,
                                                     std::uint32_t plugError);
    Signal::TASK_ERROR PostStartPlugAndWait(std::uint32_t unused);
    bool PostConfirmOpen(std::uint32_t opened, std::uint32_t error);
    bool PostConfirmClose(std::uint32_t queryError);
    // From now until its ring closes, an application's open of the port waits for the ring
    // instead of being refused for want of a next node: its link may appear a moment before the
    // engine has built the ring around it.
    void AwaitRing() { m_awaitingRing = true; }
    void OnRingClosed() override;
    // Queues the unplug; with out given, waits for its result there and answers whether it
    // succeeded. Never call it from this port's event queue.
    bool AsyncUnplug(std::uint32_t queryError, Signal::TASK_ERROR* out);
    bool PostConnecting(std::uint32_t value);
    bool PostDisconnecting();
    bool PostForceDisconnect();
    bool PostUnavailable();
    bool PostTelnetData(const std::uint8_t* data, std::uint32_t count);

    // Waits until the driver's answer to the plug was handled (the port's device is open and its
    // link there, or the plug failed), the port stopped, or the time ran out; true unless the
    // time ran out.
    bool WaitPlugCompleted(std::chrono::milliseconds limit);
    void MarkPlugCompleted();

    // ---- flow toward the peer ----
    // A port whose driver holds this many written bytes not yet taken by its program stops the
    // reads of the ports that write to it, and lets them read again once it is down to the
    // second figure; so a writer's program waits for a slow reader as on a cable with flow
    // control, and no byte between two open programs is dropped.
    static constexpr std::uint32_t kWriteBacklogLimit = 64 * 1024;
    static constexpr std::uint32_t kWriteBacklogResume = 32 * 1024;
    // Reads of a quiet port are one packet long; once a read comes back more than half full, the
    // next ones take a burst of packets at once, until one comes back short.
    static constexpr std::uint32_t kBurstReadSize = 32 * 1024;
    // Serial data from a sender; written at once, or, while the sender is handling one of its
    // reads on this thread, gathered and written in one go when that read is done.
    std::uint32_t WriteSerialDataFrom(const SerialObjectPtr& from, const std::uint8_t* data,
                                      std::uint32_t count);
    // Writes what was gathered for this port (before any other record reaches the driver).
    void FlushGatheredWrites();
    std::uint32_t WriteBacklog() const { return m_writeBacklog.load(); }
    // Whether this port's reads wait for room at a peer.
    bool ReadsHeld();

    // ---- driver I/O ----
    bool ReadDriverRequest(PortIo* io);
    int ReadFuncDriverDataCallback(std::uint32_t ioResult, PortRequestPtr& request,
                                   std::uint64_t bytes, PortIo* io);
    int SignalHandler(SignalPtr& signal);
    // -1: not a data packet, or its length field goes past bufferLength (dropped); 1: at most one
    // data byte, or the next node took it; 0: the next node refused it.
    std::int32_t ReceiveZELPacket(const std::uint8_t* packet, std::uint32_t bufferLength);
    bool StartIo();
    bool StopIoAndUnplug();
    void StopIo();
    // True when the driver unplugged the index; called is set when the library was asked.
    bool UnplugZELPort(bool* called = nullptr);
    std::uint32_t WriteSerialData(const std::uint8_t* data, std::uint32_t count);
    std::uint32_t WriteToPort(const PortRequestPtr& request);
    std::uint32_t SendModemStatus(std::uint8_t value);

    platform::HANDLE PortHandle() const { return m_hPort.load(); }

protected:
    // Drops a reference to this port taken on one of its own queue or completion threads. When
    // it is the last one, the port is destroyed on another pool thread: its destructor stops the
    // queues, which must not happen from inside their own runs.
    static void ReleaseOwnReference(SerialObjectPtr& self);
    // Answers the driver's pending open request once; a second answer to the same request is
    // dropped (logged) and false returned. taken receives whether the driver took the answer.
    bool AnswerOpen(std::uint32_t status, bool* taken = nullptr);
    // Back to "no open confirmed": the next open's confirmation does not wait.
    void ResetFirstDataFlag();
    // Stops the data path for good: data a completion still hands over is dropped.
    void StopDataPath();
    // The stored pin mapping, for the classes built on this one.
    std::uint32_t StoredPinout() const { return m_pinout.load(); }
    std::uint32_t StoredDtrToDcd() const { return m_dtrToDcd.load(); }
    std::uint32_t StoredDtrToRi() const { return m_dtrToRi.load(); }

    // Hands the stored pinout, or bitrate emulation, to the port's device, unless the device
    // holds it already: each call waits for the device's I/O thread, which may be busy passing
    // data on for other ports.
    void PushPinout(platform::HANDLE handle);
    void PushRealSpeed(platform::HANDLE handle);

private:
    // What the device of a handle was last handed, and took.
    struct DeviceSettings {
        platform::HANDLE handle = platform::INVALID_HANDLE_VALUE;
        bool pinoutHeld = false;
        std::uint32_t pinout = 0;
        std::uint32_t dtrToDcd = 0;
        std::uint32_t dtrToRi = 0;
        bool realSpeedHeld = false;
        std::uint32_t realSpeed = 0;
    };
    // The record of the handle, a fresh one when the handle is another.
    DeviceSettings& DeviceSettingsOf(platform::HANDLE handle);
    // A device just opened holds the driver's defaults for a new port; what was stored for this
    // port before it had a device is handed to it.
    void SettleNewDevice(platform::HANDLE handle);

    // Posts a read; the request of the read that just completed is reused when its size fits.
    bool PostRead(PortIo* io, PortRequestPtr request);
    // Handles each packet of a completed read of bytes; false when one could not be queued.
    // receiveHeld: the caller holds the receive lock for the whole read.
    bool HandleReadPackets(const std::uint8_t* buffer, std::uint64_t bytes, bool receiveHeld);
    bool QueuePacketCopy(const std::uint8_t* packet, std::uint32_t size);
    // The sender side of the flow: a peer asks for a pause, and ends it.
    void RequestReadHold();
    void ReleaseReadHold();
    // After a read was handled: false, with the request kept, when a peer asked for a pause.
    bool ContinueReading(const PortRequestPtr& request);
    // The receiver side: pauses the sender when the backlog is too big; lets it go on.
    void CheckBacklog(CVirtualPortBase* sender);
    void WriteDone(std::uint32_t size);
    void ReleaseHeldSenders();
    void BeginBatch();
    void EndBatch();
    std::shared_ptr<CVirtualPortBase> SelfPort();
    void HandlePacket(const SignalPtr& signal);
    void HandleOpenPacket(const std::uint8_t* data, std::uint32_t length);
    void HandleClosePacket();
    void HandlePortSignal(SignalPtr& signal);
    void RefuseOpen();
    // Answers the open that waited for the ring, unless it was closed or given up meanwhile.
    void RetryDeferredOpen();
    // Stores a changed status pair and queues its notification.
    void PublishStatus(const PortStatusPair& pair);
    void WriteNotice(std::uint32_t level, std::uint32_t eventId, const std::string& text);
    std::shared_ptr<SignalQueue> EventQueue() const { return m_eventQueueRef.lock(); }

    std::atomic<platform::HANDLE> m_hPort{platform::INVALID_HANDLE_VALUE};
    PortInfo m_portInfo;
    std::recursive_mutex m_infoMutex;
    std::condition_variable_any m_apiUnlockCv;
    std::uint32_t m_apiLockCount = 0;
    std::condition_variable_any m_notifyPendingCv;
    std::uint32_t m_notifyPendingCount = 0;
    std::atomic<std::uint32_t> m_stateWaitAbort{0};
    std::atomic<std::uint32_t> m_stateMask{0};
    CReceiveLock m_receiveLock;
    okvlib::CHandle m_portMutex;
    PlugRequestPtr m_plugRequest;
    std::atomic<std::uint32_t> m_noticesEnabled{0};
    std::string m_noticeText;
    std::shared_ptr<void> m_noticeUserSid;
    std::string m_portName;
    std::atomic<std::uint32_t> m_pinout{0};
    std::atomic<std::uint32_t> m_dtrToDcd{0};
    std::atomic<std::uint32_t> m_dtrToRi{0};
    std::atomic<std::uint32_t> m_realSpeed{0};
    // Whether a pinout, or bitrate emulation, was stored for this port at all.
    std::atomic<bool> m_pinoutStored{false};
    std::atomic<bool> m_realSpeedStored{false};
    std::mutex m_deviceSettingsLock;  // guards m_deviceSettings, held while a setting is handed
    DeviceSettings m_deviceSettings;
    // Read by writers on other threads, replaced by StartIo and StopIo on the event queue.
    std::mutex m_ioLock;
    std::shared_ptr<PortIo> m_portIo;
    std::shared_ptr<SignalQueue> m_eventQueue;
    std::weak_ptr<SignalQueue> m_eventQueueRef;
    std::unique_ptr<NotifyQueue> m_notifyQueue;
    std::uint32_t m_handlersStopped = 0;

    std::mutex m_plugDoneLock;
    std::condition_variable m_plugDoneCv;
    bool m_plugDone = false;
    // Flow toward the peer (see kWriteBacklogLimit).
    std::atomic<std::uint32_t> m_writeBacklog{0};
    std::mutex m_heldLock;  // guards m_heldSenders; taken before a sender's m_readHoldLock
    std::vector<std::weak_ptr<CVirtualPortBase>> m_heldSenders;
    std::mutex m_readHoldLock;  // guards the three below
    bool m_holdRequested = false;
    bool m_readHeld = false;
    PortRequestPtr m_heldRequest;
    std::atomic<bool> m_burstReads{false};
    // The thread handling one of this port's reads, and the ports it gathered writes for; only
    // that thread touches the list.
    std::atomic<std::thread::id> m_batchThread{};
    std::vector<std::shared_ptr<CVirtualPortBase>> m_batchTargets;
    std::mutex m_gatherLock;  // guards m_gathered
    std::vector<std::uint8_t> m_gathered;

    std::atomic<bool> m_dataStopping{false};
    std::atomic<bool> m_readLoopEnded{false};
    std::atomic<bool> m_openAnswerPending{false};
    std::atomic<bool> m_awaitingRing{false};
    // The process whose open waits for the ring; touched on the event queue only.
    std::optional<std::uint32_t> m_deferredOpener;
};

using VirtualPortBasePtr = std::shared_ptr<CVirtualPortBase>;
