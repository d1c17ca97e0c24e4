#include "platform/driver/CpuHold.h"

#include <utility>

namespace platform::driver {

namespace {

cpu_set_t OneCpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return set;
}

}  // namespace

bool CpuHold::AfterTurn(std::size_t largest) {
    if (!holdable_) {
        return false;
    }
    if (largest > kMessageBytes) {
        messageTurns_ = 0;
        Release();
        return false;
    }
    if (Held() || ++messageTurns_ < kMessageTurns) {
        return false;
    }
    messageTurns_ = 0;
    const int cpu = sched_getcpu();
    return cpu >= 0 && ReadCpusBefore() && KeepTo(cpu);
}

bool CpuHold::ReadCpusBefore() {
    // A thread kept to one CPU already (by whoever started the process) has nothing to gain.
    return sched_getaffinity(0, sizeof(before_), &before_) == 0 && CPU_COUNT(&before_) >= 2;
}

bool CpuHold::KeepTo(int cpu) {
    const cpu_set_t one = OneCpu(cpu);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) {
        // The thread runs where the scheduler puts it, as it would without a hold.
        holdable_ = false;
        return false;
    }
    heldCpu_ = cpu;
    return true;
}

void CpuHold::Release() {
    if (!Held()) {
        return;
    }
    const cpu_set_t one = OneCpu(std::exchange(heldCpu_, -1));
    cpu_set_t now;
    if (sched_getaffinity(0, sizeof(now), &now) != 0) {
        return;
    }
    // CPUs set meanwhile from outside are the thread's from now on: they stay.
    if (!CPU_EQUAL(&now, &one)) {
        return;
    }
    // Refused only when none of those CPUs is left to the thread, which then keeps the one CPU
    // it has.
    sched_setaffinity(0, sizeof(before_), &before_);
}

}  // namespace platform::driver
