// One port's pseudo-terminal. The slave (/dev/pts/N) is what programs open; the master stays
// here. The rules it follows, from what the kernel does:
// - A pair is set raw through the master at once, so nothing a program reads or writes is
//   echoed or translated, and opened and closed once (primed), so that the master's hang-up flag
//   means "no program has the slave open" from then on.
// - A program's session has a pair of its own. Once its open is seen, the COM link is pointed
//   at a fresh pair (the standby) that waits for the next program, and the session's pair goes
//   with the session. So the kernel cannot mix two sessions: what the service wrote toward one
//   program and it left unread is never in the pair the next one opens, and a program that opens
//   the link the moment the last one closed does not clear the hang-up flag the close set (on a
//   single pair it does, before the loop may even look). Without a standby (the kernel gave no
//   further pair, or it would eat into the machine's reserve, PtySupply) the session's pair is
//   reused, flushed at the close.
// - A program that opens the standby while the session's program still has its pair is hung up
//   (the standby is replaced): the port is one program's at a time. One that opens it after that
//   program left is reported once the close is taken, ahead of nothing else.
// - A slave is locked (opens fail) while the service has not the port device open. It is never
//   locked while a program has it open, since a refused open would break that program too.
// - An open is seen through inotify on the slave while it waits for a program (one instance for
//   all slaves of the loop, SlaveWatches); the session's close through its master's hang-up,
//   which is level-triggered, so the master is watched only while a program has the slave.
// - Packet mode tells of each tcsetattr (EXTPROC is set) and each flush; the termios is polled as
//   well, since a program that builds its termios from zero clears EXTPROC.
// - A refused open is hung up by closing the session's pair (the program reads end of file, its
//   writes fail).
// - Our own opens of the slave (through TIOCGPTPEER, to flush it and to set or clear exclusive
//   use) show up in inotify too and are counted out while the slave is watched.
// - What goes toward the program is written by a PtyMasterWriter on the port's write loop, from
//   the accept (after its flush) until the program is gone.
// - An accepted program has the slave alone (TIOCEXCL). The flag outlives the close, and without
//   CAP_SYS_ADMIN it keeps out even TIOCGPTPEER, the only way to a descriptor that clears it:
//   a reused pair is then replaced at the close, as a refusal does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/driver/BackEnd.h"
#include "platform/driver/PtyInstance.h"
#include "platform/driver/PtyMasterWriter.h"
#include "platform/driver/PtySupply.h"
#include "platform/driver/PtyTermios.h"
#include "platform/driver/SlaveWatches.h"

namespace platform::driver {

class PtyTerminal : public ITerminal {
public:
    PtyTerminal(EventLoop& loop, EventLoop& writeLoop, IProgramEvents& events,
                std::shared_ptr<SlaveWatches> watches, std::shared_ptr<const PtyInstance> ptys,
                PtySupply supply)
        : loop_(loop),
          events_(events),
          watches_(std::move(watches)),
          ptys_(std::move(ptys)),
          supply_(std::move(supply)),
          writer_(std::make_shared<PtyMasterWriter>(writeLoop, events)) {}
    ~PtyTerminal() override;

    // Creates the first pair; a Windows error number.
    std::uint32_t Create();

    std::string DevicePath() const override { return standby_ ? standby_->slave : slave_; }
    void AllowOpens(bool allow) override;
    void Accept() override;
    void Refuse() override;
    void FinishClose() override;
    void LookForOpen() override;
    std::shared_ptr<IProgramWriter> Writer() const override { return writer_; }
    void ResumeReading() override;

private:
    enum class Phase { Idle, Opening, Open, Gone };

    // A fresh pair the link points at while a program has the port.
    struct Standby {
        int master = -1;
        std::string slave;
        int watch = -1;
        bool locked = false;
        bool sawOpen = false;  // a program came after the session's one left
    };

    std::uint32_t OpenPair();
    int WatchOpens(const std::string& slave, std::uint32_t& error);
    bool WatchSlave(std::uint32_t& error);
    void ClosePair();
    void SetLocked(bool locked);
    int OpenPeer();
    bool SlaveOpen() const;

    void OnSlaveOpens(int watch, int opens, bool overflow);
    void CheckForOpener(bool sawOpen);
    void TakeStandby();
    void OnStandbyOpens(int opens);
    void ReplaceStandby();
    void DropStandby();
    // The standby becomes the port's pair and the session's goes; false without a standby.
    bool TakeUpStandby();
    void OnMaster(std::uint32_t events);
    void WatchMaster(std::uint32_t events);
    void UnwatchMaster();
    void UpdateMasterEvents();
    void ReadMaster(bool drain);
    void HandleControl(std::uint8_t status);
    void PollSettings();
    void SchedulePoll();
    void CancelPoll();
    void ProgramGone();
    void FlushUnread();
    void FlushTowardSlave(int peer);
    void ReuseOrReplacePair();
    void ReplacePair();
    void WaitForNextProgram(bool sawOpen);

    EventLoop& loop_;
    IProgramEvents& events_;
    const std::shared_ptr<SlaveWatches> watches_;
    const std::shared_ptr<const PtyInstance> ptys_;  // where each new pair comes from
    const PtySupply supply_;  // a standby is taken only while the machine's reserve stays free
    const std::shared_ptr<PtyMasterWriter> writer_;
    int master_ = -1;
    std::string slave_;
    int slaveWatch_ = -1;
    std::uint64_t masterWatch_ = 0;
    std::uint32_t masterEvents_ = 0;
    std::uint64_t pollTimer_ = 0;
    std::optional<Standby> standby_;

    Phase phase_ = Phase::Idle;
    bool allow_ = false;
    bool locked_ = false;
    bool left_ = false;  // the program went before the service answered
    bool readPaused_ = false;
    int ownOpens_ = 0;
    TermiosImage termios_;
    LineSettings reported_;
};

}  // namespace platform::driver
