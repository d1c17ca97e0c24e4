#include "platform/driver/PtySession.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/driver/EventLoop.h"
#include "platform/driver/StreamRecords.h"

namespace platform::driver {

namespace {

constexpr auto kSettingsPoll = std::chrono::milliseconds(20);
// How long after a program turned on line editing, echo or signals the service's flag goes.
constexpr auto kFlagRemovalDelay = std::chrono::milliseconds(5);
// One read from the master takes what the program wrote up to this much. A program's bytes are
// read one read a turn of the loop: what a read took goes toward the peer (a task the loop runs
// next) before the next read, while the line discipline refills the master's buffer (at most
// 4 KiB a read). Reading several times in a row kept the peer's program waiting for the whole
// batch and each read waiting for the refill: a stream ran at four fifths of this rate.
constexpr std::size_t kReadChunk = 16 * 1024;

// Packet-mode status bits that the kernel puts in front of a read from the master.
constexpr std::uint8_t kPacketFlushRead = 0x01;
constexpr std::uint8_t kPacketFlushWrite = 0x02;
constexpr std::uint8_t kPacketIoctl = 0x40;

}  // namespace

PtySession::PtySession(EventLoop& loop, IProgramEvents& events, PtyMasterWriter& writer,
                       Hooks hooks, std::unique_ptr<PtyPair> pair)
    : loop_(loop), events_(events), writer_(writer), hooks_(std::move(hooks)) {
    pairs_.push_back(Held{std::move(pair), O_RDWR});
    Watch(pairs_.back());
}

PtySession::~PtySession() {
    End();
}

void PtySession::SetOpener(std::uint32_t processId, int accessMode) {
    pairs_.front().processId = processId;
    pairs_.front().accessMode = accessMode;
    ChooseReader();
}

void PtySession::SetJoinerMode(const PtyPair& pair, std::uint32_t processId, int accessMode) {
    for (Held& held : pairs_) {
        if (held.pair.get() == &pair) {
            held.processId = processId;
            held.accessMode = accessMode;
            ChooseReader();
            return;
        }
    }
}

void PtySession::Reopened(const PtyPair& pair) {
    for (Held& held : pairs_) {
        if (held.pair.get() == &pair && held.hungUp && phase_ == Phase::Open) {
            held.hungUp = false;
            Watch(held);
            ChooseReader();
            return;
        }
    }
}

void PtySession::ChooseReader() {
    SwitchReader();
    if (phase_ == Phase::Open) {
        ReleaseLeft();
    }
}

void PtySession::SwitchReader() {
    std::size_t chosen = pairs_.size();
    for (std::size_t i = 0; i < pairs_.size() && chosen == pairs_.size(); ++i) {
        if (!pairs_[i].hungUp && pairs_[i].accessMode != O_WRONLY) {
            chosen = i;
        }
    }
    if (chosen == pairs_.size() || chosen == reader_) {
        return;  // nobody reads: what goes toward them waits where it is
    }
    const std::size_t left = reader_;
    reader_ = chosen;
    if (phase_ != Phase::Open) {
        return;
    }
    // The pair read so far had a program that left or cannot read: what it did not take goes to
    // the new reader first, ahead of what was on its way.
    std::vector<std::uint8_t> carried = writer_.DetachKeeping();
    std::vector<std::uint8_t> unread = pairs_[left].pair->TakeTowardSlave();
    unread.insert(unread.end(), carried.begin(), carried.end());
    AttachWriter(std::move(unread));
}

bool PtySession::Holds(const PtyPair& pair) const {
    return std::any_of(pairs_.begin(), pairs_.end(),
                       [&pair](const Held& held) { return held.pair.get() == &pair; });
}

bool PtySession::Joinable() const {
    return phase_ != Phase::Gone && std::any_of(pairs_.begin(), pairs_.end(), [](const Held& held) {
               return held.pair && (held.pair->ProgramOpens() > 0 || held.pair->SlaveOpen());
           });
}

std::size_t PtySession::PairCount() const {
    return static_cast<std::size_t>(std::count_if(
        pairs_.begin(), pairs_.end(), [](const Held& held) { return held.pair != nullptr; }));
}

PtyPair& PtySession::Reader() const {
    return *pairs_[reader_].pair;
}

void PtySession::Join(std::unique_ptr<PtyPair> pair) {
    pairs_.push_back(Held{std::move(pair), O_RDWR});
    Held& held = pairs_.back();
    Watch(held);
    ChooseReader();
    if (phase_ == Phase::Open) {
        // It was the standby, which has the session's settings: what differs, the program that
        // joined set (before its open was seen), for the whole session.
        PollSettings(held);
    }
}

void PtySession::Report() {
    phase_ = Phase::Reported;
    events_.OnProgramOpened(pairs_.front().processId.value_or(0));
}

void PtySession::Accept() {
    TermiosImage image;
    if (Reader().ReadSettings(image)) {
        termios_ = ProgramPart(image);
    }
    reported_ = SettingsFromTermios(termios_);
    events_.OnProgramSettings(reported_);
    phase_ = Phase::Open;
    readPaused_ = false;
    // A program that already left shows as a hang-up on the next turn of the loop, after the
    // data it wrote.
    for (Held& held : pairs_) {
        held.gone = false;  // looked at again: the program's data is read now
        Unwatch(held);
        Watch(held);
    }
    SchedulePoll();
    AttachWriter();
}

void PtySession::AttachWriter(std::vector<std::uint8_t> first) {
    writer_.Attach(Reader().Master(), std::move(first));
    if (flagTimer_ != 0) {
        writer_.Hold(true);  // until the flag has gone (ScheduleFlagRemoval)
    }
}

void PtySession::ResumeReading() {
    if (phase_ != Phase::Open || !readPaused_) {
        return;
    }
    readPaused_ = false;
    for (Held& held : pairs_) {
        if (!held.hungUp && held.watch != 0) {
            loop_.ModifyFd(held.watch, EPOLLIN);
        }
    }
}

std::vector<std::unique_ptr<PtyPair>> PtySession::End() {
    if (phase_ == Phase::Open) {
        writer_.Detach();
    }
    CancelPoll();
    if (flagTimer_ != 0) {
        loop_.CancelTimer(flagTimer_);
        flagTimer_ = 0;
    }
    phase_ = Phase::Gone;
    std::vector<std::unique_ptr<PtyPair>> pairs;
    for (Held& held : pairs_) {
        Unwatch(held);
        if (!held.pair) {
            continue;
        }
        pairs.push_back(std::move(held.pair));
    }
    pairs_.clear();
    return pairs;
}

// ---- the masters ------------------------------------------------------------------------------

void PtySession::Watch(Held& held) {
    if (held.watch != 0 || held.hungUp || held.gone) {
        return;
    }
    // Before the open is taken nothing is read but the notices of the program's settings
    // (packet mode's status, which comes before any data), so that what it sets reaches the
    // next standby at once.
    const std::uint32_t events =
        phase_ != Phase::Open ? EPOLLPRI : (readPaused_ ? 0u : static_cast<std::uint32_t>(EPOLLIN));
    held.watch = loop_.AddFd(held.pair->Master(), events,
                             [this, &held](std::uint32_t ready) { OnMaster(held, ready); });
}

void PtySession::Unwatch(Held& held) {
    if (held.watch != 0) {
        loop_.RemoveFd(held.watch);
        held.watch = 0;
    }
}

void PtySession::OnMaster(Held& held, std::uint32_t events) {
    if (phase_ != Phase::Open) {
        OnNoticeBeforeOpen(held, events);
        return;
    }
    const bool hangUp = (events & (EPOLLHUP | EPOLLERR)) != 0;
    if ((events & EPOLLIN) != 0 || hangUp) {
        ReadMaster(held, hangUp);
    }
    if (!hangUp || phase_ != Phase::Open || held.pair->SlaveOpen()) {
        return;  // (a program that opened it again meanwhile, the link still on it, goes on here)
    }
    // The hang-up flag stays up while nobody has the slave: this pair is done.
    held.hungUp = true;
    Unwatch(held);
    if (std::all_of(pairs_.begin(), pairs_.end(), [](const Held& each) { return each.hungUp; })) {
        ProgramGone();
        return;
    }
    ChooseReader();  // another program of the session reads from here on (held may go)
}

void PtySession::ReleaseLeft() {
    // The programs that joined and left: their pairs go back to the terminal at once, so that a
    // session that programs join and leave for its whole life (`echo > COM5` beside `cat COM5`)
    // holds only the pairs of the programs still there. The reader's stays while it is one.
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        Held& held = pairs_[i];
        if (!held.pair || !held.hungUp || i == reader_) {
            continue;
        }
        if (held.pair->SlaveOpen() || held.pair->Unread()) {
            // A program opened it again meanwhile (the link still led there) and is part of the
            // session: what it writes is read here.
            held.hungUp = false;
            Watch(held);
            continue;
        }
        held.pair = hooks_.pairLeft(std::move(held.pair));  // back while the link leads there
    }
    // A slot in the middle stays (each watch holds its own slot); the ends go.
    while (!pairs_.empty() && !pairs_.back().pair) {
        pairs_.pop_back();
    }
    while (!pairs_.empty() && !pairs_.front().pair) {
        pairs_.pop_front();
        --reader_;
    }
}

void PtySession::OnNoticeBeforeOpen(Held& held, std::uint32_t events) {
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
        // Nobody has the slave: nothing more to hear of until the accept looks again.
        held.gone = true;
        Unwatch(held);
    }
    if ((events & EPOLLPRI) == 0) {
        return;
    }
    // A read of one byte takes the status alone and leaves the program's data where it is.
    std::uint8_t status = 0;
    if (read(held.pair->Master(), &status, 1) == 1 && (status & kPacketIoctl) != 0) {
        TerminalSetOn(held);
    }
}

void PtySession::ReadMaster(Held& held, bool drain) {
    std::uint8_t buffer[kReadChunk + 1];
    const int master = held.pair->Master();
    do {
        if (!drain && !events_.WantsProgramData()) {
            readPaused_ = true;
            for (Held& each : pairs_) {
                if (each.watch != 0) {
                    loop_.ModifyFd(each.watch, 0);
                }
            }
            return;
        }
        const ssize_t n = read(master, buffer, sizeof(buffer));
        if (n <= 0) {
            return;  // drained (EAGAIN), or nobody left on the other side (EIO)
        }
        EventLoop::NoteRead(static_cast<std::size_t>(n - 1));
        if (buffer[0] == 0) {
            events_.OnProgramData(
                std::span<const std::uint8_t>(buffer + 1, static_cast<std::size_t>(n - 1)));
        } else {
            HandleControl(held, buffer[0]);
        }
    } while (drain && phase_ == Phase::Open);
    // Otherwise what the program writes next wakes the loop again (the watch is level-triggered).
}

void PtySession::HandleControl(Held& held, std::uint8_t status) {
    std::uint8_t purge = 0;
    if ((status & kPacketFlushRead) != 0) {
        purge |= kPurgeRxClear;
    }
    if ((status & kPacketFlushWrite) != 0) {
        purge |= kPurgeTxClear;
    }
    if ((status & kPacketIoctl) != 0) {
        TerminalSetOn(held);
    }
    if (purge != 0) {
        events_.OnProgramPurge(purge);
    }
}

void PtySession::ProgramGone() {
    phase_ = Phase::Gone;
    writer_.Detach();  // nothing more is written toward the program
    CancelPoll();
    PollAllSettings();
    events_.OnProgramClosed();
}

// ---- settings ---------------------------------------------------------------------------------

void PtySession::TerminalSetOn(Held& held) {
    hooks_.terminalSet(*held.pair, held.processId);
    PollSettings(held);
}

void PtySession::PollSettings(Held& from) {
    TermiosImage image;
    if (!from.pair->ReadSettings(image)) {
        return;
    }
    const TermiosImage set = ProgramPart(image);
    if (image != set && !InputRaw(set)) {
        ScheduleFlagRemoval();
    }
    if (set == termios_) {
        return;
    }
    // One session, one set of settings: what one program set, every terminal of the session
    // has, and the next standby too.
    termios_ = set;
    const TermiosImage terminal = ForTerminal(set);
    for (Held& other : pairs_) {
        if (&other != &from) {
            other.pair->WriteSettings(terminal);
        }
    }
    hooks_.settingsSeen(terminal);
    const LineSettings settings = SettingsFromTermios(set);
    if (settings == reported_ || phase_ != Phase::Open) {
        return;
    }
    reported_ = settings;
    events_.OnProgramSettings(settings);
}

void PtySession::ScheduleFlagRemoval() {
    if (flagTimer_ != 0) {
        return;
    }
    // Not at once: a program that set its terminal reads it back to see that all was taken (stty
    // does), and would find the flag gone. What the port sends meanwhile waits, so that the
    // terminal edits and echoes it as the program asked.
    if (phase_ == Phase::Open) {
        writer_.Hold(true);
    }
    flagTimer_ = loop_.AddTimer(EventLoop::Clock::now() + kFlagRemovalDelay, [this] {
        flagTimer_ = 0;
        for (Held& held : pairs_) {
            // Read again right before the write: what the program set since stays.
            TermiosImage image;
            if (!held.pair || !held.pair->ReadSettings(image)) {
                continue;
            }
            const TermiosImage set = ProgramPart(image);
            if (set != image && !InputRaw(set)) {
                held.pair->WriteSettings(set);
            }
        }
        if (phase_ == Phase::Open) {
            writer_.Hold(false);
        }
    });
}

void PtySession::PollAllSettings() {
    for (Held& held : pairs_) {
        if (held.pair) {
            PollSettings(held);
        }
    }
}

void PtySession::SchedulePoll() {
    CancelPoll();
    pollTimer_ = loop_.AddTimer(EventLoop::Clock::now() + kSettingsPoll, [this] {
        pollTimer_ = 0;
        if (phase_ != Phase::Open) {
            return;
        }
        PollAllSettings();
        if (phase_ == Phase::Open) {
            SchedulePoll();
        }
    });
}

void PtySession::CancelPoll() {
    if (pollTimer_ != 0) {
        loop_.CancelTimer(pollTimer_);
        pollTimer_ = 0;
    }
}

}  // namespace platform::driver
