// Where a loop thread runs. The scheduler wakes a sleeping thread on an idle CPU, and on a virtual
// machine an idle virtual CPU is halted: a wake-up there costs tens of microseconds more than on
// a CPU that ran a moment ago, and a thread that moves every few wake-ups meets such a CPU often.
// A loop that carries short messages (one byte and its answer, a request and its reply) therefore
// keeps to the CPU it runs on while they last, so its wake-ups, and those of the kernel's terminal
// work it queues, come where they came the time before. Streams are left to the scheduler, which
// spreads them best; and a hold ends after a while in any case, so a loop held on a CPU that has
// since become busy is free to move. The CPUs the thread may use are read anew at each hold, and a
// release that finds them changed meanwhile (by taskset, say) keeps what it finds. A hold changes
// nothing but the CPUs of the loop's own thread: no program's priority or CPU, nor the loop's
// priority.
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

    // After a turn of the calling thread whose longest read from one descriptor was `largest`
    // bytes (more than none): holds the thread on its CPU after kMessageTurns turns of messages,
    // lets it go at a read of a stream. True when the thread was held just now (its release is the
    // caller's to time).
    bool AfterTurn(std::size_t largest);
    // Lets the calling thread run on the CPUs it had before the hold.
    void Release();
    bool Held() const { return heldCpu_ >= 0; }

private:
    // Reads the CPUs the thread may use into before_; false when it has only one.
    bool ReadCpusBefore();
    // Keeps the thread to the CPU; false, and no hold asked again, when the system refuses it.
    bool KeepTo(int cpu);

    // The thread's CPUs before the hold, and the one it is held on (-1: none).
    cpu_set_t before_{};
    int heldCpu_ = -1;
    // False once the system refused a hold (a sandbox that forbids the call): no turn asks again.
    bool holdable_ = true;
    int messageTurns_ = 0;  // in a row, since the last read of a stream or the last hold
};

}  // namespace platform::driver
