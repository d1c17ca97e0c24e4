// One port's pseudo-terminal. The slave (/dev/pts/N) is what programs open; the master stays
// here. The rules it follows, from what the kernel does:
// - The pair is set raw through the master at once, so nothing a program reads or writes is
//   echoed or translated, and opened and closed once (primed), so that the master's hang-up flag
//   means "no program has the slave open" from then on.
// - The slave is locked (opens fail) while the service has not the port device open. It is never
//   locked while a program has it open, since a refused open would break that program too.
// - An open is seen through inotify on the slave while idle (one instance for all slaves of the
//   loop, SlaveWatches); from then on the master's hang-up,
//   which is level-triggered, tells of the last close, so the master is watched only while a
//   program has the slave.
// - Packet mode tells of each tcsetattr (EXTPROC is set) and each flush; the termios is polled as
//   well, since a program that builds its termios from zero clears EXTPROC.
// - A refused open is hung up by replacing the pair: the old master closes (the program reads end
//   of file, its writes fail) and the link is pointed at a fresh slave.
// - Our own opens of the slave (through TIOCGPTPEER, to flush it and to set or clear exclusive
//   use) show up in inotify too and are counted out.
// - What a program leaves unread is flushed when its last close is seen, so that the next
//   program, which may read before its open is even reported, finds nothing of it.
// - What goes toward the program is written by a PtyMasterWriter on the port's write loop, from
//   the accept (after its flush) until the program is gone (before the flush of what it left).
// - An accepted program has the slave alone (TIOCEXCL). The flag outlives the close, and without
//   CAP_SYS_ADMIN it keeps out even TIOCGPTPEER, the only way to a descriptor that clears it:
//   then the close gives the link a fresh pair, as a refusal does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/driver/BackEnd.h"
#include "platform/driver/PtyInstance.h"
#include "platform/driver/PtyMasterWriter.h"
#include "platform/driver/PtyTermios.h"
#include "platform/driver/SlaveWatches.h"

namespace platform::driver {

class PtyTerminal : public ITerminal {
public:
    PtyTerminal(EventLoop& loop, EventLoop& writeLoop, IProgramEvents& events,
                std::shared_ptr<SlaveWatches> watches, std::shared_ptr<const PtyInstance> ptys)
        : loop_(loop),
          events_(events),
          watches_(std::move(watches)),
          ptys_(std::move(ptys)),
          writer_(std::make_shared<PtyMasterWriter>(writeLoop, events)) {}
    ~PtyTerminal() override;

    // Creates the first pair; a Windows error number.
    std::uint32_t Create();

    std::string DevicePath() const override { return slave_; }
    void AllowOpens(bool allow) override;
    void Accept() override;
    void Refuse() override;
    void FinishClose() override;
    void LookForOpen() override;
    std::shared_ptr<IProgramWriter> Writer() const override { return writer_; }
    void ResumeReading() override;

private:
    enum class Phase { Idle, Opening, Open, Gone };

    std::uint32_t OpenPair();
    void ClosePair();
    void SetLocked(bool locked);
    void SetOwnerAndMode();
    int OpenPeer();
    bool SlaveOpen() const;

    void OnSlaveOpens(int opens, bool overflow);
    void CheckForOpener(bool sawOpen);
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

    EventLoop& loop_;
    IProgramEvents& events_;
    const std::shared_ptr<SlaveWatches> watches_;
    const std::shared_ptr<const PtyInstance> ptys_;  // where each new pair comes from
    const std::shared_ptr<PtyMasterWriter> writer_;
    int master_ = -1;
    std::string slave_;
    int slaveWatch_ = -1;
    std::uint64_t masterWatch_ = 0;
    std::uint32_t masterEvents_ = 0;
    std::uint64_t pollTimer_ = 0;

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
