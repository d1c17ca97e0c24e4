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
// A hold changes nothing but the CPUs of the loop's own thread: no program's priority or CPU, nor
// the loop's priority. A thread the loop starts while held does not keep to its CPU: it begins
// with the process's CPUs (platform/thread_start.h). And a hold ends at the end of its period even
// while the loop is busy (a long callback, a wait): that end comes on a pool thread, which gives
// the loop's thread back its CPUs by its id.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/sync.h"

namespace platform {
class PoolWait;
}  // namespace platform

namespace platform::driver {

class CpuHold {
public:
    using Clock = std::chrono::steady_clock;

    // The longest read of a turn that still counts as a message rather than a stream.
    static constexpr std::size_t kMessageBytes = 256;
    // Turns of messages in a row before a hold: the reads of a stream are not all long, and a
    // few short ones among them are no reason to stop spreading it.
    static constexpr int kMessageTurns = 8;
    // How long a hold lasts before the thread is let go (and held again where it then runs).
    static constexpr std::chrono::milliseconds kPeriod{1000};

    // For the one thread that calls AfterTurn; `period`: how long each of its holds lasts.
    explicit CpuHold(std::chrono::milliseconds period = kPeriod);
    // Waits for the end of a period that a pool thread is handling; the thread is let go before
    // (Release), as it is when it ends.
    ~CpuHold();
    CpuHold(const CpuHold&) = delete;
    CpuHold& operator=(const CpuHold&) = delete;

    // After a turn of the calling thread whose longest read from one descriptor was `largest`
    // bytes (more than none): holds the thread on its CPU for a period after kMessageTurns turns
    // of messages, lets it go at a read of a stream.
    void AfterTurn(std::size_t largest);
    // Lets the calling thread run on the CPUs it had before the hold. The thread calls it before
    // it ends: a later end of the period would otherwise reach its id, which a new thread may get.
    void Release();

private:
    // Keeps the calling thread to the CPU it runs on, for a period.
    void Hold();
    void ReleaseLocked();
    // On a pool thread: a hold's period may be over.
    void OnPeriodEnd();

    const std::chrono::milliseconds period_;
    // The wait that ends each hold on a pool thread: only its time-out ever comes, as nobody sets
    // its event.
    const std::unique_ptr<void, bool (*)(HANDLE)> neverSet_;
    std::shared_ptr<PoolWait> periodEnd_;

    std::mutex lock_;  // guards the hold: it ends on the held thread or on a pool thread
    pid_t thread_ = 0;
    // The thread's CPUs before the hold, the one it is held on (-1: none) and until when.
    cpu_set_t before_{};
    int heldCpu_ = -1;
    Clock::time_point until_{};

    // The held thread's own.
    // False once the system refused a hold (a sandbox that forbids the call), or when nothing
    // could end one: no turn asks again.
    bool holdable_ = true;
    int messageTurns_ = 0;  // in a row, since the last read of a stream or the last hold
};

}  // namespace platform::driver
