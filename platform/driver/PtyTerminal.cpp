#include "platform/driver/PtyTerminal.h"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include "platform/driver/EventLoop.h"
#include "platform/driver/PtyBackEnd.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace platform::driver {

namespace {

constexpr std::uint32_t kInitialBaudRate = 9600;

template <typename Pairs>
auto Find(Pairs& pairs, const PtyPair& pair) {
    return std::find_if(pairs.begin(), pairs.end(), [&pair](const std::unique_ptr<PtyPair>& held) {
        return held.get() == &pair;
    });
}

template <typename Pairs>
bool Holds(const Pairs& pairs, const PtyPair& pair) {
    return Find(pairs, pair) != pairs.end();
}

// The pair out of pairs, or nothing when they do not hold it.
template <typename Pairs>
std::unique_ptr<PtyPair> Take(Pairs& pairs, const PtyPair& pair) {
    const auto it = Find(pairs, pair);
    if (it == pairs.end()) {
        return nullptr;
    }
    std::unique_ptr<PtyPair> taken = std::move(*it);
    pairs.erase(it);
    return taken;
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
                                                  std::move(ptys), supply_, scan_, lockScan_);
    error = terminal->Create();
    if (error != ERROR_SUCCESS) {
        return nullptr;
    }
    return terminal;
}

PtyTerminal::PtyTerminal(EventLoop& loop, EventLoop& writeLoop, IProgramEvents& events,
                         std::shared_ptr<SlaveWatches> watches,
                         std::shared_ptr<const PtyInstance> ptys, PtySupply supply,
                         std::shared_ptr<OpenerScan> scan, std::shared_ptr<OpenerScan> lockScan)
    : loop_(loop),
      events_(events),
      watches_(std::move(watches)),
      ptys_(std::move(ptys)),
      supply_(std::move(supply)),
      writer_(std::make_shared<PtyMasterWriter>(writeLoop, events)),
      scan_(std::move(scan)),
      lockScan_(std::move(lockScan)),
      settings_(RawTermios(kInitialBaudRate)) {}

PtyTerminal::~PtyTerminal() {
    scan_->Cancel(this);
    lockScan_->Cancel(this);
    if (spareTimer_ != 0) {
        loop_.CancelTimer(spareTimer_);
    }
    if (keptTimer_ != 0) {
        loop_.CancelTimer(keptTimer_);
    }
    // Closing the masters hangs every program up.
    sessions_.clear();
    spares_.clear();
    standby_.reset();
}

std::uint32_t PtyTerminal::Create() {
    std::uint32_t error = ERROR_SUCCESS;
    standby_ = NewPair(error);
    linked_ = standby_.get();
    return error;
}

std::unique_ptr<PtyPair> PtyTerminal::NewPair(std::uint32_t& error) {
    auto pair = PtyPair::Create(
        *ptys_, *watches_, settings_,
        [this](PtyPair& which, SlaveEvent event) { OnPairEvent(which, event); }, error);
    if (pair) {
        pair->SetLocked(!allow_);
    }
    return pair;
}

// ---- what the port asks -----------------------------------------------------------------------

void PtyTerminal::AllowOpens(bool allow) {
    allow_ = allow;
    // Nobody has these open: a program that opened one is a session already.
    if (standby_) {
        standby_->SetLocked(!allow);
    }
    for (const auto& spare : spares_) {
        spare->SetLocked(!allow);
    }
}

void PtyTerminal::Accept() {
    if (!sessions_.empty()) {
        sessions_.front()->Accept();
    }
}

void PtyTerminal::Refuse() {
    EndFront(true);
}

void PtyTerminal::FinishClose() {
    EndFront(false);
}

bool PtyTerminal::LookForOpen() {
    // An open that happened before this call has its event queued already.
    watches_->Poll();
    // A session whose opener is still looked for is told once it is found.
    return !sessions_.empty() && !sessions_.front()->Reported();
}

void PtyTerminal::ResumeReading() {
    if (!sessions_.empty()) {
        sessions_.front()->ResumeReading();
    }
}

// ---- opens and closes -------------------------------------------------------------------------

std::size_t PtyTerminal::PairsHeld() const {
    std::size_t held = (standby_ ? 1 : 0) + spares_.size() + kept_.size();
    for (const auto& session : sessions_) {
        held += session->PairCount();
    }
    return held;
}

void PtyTerminal::OnPairEvent(PtyPair& pair, SlaveEvent event) {
    if (&pair == standby_.get() || Holds(spares_, pair) || Holds(kept_, pair)) {
        if (event == SlaveEvent::Opened || (event == SlaveEvent::Overflow && pair.SlaveOpen())) {
            NewProgram(pair);
        }
        return;
    }
    if (event == SlaveEvent::Opened) {
        // A session's pair the link still leads to, opened again.
        for (const auto& session : sessions_) {
            if (session->Holds(pair)) {
                session->Reopened(pair);
            }
        }
        return;
    }
    if (event != SlaveEvent::Closed) {
        return;
    }
    // A program left a session's pair: what it set is what the next one finds, even when the
    // next open comes before the service has taken this one.
    if (&pair == lockHolder_ && !pair.SlaveOpen()) {
        ReleaseLink();  // the lock went with the last close (two closes may come as one event)
    }
    TermiosImage image;
    if (pair.ProgramOpens() == 0 && pair.ReadSettings(image)) {
        KeepSettings(ForTerminal(ProgramPart(image)));
    }
}

void PtyTerminal::NewProgram(PtyPair& pair) {
    const bool wasLinked = &pair == linked_;
    std::unique_ptr<PtyPair> taken = Release(pair);
    // The link moves first, before anything slower: each moment it still points here is one in
    // which another program can open this same pair.
    if (wasLinked && !MoveLinkOn() && !toldNoStandby_) {
        toldNoStandby_ = true;
        events_.OnNotice(Format(
            "no further pseudo-terminal for the port (it holds %zu, the most it takes, or the "
            "machine's reserve or the kernel's limit, kernel.pty.max, is reached): until a "
            "session ends, a program that opens the port shares the last session's terminal and "
            "is not hung up; told once per port",
            PairsHeld()));
    }
    // A port that programs open again and again keeps kSpares ready, one opened once keeps one
    // (a program that opens every port once makes no second spare for each).
    const EventLoop::Clock::time_point now = EventLoop::Clock::now();
    sparesWanted_ = now - lastProgram_ < kSpareLife ? kSpares : 1;
    lastProgram_ = now;
    if (spares_.size() < sparesWanted_) {
        // The next opens take spares, not the making of pairs: made once this one is handled.
        // With a spare at hand the link's next target is ready (and the relay armed with it)
        // the moment the link has moved.
        std::weak_ptr<int> alive = alive_;
        loop_.Post([this, alive] {
            if (alive.lock()) {
                PrepareSpare();
            }
        });
    }
    PtySession* last = sessions_.empty() ? nullptr : sessions_.back().get();
    if (last == nullptr || !last->Joinable()) {
        StartSession(std::move(taken));
        return;
    }
    // A program has the port: this one joins its session, as on a serial port (and without a
    // further pair the programs that open the port next share this one's pair in the session).
    PtyPair& joined = *taken;
    last->Join(std::move(taken));
    FindJoinerMode(sessionIds_.back(), joined);
}

void PtyTerminal::FindJoinerMode(std::uint64_t session, PtyPair& pair) {
    EventLoop* loop = &loop_;
    std::weak_ptr<int> alive = alive_;
    PtyPair* which = &pair;
    scan_->Find(this, pair.Slave(), 0, pair.ScanHandle(),
                [this, loop, alive, session, which](std::uint32_t processId, int accessMode) {
                    loop->Post([this, alive, session, which, processId, accessMode] {
                        if (!alive.lock()) {
                            return;
                        }
                        // The pair is the session's while the session lasts.
                        if (PtySession* joined = SessionOf(session, *which)) {
                            joined->SetJoinerMode(*which, processId, accessMode);
                            FindLock(session, *which, processId);
                        }
                    });
                });
}

std::unique_ptr<PtyPair> PtyTerminal::Release(PtyPair& pair) {
    if (&pair == standby_.get()) {
        return std::move(standby_);
    }
    if (auto spare = Take(spares_, pair)) {
        AnnounceNext();
        return spare;
    }
    return Take(kept_, pair);
}

bool PtyTerminal::MoveLinkOn() {
    std::unique_ptr<PtyPair> next;
    if (!spares_.empty()) {
        next = std::move(spares_.front());
        spares_.pop_front();
        next->WriteSettings(settings_);
    } else if (PairsHeld() < kMostPairs && supply_.MayTakeOne()) {
        std::uint32_t error = ERROR_SUCCESS;
        next = NewPair(error);
    }
    if (!next) {
        return false;
    }
    next->SetLocked(!allow_);
    standby_ = std::move(next);
    linked_ = standby_.get();
    events_.OnTerminalMoved();
    AnnounceNext();
    return true;
}

void PtyTerminal::StartSession(std::unique_ptr<PtyPair> pair) {
    const std::uint64_t id = ++nextSessionId_;
    const std::string slave = pair->Slave();
    PtySession::Hooks hooks{
        [this](const TermiosImage& image) { KeepSettings(image); },
        [this, id](PtyPair& set, std::optional<std::uint32_t> processId) {
            // Before its program is known the look waits for it: the one asked once it is found
            // comes after this setting, and a look that does not know the program reads the
            // kernel's whole table of locks, some milliseconds on an idle machine.
            if (processId) {
                FindLock(id, set, *processId);
            }
        },
        [this](std::unique_ptr<PtyPair> left) { return PairLeft(std::move(left)); }};
    sessions_.push_back(
        std::make_unique<PtySession>(loop_, events_, *writer_, std::move(hooks), std::move(pair)));
    sessionIds_.push_back(id);
    EventLoop* loop = &loop_;
    std::weak_ptr<int> alive = alive_;
    scan_->Find(this, slave, lastOpener_, sessions_.back()->First().ScanHandle(),
                [this, loop, alive, id](std::uint32_t processId, int accessMode) {
                    loop->Post([this, alive, id, processId, accessMode] {
                        if (alive.lock()) {
                            OpenerFound(id, processId, accessMode);
                        }
                    });
                });
}

PtySession* PtyTerminal::SessionOf(std::uint64_t session, const PtyPair& pair) {
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
        if (sessionIds_[i] == session) {
            return sessions_[i]->Holds(pair) ? sessions_[i].get() : nullptr;
        }
    }
    return nullptr;
}

void PtyTerminal::FindLock(std::uint64_t session, PtyPair& pair, std::uint32_t opener) {
    EventLoop* loop = &loop_;
    std::weak_ptr<int> alive = alive_;
    PtyPair* which = &pair;
    lockScan_->FindLock(this, pair.Slave(), opener,
                        [this, loop, alive, session, which](bool locked) {
                            loop->Post([this, alive, session, which, locked] {
                                if (!alive.lock() || SessionOf(session, *which) == nullptr) {
                                    return;  // the pair is the session's while the session lasts
                                }
                                if (locked) {
                                    HoldLink(*which);
                                } else if (which == lockHolder_) {
                                    ReleaseLink();
                                }
                            });
                        });
}

void PtyTerminal::HoldLink(PtyPair& locked) {
    // Only from the standby: a port that has none links a session's pair already.
    if (lockHolder_ != nullptr || !standby_ || linked_ != standby_.get() ||
        !locked.ProgramPresent()) {
        return;
    }
    lockHolder_ = &locked;
    linked_ = &locked;
    events_.OnTerminalMoved();
    AnnounceNext();
}

void PtyTerminal::ReleaseLink() {
    lockHolder_ = nullptr;
    if (!standby_) {
        MoveLinkOn();  // the standby was opened meanwhile; without a further pair the link stays
        return;
    }
    linked_ = standby_.get();
    events_.OnTerminalMoved();
    AnnounceNext();
}

void PtyTerminal::OpenerFound(std::uint64_t session, std::uint32_t processId, int accessMode) {
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
        if (sessionIds_[i] == session) {
            if (sessions_[i]->OpenerKnown()) {
                return;  // looked for at once meanwhile
            }
            sessions_[i]->SetOpener(processId, accessMode);
            if (processId != 0) {
                lastOpener_ = processId;
            }
            // Looked for once its opener is known: then only the opener's descriptors are read.
            FindLock(session, sessions_[i]->First(), processId);
            ReportFront();
            return;
        }
    }
}

void PtyTerminal::ReportFront() {
    while (!sessions_.empty() && !sessions_.front()->Reported()) {
        if (allow_) {
            if (!sessions_.front()->OpenerKnown()) {
                return;  // told once it is
            }
            sessions_.front()->Report();
            return;
        }
        EndFront(true);  // the service does not have the port open: nobody would answer
    }
}

void PtyTerminal::EndFront(bool refused) {
    if (sessions_.empty()) {
        return;
    }
    if (lockHolder_ != nullptr && sessions_.front()->Holds(*lockHolder_)) {
        ReleaseLink();
    }
    std::unique_ptr<PtySession> session = std::move(sessions_.front());
    sessions_.pop_front();
    sessionIds_.pop_front();
    std::uint64_t dropped = 0;
    for (std::unique_ptr<PtyPair>& pair : session->End()) {
        if (!refused) {
            Retire(std::move(pair));
            continue;
        }
        dropped += pair->Discard();
        if (pair.get() == linked_ && !MoveLinkOn()) {
            linked_ = nullptr;  // nothing to link to until a pair comes free
            events_.OnTerminalMoved();
        }
        // Closing its master hangs the program up.
    }
    if (dropped != 0) {
        events_.OnNotice(Format("the open was refused: %llu bytes the program wrote were dropped",
                                static_cast<unsigned long long>(dropped)));
    }
    if (!standby_ && linked_ == nullptr) {
        MoveLinkOn();
    }
    ReportFront();
}

std::unique_ptr<PtyPair> PtyTerminal::PairLeft(std::unique_ptr<PtyPair> pair) {
    if (pair.get() == linked_ && pair.get() != lockHolder_) {
        return pair;  // no further pair: the next programs open this one, in this session
    }
    if (pair.get() == lockHolder_) {
        ReleaseLink();
    }
    Retire(std::move(pair));
    return nullptr;
}

void PtyTerminal::Retire(std::unique_ptr<PtyPair> pair) {
    if (pair->ProgramPresent() || pair->Unread()) {
        // A program came to it after the session's own had left (the link stayed on it): the
        // next session, which reads what it wrote, also when it has gone again.
        StartSession(std::move(pair));
        return;
    }
    // Nothing it held for the session's program waits for the next one.
    pair->FlushTowardSlave();
    pair->WriteSettings(settings_);
    pair->SetLocked(!allow_);
    if (pair.get() == linked_) {
        standby_ = std::move(pair);  // the link never left it: it waits for the next program
        AnnounceNext();
        return;
    }
    if (pair->Controlling()) {
        // Its process may come back to it (a getty's login opens its terminal again by path).
        kept_.push_back(std::move(pair));
        ScheduleKeptCheck();
        return;
    }
    if (spares_.size() >= kSpares || !supply_.MayKeepSpare()) {
        return;  // closed: the machine's terminals are better spent on ports to plug
    }
    spares_.push_back(std::move(pair));
    ScheduleSpareExpiry();
    AnnounceNext();
}

void PtyTerminal::PrepareSpare() {
    while (spares_.size() < sparesWanted_ && PairsHeld() < kMostPairs && supply_.MayKeepSpare()) {
        std::uint32_t error = ERROR_SUCCESS;
        auto pair = NewPair(error);
        if (!pair) {
            return;
        }
        spares_.push_back(std::move(pair));
        ScheduleSpareExpiry();
        AnnounceNext();
        // An open made meanwhile moves the link before the next pair is made.
        watches_->Poll();
    }
}

void PtyTerminal::AnnounceNext() {
    // Only a standby's open moves the link on (a session's own pair keeps it while no standby
    // can be had).
    const bool onStandby = standby_ && linked_ == standby_.get();
    const std::string next =
        spares_.empty() || !onStandby ? std::string() : spares_.front()->Slave();
    if (next != announced_) {
        announced_ = next;
        events_.OnTerminalNext(next);
    }
}

void PtyTerminal::KeepSettings(const TermiosImage& image) {
    if (image == settings_) {
        return;
    }
    settings_ = image;
    if (standby_) {
        standby_->WriteSettings(image);
    }
}

void PtyTerminal::ScheduleKeptCheck() {
    if (keptTimer_ != 0 || kept_.empty()) {
        return;
    }
    keptTimer_ = loop_.AddTimer(EventLoop::Clock::now() + kKeptCheck, [this] {
        keptTimer_ = 0;
        CheckKept();
    });
}

void PtyTerminal::CheckKept() {
    std::erase_if(kept_, [](const std::unique_ptr<PtyPair>& pair) { return !pair->Controlling(); });
    ScheduleKeptCheck();
}

void PtyTerminal::ScheduleSpareExpiry() {
    if (spareTimer_ != 0) {
        loop_.CancelTimer(spareTimer_);
    }
    spareTimer_ = loop_.AddTimer(EventLoop::Clock::now() + kSpareLife, [this] {
        spareTimer_ = 0;
        // A port nobody opens keeps one pair only. An open already made is handled first, and
        // the link is taken back from the spares before they close.
        watches_->Poll();
        std::deque<std::unique_ptr<PtyPair>> gone = std::move(spares_);
        spares_.clear();
        AnnounceNext();
    });
}

}  // namespace platform::driver
