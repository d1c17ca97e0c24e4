// One pseudo-terminal of a port: the master, kept here, and the slave that programs open, with
// the slave's opens and closes counted from its inotify watch. A pair is made raw, in packet mode,
// primed (opened and closed once, so that the master's hang-up flag means "no program has the
// slave open" from then on) and with a serial device's owner and mode; it is watched from then on
// and closed with its watch. Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "platform/driver/PtyInstance.h"
#include "platform/driver/PtyTermios.h"
#include "platform/driver/SlaveWatches.h"

namespace platform::driver {

class PtyPair {
public:
    // Told of each open or close of the slave by a program, after the count has moved.
    using Handler = std::function<void(PtyPair& pair, SlaveEvent event)>;

    // A new pair with the given settings; null with a Windows error number in error.
    static std::unique_ptr<PtyPair> Create(const PtyInstance& ptys, SlaveWatches& watches,
                                           const TermiosImage& settings, Handler handler,
                                           std::uint32_t& error);
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int Master() const { return master_; }
    // A duplicate of the master for the opener scan, which looks through it whether the slave is
    // still open: it closes with the pair (or just after a look that holds it).
    std::weak_ptr<const Descriptor> ScanHandle() const { return scanMaster_; }
    const std::string& Slave() const { return slave_; }

    // The programs that have the slave open, as the watch counted them in the order they came
    // (the kernel merges an event with an identical one right before it, so it may be short; at
    // each close it is set right by whether the kernel still has the slave open).
    int ProgramOpens() const { return programOpens_; }
    // Some program has the slave open now: the master's hang-up flag, the kernel's own word.
    bool SlaveOpen() const { return SlaveOpenOn(master_); }
    // The same, for any descriptor of a terminal's master.
    static bool SlaveOpenOn(int master);
    // A program has it open as far as both tell.
    bool ProgramPresent() const { return programOpens_ > 0 && SlaveOpen(); }
    // The master holds something a program wrote (or a notice) that was not read yet.
    bool Unread() const;
    // The slave is some session's controlling terminal (the kernel's word, from the master).
    bool Controlling() const;

    // Opens fail (EIO) while it is locked.
    void SetLocked(bool locked);
    bool ReadSettings(TermiosImage& image) const { return ReadTermios(master_, image); }
    void WriteSettings(const TermiosImage& image) const;
    // Drops everything on its way toward the slave, what waits in the slave for its program
    // included. Our own open of the slave for it is not counted as a program's.
    void FlushTowardSlave();
    // Takes what waits in the slave for a program that did not read it (as its line discipline
    // gives it: a line at a time in canonical mode, a partial line left).
    std::vector<std::uint8_t> TakeTowardSlave();
    // Reads and drops what the program wrote; the number of bytes.
    std::uint64_t Discard();

private:
    PtyPair(SlaveWatches& watches, Handler handler)
        : watches_(watches), handler_(std::move(handler)) {}
    void OnEvent(SlaveEvent event);

    SlaveWatches& watches_;
    const Handler handler_;
    int master_ = -1;
    std::shared_ptr<const Descriptor> scanMaster_;
    std::string slave_;
    int watch_ = -1;
    bool locked_ = false;
    int programOpens_ = 0;
    // Events of our own opens of the slave still to come: they are not a program's.
    int ownOpens_ = 0;
    int ownCloses_ = 0;
};

}  // namespace platform::driver
