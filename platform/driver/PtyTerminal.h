// One port's pseudo-terminals: the pair its COM link points at (the standby, which no program has
// opened yet), the sessions of the programs that opened it (PtySession tells their story), and
// the pairs of ended sessions, kept a while as spares. The rules it follows, from what the kernel
// does:
// - Every open and close of a slave is seen through inotify, one instance for all slaves of the
//   loop (SlaveWatches), so the events of all pairs of a port come in the order the programs made
//   them. A close on the session's pair that comes before an open of the standby means the two
//   programs followed each other; an open while the session's programs still have their pairs
//   means a program that joins the session, as any program may open a serial port another has.
// - An open of the standby moves the link at once to the next standby: a spare when one is kept
//   (no new terminal to make on the way), else a fresh pair. The next standby is given the port's
//   settings, the last ones a program set, so they stay from one open to the next.
// - A slave is locked (opens fail) while the service has not the port device open. It is never
//   locked while a program has it open, since a refused open would break that program too.
// - A program that joined a session and left gives its pair back at once (a spare, or closed),
//   so a session that programs join and leave all its life holds the pairs of those still there.
// - Without a further pair (the port holds kMostPairs already, the kernel gave none, or it would
//   eat into the machine's reserve, PtySupply) the link stays on the pair just opened: later
//   opens share it, in that program's session, and the session keeps it while the link leads
//   there; once the session ends the pair is emptied and waits for the next program again.
// - A pair whose session ended while it is still some session's controlling terminal is kept
//   aside, neither closed nor given to another program, until it is nobody's.
// - While a program of a session holds a lock on its pair (flock, as pyserial's exclusive=True
//   and picocom take), the link points at that pair instead of the standby: a program that opens
//   the port meanwhile opens the locked terminal itself, so its own lock is refused by the kernel
//   as on a serial port, and what it writes joins the session there. The lock is looked for off
//   the loop after each open and each time a program sets its terminal (a program mostly locks
//   right after its open, before it sets the line); the link goes back to the standby at the
//   holder's last close.
// - What goes toward the programs is written by a PtyMasterWriter on the port's write loop, into
//   the front session's reading pair from the accept until its programs are gone.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/driver/BackEnd.h"
#include "platform/driver/EventLoop.h"
#include "platform/driver/OpenerScan.h"
#include "platform/driver/PtyInstance.h"
#include "platform/driver/PtyMasterWriter.h"
#include "platform/driver/PtyPair.h"
#include "platform/driver/PtySession.h"
#include "platform/driver/PtySupply.h"
#include "platform/driver/PtyTermios.h"
#include "platform/driver/SlaveWatches.h"

namespace platform::driver {

class PtyTerminal : public ITerminal {
public:
    // How many spares are kept ready while programs come and go (the pairs of ended sessions
    // first, new ones made for what is missing), and for how long after the last session ended.
    static constexpr std::size_t kSpares = 2;
    static constexpr auto kSpareLife = std::chrono::milliseconds(500);
    // The most pairs a port holds, its sessions' and the standby and spares together: programs
    // that open the port faster than the service takes their sessions share the last session's
    // terminal past that, rather than have the port take the machine's terminals one by one.
    static constexpr std::size_t kMostPairs = 8;
    // How often pairs kept for their controlling process are looked at again.
    static constexpr auto kKeptCheck = std::chrono::seconds(1);

    PtyTerminal(EventLoop& loop, EventLoop& writeLoop, IProgramEvents& events,
                std::shared_ptr<SlaveWatches> watches, std::shared_ptr<const PtyInstance> ptys,
                PtySupply supply, std::shared_ptr<OpenerScan> scan,
                std::shared_ptr<OpenerScan> lockScan);
    ~PtyTerminal() override;

    // Creates the first standby; a Windows error number.
    std::uint32_t Create();

    std::string DevicePath() const override {
        return linked_ != nullptr ? linked_->Slave() : std::string();
    }
    void AllowOpens(bool allow) override;
    void Accept() override;
    void Refuse() override;
    void FinishClose() override;
    bool LookForOpen() override;
    std::shared_ptr<IProgramWriter> Writer() const override { return writer_; }
    void ResumeReading() override;

private:
    std::unique_ptr<PtyPair> NewPair(std::uint32_t& error);
    void OnPairEvent(PtyPair& pair, SlaveEvent event);
    std::size_t PairsHeld() const;
    // Closes the kept pairs that are nobody's controlling terminal any more.
    void CheckKept();
    // A program opened the standby or a spare.
    void NewProgram(PtyPair& pair);
    std::unique_ptr<PtyPair> Release(PtyPair& pair);
    // A session for the program on the pair, told to the port once its opener is known.
    void StartSession(std::unique_ptr<PtyPair> pair);
    void OpenerFound(std::uint64_t session, std::uint32_t processId, int accessMode);
    // Looks, off the loop, for the program that joined the session on the pair and how it opened
    // it; then whether it holds a lock.
    void FindJoinerMode(std::uint64_t session, PtyPair& pair);
    // The session while it holds the pair, else null.
    PtySession* SessionOf(std::uint64_t session, const PtyPair& pair);
    // Looks, off the loop, whether a program holds a lock on the session's pair, the descriptors
    // of opener (the program that opened the pair, 0 when not known) first.
    void FindLock(std::uint64_t session, PtyPair& pair, std::uint32_t opener);
    // The link points at the locked pair of a session / back at the standby.
    void HoldLink(PtyPair& locked);
    void ReleaseLink();
    // Points the link at a spare or a fresh pair; false when none can be had.
    bool MoveLinkOn();
    void ReportFront();
    // The front session ends; refused: its program is hung up and what it wrote dropped.
    void EndFront(bool refused);
    void Retire(std::unique_ptr<PtyPair> pair);
    // A program that had joined a session left while others stay: its pair comes back, but the
    // one the link leads to, which the session keeps (answered back).
    std::unique_ptr<PtyPair> PairLeft(std::unique_ptr<PtyPair> pair);
    // Keeps kSpares ready while programs come and go.
    void PrepareSpare();
    // Tells the port which device the link moves to next.
    void AnnounceNext();
    void KeepSettings(const TermiosImage& image);
    void ScheduleSpareExpiry();
    void ScheduleKeptCheck();

    EventLoop& loop_;
    IProgramEvents& events_;
    const std::shared_ptr<SlaveWatches> watches_;
    const std::shared_ptr<const PtyInstance> ptys_;  // where each new pair comes from
    const PtySupply supply_;  // a pair is taken only while the machine's reserve stays free
    const std::shared_ptr<PtyMasterWriter> writer_;
    const std::shared_ptr<OpenerScan> scan_;
    const std::shared_ptr<OpenerScan> lockScan_;
    // Held while the terminal lives: a scan's result that comes later finds it gone.
    const std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::unique_ptr<PtyPair> standby_;
    // The pair the link points at: the standby, or a session's pair while no standby can be had
    // or while a program holds a lock on it (lockHolder_).
    PtyPair* linked_ = nullptr;
    PtyPair* lockHolder_ = nullptr;
    std::deque<std::unique_ptr<PtyPair>> spares_;  // the oldest first
    std::uint64_t spareTimer_ = 0;
    std::size_t sparesWanted_ = 1;
    EventLoop::Clock::time_point lastProgram_{};
    // Pairs of ended sessions that are still a live session's controlling terminal: never closed
    // or given to another program while that lasts (its process may open it again by its path).
    std::vector<std::unique_ptr<PtyPair>> kept_;
    std::uint64_t keptTimer_ = 0;
    std::string announced_;  // the next device the port was told of
    // The front is the session the port serves; the others wait for it to end, in order.
    std::deque<std::unique_ptr<PtySession>> sessions_;
    std::deque<std::uint64_t> sessionIds_;  // beside sessions_, for the scans' results
    std::uint64_t nextSessionId_ = 0;
    TermiosImage settings_;  // the port's: what the next open finds
    bool allow_ = false;
    bool toldNoStandby_ = false;
    // The process that opened the port last: mostly the one that opens it next.
    std::uint32_t lastOpener_ = 0;
};

}  // namespace platform::driver
