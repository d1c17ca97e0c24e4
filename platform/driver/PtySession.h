// One program's session on a port: from the program's open of the port's link to its last close,
// and on until the service has taken that close.
//
// The story of a session, as the terminal (PtyTerminal) and this class tell it:
// - The link points at a pair that no program has opened yet, the standby. The open of it is seen
//   a moment later (inotify); the link then moves at once to another pair, the next standby, and
//   the opened pair becomes this session's. The next standby starts with the port's settings:
//   whatever the last program set (speed, framing, flow control, raw or -echo) is what the next
//   open finds, as on a serial port.
// - The session owns its pair: the bytes the program writes wait in its master until the service
//   takes the open, then reach the service in order, the last ones too (a master still holds what
//   its slave wrote after the slave's last close). What the service sends toward the program is
//   written into this pair only, so nothing of one session is ever read by another.
// - An open of the port while a program of the session still has its pair (the same program again,
//   as a shell's `sz < COM5 > COM5`, or another one) joins the session: the pair it landed on is
//   one more of this session's. What goes toward the programs is written into the first pair
//   whose program is still there and may read. An open that comes after the session's programs
//   left is the next session, queued behind this one with a pair of its own (whatever it writes
//   waits there until its own open is taken).
// - The session ends once the program has closed every pair and all it wrote has been read; the
//   close is told to the service after that data. Once the service has taken the close, the pairs
//   are emptied of what waited toward the program and kept a while as spares: a program that
//   found the link pointing at one a moment before it moved still gets a port that answers.
// Loop thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/driver/BackEnd.h"
#include "platform/driver/PtyMasterWriter.h"
#include "platform/driver/PtyPair.h"
#include "platform/driver/PtyTermios.h"

namespace platform::driver {

class EventLoop;

class PtySession {
public:
    // What the session tells its terminal.
    struct Hooks {
        // Each new settings image a program set.
        std::function<void(const TermiosImage& image)> settingsSeen;
        // Each time a program set its terminal on the pair, whatever it set (a program that
        // locks its terminal mostly sets it right after); with the program that opened the pair
        // once it was looked for (0 when it was not found), none before.
        std::function<void(PtyPair& pair, std::optional<std::uint32_t> processId)> terminalSet;
        // The pair of a program that joined and left while others of the session stay; answers
        // it back when the terminal keeps it in the session (the port's link leads to it).
        std::function<std::unique_ptr<PtyPair>(std::unique_ptr<PtyPair> pair)> pairLeft;
    };

    // The opener is looked for meanwhile (SetOpener); the session is told to the port once it
    // is known.
    PtySession(EventLoop& loop, IProgramEvents& events, PtyMasterWriter& writer, Hooks hooks,
               std::unique_ptr<PtyPair> pair);
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    const PtyPair& First() const { return *pairs_.front().pair; }
    PtyPair& First() { return *pairs_.front().pair; }
    std::size_t PairCount() const;
    bool Holds(const PtyPair& pair) const;
    // The process that opened it (0 when it was gone before it was found) and its descriptor's
    // O_ACCMODE bits.
    void SetOpener(std::uint32_t processId, int accessMode);
    bool OpenerKnown() const { return pairs_.front().processId.has_value(); }
    // A program that opens the port now joins the session: it is not over, and one of its
    // programs has a pair open, by the order of the events told so far or by the kernel's word.
    bool Joinable() const;
    bool Reported() const { return phase_ != Phase::Waiting; }

    // Another program opened the port while the session's programs have it (or the same program
    // again): it joins the session on the pair it landed on. How it opened the pair is told later
    // (SetJoinerMode, with the process that opened it); until then it is taken to read.
    void Join(std::unique_ptr<PtyPair> pair);
    void SetJoinerMode(const PtyPair& pair, std::uint32_t processId, int accessMode);
    // A program opened a pair of the session whose programs had left (the link led there).
    void Reopened(const PtyPair& pair);
    // Tells the port of the open.
    void Report();
    // The service took the open: the program's settings are reported, what it wrote goes on.
    void Accept();
    void ResumeReading();
    // The session is over (refused, or its close taken): nothing more is read or written; its
    // pairs go back to the terminal.
    std::vector<std::unique_ptr<PtyPair>> End();

private:
    enum class Phase { Waiting, Reported, Open, Gone };
    struct Held {
        std::unique_ptr<PtyPair> pair;
        int accessMode;
        // The program that opened the pair, once it was looked for.
        std::optional<std::uint32_t> processId = std::nullopt;
        std::uint64_t watch = 0;
        bool hungUp = false;
        bool gone = false;  // hung up before the open was taken: no longer watched till then
    };

    PtyPair& Reader() const;
    // What goes toward the programs is written into one pair: the first one opened whose program
    // is still there and may read it.
    // (and gives back the pairs whose programs left).
    void ChooseReader();
    void SwitchReader();
    // Writes toward the programs into the reader (first what it is given), held while EXTPROC is
    // about to go.
    void AttachWriter(std::vector<std::uint8_t> first = {});
    void Watch(Held& held);
    void Unwatch(Held& held);
    void OnMaster(Held& held, std::uint32_t events);
    void OnNoticeBeforeOpen(Held& held, std::uint32_t events);
    void ReadMaster(Held& held, bool drain);
    void HandleControl(Held& held, std::uint8_t status);
    // A program set its terminal on the pair (packet mode's notice).
    void TerminalSetOn(Held& held);
    // Reads what a program set on the pair; a change is given to every terminal of the session.
    void PollSettings(Held& from);
    void PollAllSettings();
    // Takes EXTPROC from the terminals whose programs turned on line editing, echo or signals.
    void ScheduleFlagRemoval();
    void SchedulePoll();
    void CancelPoll();
    void ProgramGone();
    // Gives the pairs whose programs left back to the terminal, but the reader's; called last in
    // a watch's handler, since the slot that it handles may go.
    void ReleaseLeft();

    EventLoop& loop_;
    IProgramEvents& events_;
    PtyMasterWriter& writer_;
    const Hooks hooks_;
    // The first is the one the session began on; a deque keeps each in place for its watch.
    std::deque<Held> pairs_;
    std::size_t reader_ = 0;  // the pair written toward the program
    Phase phase_ = Phase::Waiting;
    bool readPaused_ = false;
    std::uint64_t pollTimer_ = 0;
    std::uint64_t flagTimer_ = 0;
    TermiosImage termios_;  // the session's settings, as programs set them (ProgramPart)
    LineSettings reported_;
};

}  // namespace platform::driver
