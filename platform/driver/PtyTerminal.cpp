#include "platform/driver/PtyTerminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "platform/driver/EventLoop.h"
#include "platform/driver/ProcessScan.h"
#include "platform/driver/PtyBackEnd.h"
#include "platform/driver/StreamRecords.h"
#include "platform/errors.h"
#include "platform/rights.h"

namespace platform::driver {

namespace {

constexpr auto kSettingsPoll = std::chrono::milliseconds(20);
constexpr std::uint32_t kInitialBaudRate = 9600;
// One read from the master takes what the program wrote up to this much.
constexpr std::size_t kReadChunk = 16 * 1024;
// A program's bytes are read one read a turn of the loop: what a read took goes toward the peer
// (a task the loop runs next) before the next read, while the line discipline refills the
// master's buffer (at most 4 KiB a read). Reading several times in a row kept the peer's
// program waiting for the whole batch and each read waiting for the refill: a stream ran at
// four fifths of this rate.

// Packet-mode status bits that the kernel puts in front of a read from the master.
constexpr std::uint8_t kPacketFlushRead = 0x01;
constexpr std::uint8_t kPacketFlushWrite = 0x02;
constexpr std::uint8_t kPacketIoctl = 0x40;

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

bool SetPacketMode(int master, bool on) {
    int value = on ? 1 : 0;
    return ioctl(master, TIOCPKT, &value) == 0;
}

}  // namespace

std::unique_ptr<ITerminal> PtyBackEnd::CreateTerminal(const std::string&, EventLoop& loop,
                                                      EventLoop& writeLoop, IProgramEvents& events,
                                                      std::uint32_t& error) {
    if (!supply_.MayTakeOne()) {
        error = ERROR_DISK_FULL;  // as the kernel refuses its last one: no terminal to spare
        return nullptr;
    }
    std::shared_ptr<SlaveWatches> watches;
    std::shared_ptr<const PtyInstance> ptys;
    {
        std::lock_guard guard(lock_);
        if (!ptys_) {
            ptys_ = PtyInstance::Shared();
        }
        ptys = ptys_;
        watches = watches_[&loop].lock();
        if (!watches) {
            watches = std::make_shared<SlaveWatches>(loop);
            error = watches->Start();
            if (error != ERROR_SUCCESS) {
                return nullptr;
            }
            watches_[&loop] = watches;
        }
    }
    auto terminal = std::make_unique<PtyTerminal>(loop, writeLoop, events, std::move(watches),
                                                  std::move(ptys), supply_);
    error = terminal->Create();
    if (error != ERROR_SUCCESS) {
        return nullptr;
    }
    return terminal;
}

PtyTerminal::~PtyTerminal() {
    ClosePair();
    DropStandby();
}

std::uint32_t PtyTerminal::Create() {
    return OpenPair();
}

// ---- the pair ---------------------------------------------------------------------------------

namespace {

// The port devices' group, looked up once per process: every plugged port asks for it, and
// reading the group database for each one costs more than the rest of the plug.
std::optional<std::uint32_t> DialoutGroup() {
    static const std::optional<std::uint32_t> dialout = PortDeviceGroup();
    return dialout;
}

void SetOwnerAndMode(const std::string& slave) {
    // A serial device's owner and mode: group dialout, 0660, where that group exists and may be
    // given; else only the owner keeps access.
    mode_t mode = 0600;
    const std::optional<std::uint32_t> dialout = DialoutGroup();
    if (dialout &&
        chown(slave.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(*dialout)) == 0) {
        mode = 0660;
    }
    chmod(slave.c_str(), mode);
}

bool Lock(int master, bool locked) {
    int value = locked ? 1 : 0;
    return ioctl(master, TIOCSPTLCK, &value) == 0;
}

// A new pair, raw, in packet mode, primed and with a serial device's owner and mode; a Windows
// error number. The master is -1 on failure.
std::uint32_t CreatePair(const PtyInstance& ptys, int& master, std::string& slave) {
    std::string name;
    if (const std::uint32_t error = ptys.OpenPair(&master, &name); error != ERROR_SUCCESS) {
        return error;
    }
    int peer = -1;
    if (!WriteTermios(master, RawTermios(kInitialBaudRate)) || !SetPacketMode(master, true) ||
        // Primed before anyone watches: the hang-up flag is meaningful from here on.
        (peer = ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
        const std::uint32_t error = ErrorFromErrno(errno);
        CloseFd(master);
        return error;
    }
    close(peer);
    slave = std::move(name);
    SetOwnerAndMode(slave);
    return ERROR_SUCCESS;
}

}  // namespace

std::uint32_t PtyTerminal::OpenPair() {
    std::uint32_t error = CreatePair(*ptys_, master_, slave_);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    ReadTermios(master_, termios_);
    reported_ = SettingsFromTermios(termios_);
    locked_ = false;
    SetLocked(!allow_);
    if (!WatchSlave(error)) {
        ClosePair();
        return error;
    }
    ownOpens_ = 0;
    phase_ = Phase::Idle;
    left_ = false;
    return ERROR_SUCCESS;
}

int PtyTerminal::WatchOpens(const std::string& slave, std::uint32_t& error) {
    return watches_->Add(
        slave,
        [this](int watch, int opens, bool overflow) { OnSlaveOpens(watch, opens, overflow); },
        error);
}

bool PtyTerminal::WatchSlave(std::uint32_t& error) {
    slaveWatch_ = WatchOpens(slave_, error);
    ownOpens_ = 0;
    return slaveWatch_ >= 0;
}

void PtyTerminal::ClosePair() {
    writer_->Detach();
    CancelPoll();
    UnwatchMaster();
    if (slaveWatch_ >= 0) {
        watches_->Remove(slaveWatch_);
        slaveWatch_ = -1;
    }
    CloseFd(master_);
    readPaused_ = false;
}

void PtyTerminal::SetLocked(bool locked) {
    if (locked == locked_ || master_ < 0) {
        return;
    }
    if (Lock(master_, locked)) {
        locked_ = locked;
    }
}

int PtyTerminal::OpenPeer() {
    const int peer = ioctl(master_, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (peer >= 0 && slaveWatch_ >= 0) {
        ++ownOpens_;  // its open event is ours, not a program's
    }
    return peer;
}

bool PtyTerminal::SlaveOpen() const {
    pollfd entry{master_, 0, 0};
    return poll(&entry, 1, 0) >= 0 && (entry.revents & POLLHUP) == 0;
}

// ---- what the port asks -----------------------------------------------------------------------

void PtyTerminal::AllowOpens(bool allow) {
    allow_ = allow;
    if (standby_ && (allow || !standby_->sawOpen) && Lock(standby_->master, !allow)) {
        standby_->locked = !allow;  // nobody waits on it, or it is opened up
    }
    if (allow) {
        SetLocked(false);
        return;
    }
    if (phase_ == Phase::Idle) {
        SetLocked(true);  // otherwise once the program is gone
    }
}

void PtyTerminal::Accept() {
    // Nothing queued toward the program survives the open, and nobody else opens it now. The
    // flush would tell the master of itself in packet mode: packet mode is off meanwhile.
    const int peer = OpenPeer();
    if (peer >= 0) {
        SetPacketMode(master_, false);
        FlushTowardSlave(peer);
        SetPacketMode(master_, true);
        ioctl(peer, TIOCEXCL);
        close(peer);
    }
    ReadTermios(master_, termios_);
    reported_ = SettingsFromTermios(termios_);
    events_.OnProgramSettings(reported_);
    phase_ = Phase::Open;
    readPaused_ = false;
    // A program that already left shows as a hang-up on the next turn of the loop, after the
    // data it wrote.
    WatchMaster(EPOLLIN);
    SchedulePoll();
    writer_->Attach(master_);
}

void PtyTerminal::Refuse() {
    if (!TakeUpStandby()) {
        ReplacePair();
    }
}

void PtyTerminal::FinishClose() {
    if (phase_ != Phase::Gone) {
        return;
    }
    if (!TakeUpStandby()) {
        ReuseOrReplacePair();
    }
}

void PtyTerminal::ReuseOrReplacePair() {
    const int peer = OpenPeer();
    if (peer < 0) {
        // Without CAP_SYS_ADMIN the exclusive flag keeps even our own opens out, and only a
        // descriptor of the slave clears it: a fresh pair takes the place of this one.
        ReplacePair();
        return;
    }
    ioctl(peer, TIOCNXCL);
    close(peer);
    WaitForNextProgram(false);
}

void PtyTerminal::ReplacePair() {
    ClosePair();
    if (OpenPair() != ERROR_SUCCESS) {
        slave_.clear();  // no terminal to link any more; the port stays without one
    }
    events_.OnTerminalMoved();
}

void PtyTerminal::WaitForNextProgram(bool sawOpen) {
    phase_ = Phase::Idle;
    left_ = false;
    if (allow_) {
        CheckForOpener(sawOpen);
    } else if (!SlaveOpen()) {
        SetLocked(true);  // a program that came meanwhile is not broken by a refused open
    }
}

void PtyTerminal::LookForOpen() {
    // The open's inotify event may still wait in the queue: the master's hang-up flag already
    // tells whether a program has the slave.
    if (phase_ == Phase::Idle) {
        CheckForOpener(false);
    }
}

void PtyTerminal::ResumeReading() {
    if (phase_ == Phase::Open && readPaused_) {
        readPaused_ = false;
        UpdateMasterEvents();
    }
}

// ---- opens ------------------------------------------------------------------------------------

void PtyTerminal::OnSlaveOpens(int watch, int opens, bool overflow) {
    if (standby_ && watch == standby_->watch) {
        OnStandbyOpens(opens);
        return;
    }
    if (watch != slaveWatch_) {
        return;
    }
    if (overflow) {
        ownOpens_ = 0;
    }
    const int own = std::min(opens, ownOpens_);
    ownOpens_ -= own;
    if (phase_ == Phase::Idle) {
        CheckForOpener(opens - own > 0);
    }
}

void PtyTerminal::CheckForOpener(bool sawOpen) {
    if (phase_ != Phase::Idle || master_ < 0) {
        return;
    }
    const bool open = SlaveOpen();
    if (!open && !sawOpen) {
        return;
    }
    // A program that opened and closed again before we looked still gets its open answered,
    // then its close.
    phase_ = Phase::Opening;
    left_ = !open;
    if (!left_) {
        WatchMaster(0);  // the hang-up only: nothing is read before the service answers
    }
    // The link moves first: the look for the opener reads every process's descriptors.
    TakeStandby();
    const std::uint32_t processId = open ? FindOpener(slave_, [this] { return SlaveOpen(); }) : 0;
    events_.OnProgramOpened(processId);
}

// ---- the standby ------------------------------------------------------------------------------

void PtyTerminal::TakeStandby() {
    if (standby_ || phase_ == Phase::Idle) {
        return;
    }
    Standby standby;
    if (!supply_.MayTakeOne() ||
        CreatePair(*ptys_, standby.master, standby.slave) != ERROR_SUCCESS) {
        return;  // the session's pair is reused
    }
    standby.locked = !allow_ && Lock(standby.master, true);
    std::uint32_t error = ERROR_SUCCESS;
    standby.watch = WatchOpens(standby.slave, error);
    if (standby.watch < 0) {
        close(standby.master);
        return;
    }
    standby_ = std::move(standby);
    // The session's own opens no longer matter: its end is the master's hang-up.
    if (slaveWatch_ >= 0) {
        watches_->Remove(slaveWatch_);
        slaveWatch_ = -1;
    }
    ownOpens_ = 0;
    events_.OnTerminalMoved();
}

void PtyTerminal::OnStandbyOpens(int opens) {
    if (opens == 0 || standby_->sawOpen) {
        return;  // lost events only: the hang-up flag tells once the standby is taken up
    }
    const bool sessionProgram =
        (phase_ == Phase::Opening && !left_) || (phase_ == Phase::Open && SlaveOpen());
    if (sessionProgram) {
        ReplaceStandby();  // the port is the session's program's alone
        return;
    }
    standby_->sawOpen = true;
    // The session's program left before this one came: its close goes first, with whatever it
    // wrote before it, however soon the loop would have seen the hang-up.
    if (phase_ == Phase::Opening) {
        left_ = true;
        UnwatchMaster();
    } else if (phase_ == Phase::Open) {
        OnMaster(EPOLLHUP);
    }
}

void PtyTerminal::ReplaceStandby() {
    // Closing its master hangs the program up; the link moves to a fresh pair.
    DropStandby();
    TakeStandby();
    if (!standby_) {
        // Back to the session's pair, reused at the close.
        std::uint32_t error = ERROR_SUCCESS;
        WatchSlave(error);
        events_.OnTerminalMoved();
    }
}

void PtyTerminal::DropStandby() {
    if (!standby_) {
        return;
    }
    watches_->Remove(standby_->watch);
    close(standby_->master);
    standby_.reset();
}

bool PtyTerminal::TakeUpStandby() {
    if (!standby_) {
        return false;
    }
    // The session's pair goes, and with it whatever the session left in it.
    ClosePair();
    master_ = standby_->master;
    slave_ = std::move(standby_->slave);
    slaveWatch_ = standby_->watch;
    locked_ = standby_->locked;
    const bool sawOpen = standby_->sawOpen;  // one that came after the session's program left
    standby_.reset();
    ownOpens_ = 0;
    ReadTermios(master_, termios_);
    reported_ = SettingsFromTermios(termios_);
    WaitForNextProgram(sawOpen);
    return true;
}

// ---- the master -------------------------------------------------------------------------------

void PtyTerminal::WatchMaster(std::uint32_t events) {
    if (masterWatch_ == 0) {
        masterEvents_ = events;
        masterWatch_ =
            loop_.AddFd(master_, events, [this](std::uint32_t ready) { OnMaster(ready); });
        return;
    }
    if (events != masterEvents_) {
        masterEvents_ = events;
        loop_.ModifyFd(masterWatch_, events);
    }
}

void PtyTerminal::UnwatchMaster() {
    if (masterWatch_ != 0) {
        loop_.RemoveFd(masterWatch_);
        masterWatch_ = 0;
    }
}

void PtyTerminal::UpdateMasterEvents() {
    if (phase_ != Phase::Open || masterWatch_ == 0) {
        return;
    }
    WatchMaster(readPaused_ ? 0u : static_cast<std::uint32_t>(EPOLLIN));
}

void PtyTerminal::OnMaster(std::uint32_t events) {
    const bool hangUp = (events & (EPOLLHUP | EPOLLERR)) != 0;
    if (phase_ == Phase::Opening) {
        if (hangUp) {
            left_ = true;  // the data it wrote stays in the master until the answer
            UnwatchMaster();
        }
        return;
    }
    if (phase_ != Phase::Open) {
        return;
    }
    if ((events & EPOLLIN) != 0 || hangUp) {
        ReadMaster(hangUp);
    }
    if (hangUp && phase_ == Phase::Open) {
        ProgramGone();
    }
}

void PtyTerminal::ProgramGone() {
    phase_ = Phase::Gone;
    writer_->Detach();  // nothing more reaches the slave after the flush below
    UnwatchMaster();
    CancelPoll();
    if (!standby_) {
        FlushUnread();  // the pair is reused; a standby takes its place otherwise
    }
    events_.OnProgramClosed();
}

void PtyTerminal::FlushUnread() {
    // What the program left unread (a loopback's echo of its last write, say) stays in the slave
    // for the next opener, who may read it before its open is even seen, unless dropped here.
    const int peer = OpenPeer();
    if (peer < 0) {
        return;  // kept out by the exclusive flag: the close gives the link a fresh pair
    }
    SetPacketMode(master_, false);
    FlushTowardSlave(peer);
    SetPacketMode(master_, true);
    close(peer);
}

void PtyTerminal::FlushTowardSlave(int peer) {
    // Written bytes wait in the slave's flip buffer before its line discipline takes them: the
    // master's output flush drops the former, the slave's input flush the latter.
    ioctl(master_, TCFLSH, TCOFLUSH);
    FlushInput(peer);
    ioctl(master_, TCFLSH, TCOFLUSH);
}

void PtyTerminal::ReadMaster(bool drain) {
    std::uint8_t buffer[kReadChunk + 1];
    do {
        if (!drain && !events_.WantsProgramData()) {
            readPaused_ = true;
            UpdateMasterEvents();
            return;
        }
        const ssize_t n = read(master_, buffer, sizeof(buffer));
        if (n <= 0) {
            return;  // drained (EAGAIN), or nobody left on the other side (EIO)
        }
        EventLoop::NoteRead(static_cast<std::size_t>(n - 1));
        if (buffer[0] == 0) {
            events_.OnProgramData(
                std::span<const std::uint8_t>(buffer + 1, static_cast<std::size_t>(n - 1)));
        } else {
            HandleControl(buffer[0]);
        }
    } while (drain && phase_ == Phase::Open);
    // Otherwise what the program writes next wakes the loop again (the watch is level-triggered).
}

void PtyTerminal::HandleControl(std::uint8_t status) {
    std::uint8_t purge = 0;
    if ((status & kPacketFlushRead) != 0) {
        purge |= kPurgeRxClear;
    }
    if ((status & kPacketFlushWrite) != 0) {
        purge |= kPurgeTxClear;
    }
    if ((status & kPacketIoctl) != 0) {
        PollSettings();
    }
    if (purge != 0) {
        events_.OnProgramPurge(purge);
    }
}

// ---- settings ---------------------------------------------------------------------------------

void PtyTerminal::PollSettings() {
    TermiosImage image;
    if (!ReadTermios(master_, image) || image == termios_) {
        return;
    }
    termios_ = image;
    const LineSettings settings = SettingsFromTermios(image);
    if (settings == reported_) {
        return;
    }
    reported_ = settings;
    events_.OnProgramSettings(settings);
}

void PtyTerminal::SchedulePoll() {
    CancelPoll();
    pollTimer_ = loop_.AddTimer(EventLoop::Clock::now() + kSettingsPoll, [this] {
        pollTimer_ = 0;
        if (phase_ != Phase::Open) {
            return;
        }
        PollSettings();
        if (phase_ == Phase::Open) {
            SchedulePoll();
        }
    });
}

void PtyTerminal::CancelPoll() {
    if (pollTimer_ != 0) {
        loop_.CancelTimer(pollTimer_);
        pollTimer_ = 0;
    }
}

}  // namespace platform::driver
