// Where a loop thread runs. The scheduler wakes a sleeping thread on an idle CPU, and on a virtual
// machine an idle virtual CPU is halted: a wake-up there costs tens of microseconds more than on
// a CPU that ran a moment ago, and a thread that moves every few wake-ups meets such a CPU often.
// A loop that carries short messages (one byte and its answer, a request and its reply) therefore
// keeps to the CPU it runs on while they last, so its wake-ups, and those of the kernel's terminal
// work it queues, come where they came the time before. Streams are left to the scheduler, which
// spreads them best; and a hold ends after a while in any case, so a loop held on a CPU that has
// since become busy is free to move. The CPUs the thread may use are read anew at each hold, and a
// release that finds them changed meanwhile (by taskset, say) keeps what it finds.
//
// A loop that serves a program which opens its port again and again follows that program instead:
// the link must move on to a fresh terminal between one open and the next, a hundred
// microseconds or so for a program that opens, writes and closes in a row, and a wake-up on an
// idle virtual CPU, or behind the program's time slice on its own, often comes later than that.
// Held on the program's CPU at the lowest real-time priority, the loop runs the moment the
// program's open wakes it, ahead of the program; where the process may not take that priority,
// the loop is left where the scheduler puts it.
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
    // Holds the calling thread on the CPU a program it serves runs on, at the lowest real-time
    // priority, so that the program's next open or write wakes it at once on that CPU, ahead of
    // the program, rather than on an idle CPU, which a virtual machine wakes late, or behind the
    // program's time slice. Only where the process may take that priority: held at the normal
    // priority on the program's CPU, the thread would wait for the program's slice every time.
    // True when the thread is held there now (its release is the caller's to time, again).
    bool Follow(int cpu);
    // Lets the calling thread run on the CPUs it had before the hold, at its priority before it.
    void Release();
    bool Held() const { return heldCpu_ >= 0; }

private:
    // Reads the CPUs the thread may use into before_; false when it has only one.
    bool ReadCpusBefore();
    // Keeps the thread to the CPU (the hold's own call; a CPU it is held on already needs none);
    // false, and no hold asked again, when the system refuses it.
    bool KeepTo(int cpu);
    // True when the thread runs at a real-time priority now, raised to the lowest if it was not.
    bool RaiseToRealTime();

    // The thread's CPUs before the hold, and the one it is held on (-1: none).
    cpu_set_t before_{};
    int heldCpu_ = -1;
    // False once the system refused a hold (a sandbox that forbids the call): no turn asks again.
    bool holdable_ = true;
    // The thread's policy before a hold raised it to real time, -1 when none did; a refusal of
    // that priority is for good.
    int raisedFrom_ = -1;
    bool realTimeAllowed_ = true;
    int messageTurns_ = 0;  // in a row, since the last read of a stream or the last hold
};

}  // namespace platform::driver
