// Where a loop thread runs. The scheduler wakes a sleeping thread on an idle CPU, and on a virtual
// machine an idle virtual CPU is halted: a wake-up there costs tens of microseconds more than on
// a CPU that ran a moment ago, and a thread that moves every few wake-ups meets such a CPU often.
// A loop that carries short messages (one byte and its answer, a request and its reply) therefore
// keeps to the CPU it runs on while they last, so its wake-ups, and those of the kernel's terminal
// work it queues, come where they came the time before. Streams are left to the scheduler, which
// spreads them best; and a hold ends after a while in any case, so a loop held on a CPU that has
// since become busy is free to move.
#pragma once

#include <sched.h>

#include <chrono>
#include <cstddef>

namespace platform::driver {

class CpuHold {
public:
    // The longest read of a turn that still counts as a message rather than a stream.
    static constexpr std::size_t kMessageBytes = 256;
    // Turns of messages in a row before a hold: the reads of a stream are not all long, and a
    // few short ones among them are no reason to stop spreading it.
    static constexpr int kMessageTurns = 8;
    // How long a hold lasts before the thread is let go (and held again where it then runs).
    static constexpr std::chrono::milliseconds kPeriod{1000};

    // Takes the CPUs the calling thread may run on: the thread it is used on.
    CpuHold();

    // After a turn whose longest read from one descriptor was `largest` bytes (none: 0): holds the
    // thread on its CPU after kMessageTurns turns of messages, lets it go at a read of a stream.
    // True when the thread was held just now (its release is the caller's to time).
    bool AfterTurn(std::size_t largest);
    // Lets the thread run on any CPU it may run on again.
    void Release();
    bool Held() const { return held_; }

private:
    cpu_set_t allowed_{};
    // False where the thread may run on one CPU only, or its CPUs could not be read.
    bool movable_ = false;
    bool held_ = false;
    int messageTurns_ = 0;  // in a row, since the last read of a stream or the last hold
};

}  // namespace platform::driver
