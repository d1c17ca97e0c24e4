// The half of a pseudo-terminal that writes toward its program: what the port queued goes into
// the master on the port's write loop, the thread that also reads the peer's program, so a pair's
// direction runs whole on one thread (or on the terminal's own loop, for a loopback's echo). The
// terminal attaches it once the program's open is accepted (after the terminal's own flush) and
// detaches it before it flushes or closes the master; while detached nothing is written, and
// whatever a write left over is dropped, unless the session keeps it for its next reader.
//
// It writes through its own duplicate of the master, watched for room on the write loop only and
// closed there once its watch is gone, so the terminal's loop can replace or close the master at
// any time. One lock covers the descriptor and the bytes in hand; a write holds it, so a detach
// waits for at most one write() and no byte reaches a master after its detach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/driver/BackEnd.h"

namespace platform::driver {

class EventLoop;

class PtyMasterWriter : public IProgramWriter,
                        public std::enable_shared_from_this<PtyMasterWriter> {
public:
    PtyMasterWriter(EventLoop& writeLoop, IProgramEvents& events)
        : loop_(writeLoop), events_(events) {}
    ~PtyMasterWriter() override;

    // On the terminal's loop. Attach starts writing into the master, first what it is given;
    // Detach stops at once.
    void Attach(int master, std::vector<std::uint8_t> first = {});
    void Detach();
    // Stops as Detach does and answers what was taken toward the program and not written yet (a
    // write the master took in part, or refused for its program had gone): the session's next
    // reader gets it.
    std::vector<std::uint8_t> DetachKeeping();
    // While held nothing is written: what the port sends waits in its queue, in order. An attach
    // or detach lets go.
    void Hold(bool hold);

    // On the write loop, or on the terminal's loop for what is written there (a loopback's echo).
    void Ready() override;

private:
    void OnRoom(std::uint32_t events);
    void WriteLocked();
    // A write left bytes over and the room for them is watched for on this descriptor.
    bool WaitingForRoomLocked() const;
    void WatchLocked(bool room);
    void Unwatch();
    void PostRetryLocked();
    void Retire(int fd);

    EventLoop& loop_;
    IProgramEvents& events_;  // the port: used only while attached, and it detaches before it goes

    std::mutex lock_;
    int fd_ = -1;  // the duplicate written to; -1 while detached
    // What was taken toward the program and not yet written: out_[outOffset_, outEnd_).
    std::vector<std::uint8_t> out_;
    std::size_t outOffset_ = 0;
    std::size_t outEnd_ = 0;
    // The watch for room, on the write loop, and the descriptor it watches.
    std::uint64_t watch_ = 0;
    int watchedFd_ = -1;
    bool hungUp_ = false;       // the program went: no watch until the next attach
    bool retryPosted_ = false;  // a write from the terminal's loop asked the write loop to look
    bool held_ = false;
};

}  // namespace platform::driver
