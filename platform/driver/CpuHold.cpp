#include "platform/driver/CpuHold.h"

#include <unistd.h>

#include <cstdint>
#include <utility>

#include "platform/threadpool.h"

namespace platform::driver {

namespace {

cpu_set_t OneCpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return set;
}

}  // namespace

CpuHold::CpuHold(std::chrono::milliseconds period)
    : period_(period), neverSet_(CreateEventObject(true, false), CloseObjectHandle) {
    if (neverSet_) {
        periodEnd_ = PoolWait::Create([this](PoolWait&, std::uint32_t) { OnPeriodEnd(); }, nullptr);
    }
    holdable_ = periodEnd_ != nullptr;
}

CpuHold::~CpuHold() {
    if (periodEnd_) {
        periodEnd_->Close();
        periodEnd_->WaitForCallbacks(true);
    }
}

void CpuHold::AfterTurn(std::size_t largest) {
    if (!holdable_) {
        return;
    }
    if (largest > kMessageBytes) {
        messageTurns_ = 0;
        Release();
        return;
    }
    {
        std::lock_guard guard(lock_);
        if (heldCpu_ >= 0) {
            return;
        }
    }
    if (++messageTurns_ < kMessageTurns) {
        return;
    }
    messageTurns_ = 0;
    Hold();
}

void CpuHold::Hold() {
    const int cpu = sched_getcpu();
    {
        std::lock_guard guard(lock_);
        // A thread kept to one CPU already (by whoever started the process) has nothing to gain.
        if (cpu < 0 || sched_getaffinity(0, sizeof(before_), &before_) != 0 ||
            CPU_COUNT(&before_) < 2) {
            return;
        }
        const cpu_set_t one = OneCpu(cpu);
        if (sched_setaffinity(0, sizeof(one), &one) != 0) {
            // The thread runs where the scheduler puts it, as it would without a hold.
            holdable_ = false;
            return;
        }
        thread_ = gettid();
        heldCpu_ = cpu;
        until_ = Clock::now() + period_;
    }
    // Set after until_, so it times out no sooner; an end of an earlier hold that comes before
    // finds this one's period still running.
    periodEnd_->Set(neverSet_.get(), static_cast<std::uint32_t>(period_.count()));
}

void CpuHold::Release() {
    std::lock_guard guard(lock_);
    ReleaseLocked();
}

void CpuHold::ReleaseLocked() {
    if (heldCpu_ < 0) {
        return;
    }
    const cpu_set_t one = OneCpu(std::exchange(heldCpu_, -1));
    cpu_set_t now;
    if (sched_getaffinity(thread_, sizeof(now), &now) != 0) {
        return;
    }
    // CPUs set meanwhile from outside are the thread's from now on: they stay.
    if (!CPU_EQUAL(&now, &one)) {
        return;
    }
    // Refused only when none of those CPUs is left to the thread, which then keeps the one CPU
    // it has.
    sched_setaffinity(thread_, sizeof(before_), &before_);
}

void CpuHold::OnPeriodEnd() {
    std::lock_guard guard(lock_);
    if (Clock::now() >= until_) {
        ReleaseLocked();
    }
}

}  // namespace platform::driver
