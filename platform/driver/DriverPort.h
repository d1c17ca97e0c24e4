// One plugged port: its terminal, its COM link, its device and the packets read from it, the
// queue toward the program, its settings, modem lines, pinout and bitrate emulation.
//
// A port lives on one or two I/O threads. Its own loop (Loop) runs everything but the writes
// toward the program: the terminal, the program's data, pacing and packets, opens and closes,
// settings and lines; the public entry points are called there (through EventLoop::Run or Post)
// by the session, the port device and the application face. Its write loop (WriteLoop, its
// peer's own loop: another loop while the session has loops to spare, else the same; LoopPlan)
// takes the device's writes from other threads; a write made on a loop thread (the peer's read
// passed on, a loopback's echo) is taken and written right there. The writers share the
// toward-program state under towardLock_: the queue, the held writes, and the gate the own loop
// sets (SyncGate) from its phase, which tells the writes whether to pass, wait for an open's
// answer, wait for the own loop to look for an open, or be dropped. So a pair's direction A->B
// (A's program read, B's program written) runs whole on A's loop, B->A on B's: in parallel on
// two threads, or both on the one the pair shares.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/driver/BackEnd.h"
#include "platform/driver/ByteQueue.h"
#include "platform/driver/EventLoop.h"
#include "platform/driver/LineSettings.h"
#include "platform/driver/LinkRelay.h"
#include "platform/driver/Pinout.h"
#include "platform/driver/PortLinks.h"
#include "platform/driver/StreamRecords.h"
#include "platform/io.h"

namespace platform::driver {

class ApplicationFace;
class PortDevice;

class DriverPort : public std::enable_shared_from_this<DriverPort>, private IProgramEvents {
public:
    // Sizes of the queues: records waiting for the service's reads, program data waiting for its
    // pacing, bytes toward the program, and writes held while that queue is full (past this the
    // service's data is dropped and counted). Bytes for a program whose open waits for the
    // service's answer are held in the queue toward the program, up to its size.
    static constexpr std::size_t kOutgoingLimit = 64 * 1024;
    static constexpr std::size_t kInboundLimit = 16 * 1024;
    static constexpr std::size_t kToProgramLimit = 64 * 1024;
    static constexpr std::size_t kHeldLimit = 1024 * 1024;

    DriverPort(std::shared_ptr<EventLoop> loop, std::shared_ptr<EventLoop> writeLoop,
               std::uint32_t index, std::string comName, LinkFolder links,
               std::shared_ptr<IPortPublisher> publisher, std::shared_ptr<LinkRelay> relay);
    ~DriverPort() override;

    std::uint32_t Index() const { return index_; }
    // The I/O thread the port runs on, and the one that writes toward its program.
    EventLoop& Loop() const { return *loop_; }
    EventLoop& WriteLoop() const { return *writeLoop_; }
    const std::string& ComName() const { return comName_; }
    std::string DeviceName() const;
    std::shared_ptr<ApplicationFace> Face() const { return face_; }
    // Set once Unplug began; read from any thread.
    bool Removed() const { return removed_.load(); }

    // Creates the terminal, the COM link, the published entry and the device name.
    std::uint32_t Plug(IBackEnd& backEnd);
    // Takes all of it down; pending operations fail with ERROR_OPERATION_ABORTED.
    void Unplug();

    // The port device. AddWrite runs on either loop (WritingLoop), the rest on the port's own.
    std::shared_ptr<IoDevice> OpenDevice(std::uint32_t& error);
    void DeviceClosed(const PortDevice* device);
    void AddRead(std::shared_ptr<PortDevice> device, std::uint8_t* buffer, std::uint32_t size,
                 OVERLAPPED* overlapped);
    // A write carries the count of ended programs as its caller saw it (EndedPrograms): one that
    // comes after its program's close was taken is dropped, however late its loop takes it.
    void AddWrite(std::shared_ptr<PortDevice> device, std::vector<std::uint8_t> data,
                  std::uint32_t size, OVERLAPPED* overlapped, std::uint32_t endedPrograms);
    std::uint32_t EndedPrograms() const { return endedPrograms_.load(); }
    void CancelIo(const PortDevice* device, OVERLAPPED* overlapped);

    // The control calls; false with the Windows error in error.
    bool OpenStatus(std::uint32_t status, std::uint32_t& error);
    bool CloseAccepted(std::uint32_t& error);
    void RequestState();
    void SetLineStatus(std::uint8_t status);
    void SetModemStatus(std::uint8_t status);
    bool SetPinout(std::uint32_t pinout, std::uint32_t dtrToDcd, std::uint32_t dtrToRi,
                   std::uint32_t& error);
    void SetRealSpeed(bool on);
    std::uint64_t DroppedBytes() const;

    // The application face.
    std::uint32_t FaceOpen();
    void FaceLeave();
    // Queues the bytes; answers whether the port takes more.
    bool FaceWrite(std::span<const std::uint8_t> data);
    void FaceSettings(const LineSettings& settings);
    void FaceLines(bool dtr, bool rts, bool breakOn);
    void FaceRoom();

private:
    enum class Phase { Idle, Opening, Open, Closing };
    enum class Side { None, Terminal, Face };
    // What the writes toward the program meet, set from the phase on the own loop: nobody reads
    // (dropped), no program yet (held until the own loop looked for one), an open waits for the
    // service's answer (kept for it), the program reads (passed on).
    enum class Gate { Drop, Idle, Hold, Open };

    struct PendingRead {
        std::shared_ptr<PortDevice> device;
        std::uint8_t* buffer;
        std::uint32_t size;
        OVERLAPPED* overlapped;
    };
    struct PendingWrite {
        std::shared_ptr<PortDevice> device;
        std::vector<std::uint8_t> data;
        std::uint32_t size;
        OVERLAPPED* overlapped;
    };
    // What waits for the service's reads: an open, a close, or one record, whose bytes wait in
    // outgoingRecords_ in the same order.
    struct Outgoing {
        std::uint32_t type;
        std::uint32_t processId = 0;
        std::size_t recordSize = 0;
    };
    // What the program sent and the pacing has not passed on yet: data (its bytes wait in
    // inboundData_ in the same order), or a record that keeps its place behind it.
    struct Inbound {
        bool isData;
        std::size_t dataSize = 0;
        Record record;
    };

    // IProgramEvents, for the terminal.
    void OnProgramOpened(std::uint32_t processId) override;
    void OnProgramData(std::span<const std::uint8_t> data) override;
    void OnProgramSettings(const LineSettings& settings) override;
    void OnProgramPurge(std::uint8_t purge) override;
    void OnProgramClosed() override;
    bool WantsProgramData() const override;
    std::size_t TakeProgramBound(std::uint8_t* out, std::size_t max) override;
    void OnTerminalMoved() override;
    void OnTerminalNext(const std::string& devicePath) override;
    void OnNotice(const std::string& text) override;

    void Opened(Side side, std::uint32_t processId);
    void ProgramData(std::span<const std::uint8_t> data);
    void ProgramSettings(const LineSettings& settings);
    void ProgramClosed();
    void Accept();
    void Refuse(std::uint32_t status);
    void FinishProgramClose();
    void BackToIdle();

    void QueueInbound(Record record);
    void ClearInbound();
    void ClearOutgoing();
    void QueueSettings(bool all);
    void QueueLines();
    void UpdateSeenStatus();
    void Forward();
    void SchedulePacing();
    // An open or a close for the service.
    void Emit(std::uint32_t type, std::uint32_t processId = 0);
    void EmitRecord(std::span<const std::uint8_t> record);
    // The data as SerialData records, each encoded straight into outgoingRecords_.
    void EmitData(std::span<const std::uint8_t> data);
    void Pump();
    std::size_t BuildPackets(std::uint8_t* buffer, std::size_t size);

    // Bytes from the service for a program whose open waits for the service's answer.
    bool WaitsForOpenAnswer() const;
    // The own loop: the gate from the phase; with drop, whatever waits toward the program goes.
    Gate CurrentGate() const;
    void SyncGate(bool drop = false);
    void DropTowardProgram() { SyncGate(true); }
    void LookForOpenForWrites();
    // Under towardLock_.
    void ApplyGateLocked();
    void DropLocked();
    void HoldLocked(PendingWrite write);
    void CompleteLocked(const PendingWrite& write);
    void RefillFromHeldLocked();
    void PostProgramBoundLocked();
    // Where a write toward the program is handled and completed: the loop whose thread brought
    // it (the peer's loop on a pair's steady path, the own loop for a loopback's echo), so that
    // it takes no hop
    // between threads; the write loop for writes from other threads.
    EventLoop& WritingLoop() const;
    // On either loop.
    void NotifyProgramBound();
    void FailAll(std::uint32_t error);
    void Relink(const std::string& oldPath);
    void Unlink();
    void DiscardStaged();
    // Has the relay rename the staged link over the port's link the moment a program opens the
    // terminal the link leads to now.
    void ArmRelay();
    // Ends the relay's arming: true when it moved the link to the staged one already.
    bool DisarmRelay();
    PublishedPort Published() const;

    const std::shared_ptr<EventLoop> loop_;
    const std::shared_ptr<EventLoop> writeLoop_;
    const std::uint32_t index_;
    const std::string comName_;
    const LinkFolder links_;
    const std::shared_ptr<IPortPublisher> publisher_;
    // Moves the link to the staged one at a program's open, ahead of this loop (may be null).
    const std::shared_ptr<LinkRelay> relay_;
    std::shared_ptr<ApplicationFace> face_;
    std::unique_ptr<ITerminal> terminal_;
    std::shared_ptr<IProgramWriter> writer_;  // set by Plug, before any device opens
    std::string devicePath_;
    bool named_ = false;
    bool linked_ = false;  // the COM link exists (while the service has the device open)
    // A link to the terminal's next device, made ahead under a temporary name (LinkFolder::Stage).
    std::string stagedTarget_;
    std::string staged_;
    std::atomic<bool> removed_{false};
    // Counts the returns to idle (a close taken, an open refused), on the own loop. On one loop
    // the writes the service sent before its answer were taken before the answer; the count
    // keeps that order across the two loops.
    std::atomic<std::uint32_t> endedPrograms_{0};

    Phase phase_ = Phase::Idle;
    Side side_ = Side::None;
    bool closeAfterAccept_ = false;
    bool draining_ = false;

    std::vector<std::uint8_t> header_;  // this port's packet header, type and length aside
    const PortDevice* device_ = nullptr;
    std::deque<PendingRead> reads_;
    std::deque<Outgoing> outgoing_;
    ByteQueue outgoingRecords_;
    bool readingBlocked_ = false;

    std::deque<Inbound> inbound_;
    ByteQueue inboundData_;
    EventLoop::Clock::time_point lineFreeAt_{};
    std::uint64_t paceTimer_ = 0;
    bool realSpeed_ = false;

    // Toward the program, shared by the two loops.
    mutable std::mutex towardLock_;  // guards what follows, up to current_
    Gate gate_ = Gate::Drop;
    bool faceSide_ = false;
    const PortDevice* writeDevice_ = nullptr;  // device_, for the write loop
    ByteQueue toProgram_;
    // A write toward the program is posted: the bytes of every write the loop takes in one turn
    // reach the terminal together, ahead of those writes' completions.
    bool programBoundPosted_ = false;
    // The own loop was asked to look for an open, for writes held at the idle gate.
    bool lookPosted_ = false;
    std::deque<PendingWrite> held_;
    std::size_t heldBytes_ = 0;
    std::uint64_t dropped_ = 0;

    LineSettings current_;
    LineSettings emitted_;
    bool emittedValid_ = false;
    bool dtr_ = false;
    bool rts_ = false;
    bool break_ = false;
    bool faceDtr_ = true;
    bool faceRts_ = true;
    std::uint8_t remoteStatus_ = 0;
    std::uint8_t seenStatus_ = 0;
    Wiring wiring_;
};

}  // namespace platform::driver
