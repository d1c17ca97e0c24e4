#include "platform/driver/CpuHold.h"

namespace platform::driver {

CpuHold::CpuHold() {
    movable_ = sched_getaffinity(0, sizeof(allowed_), &allowed_) == 0 && CPU_COUNT(&allowed_) > 1;
}

bool CpuHold::AfterTurn(std::size_t largest) {
    if (!movable_ || largest == 0) {
        return false;
    }
    if (largest > kMessageBytes) {
        messageTurns_ = 0;
        Release();
        return false;
    }
    if (held_ || ++messageTurns_ < kMessageTurns) {
        return false;
    }
    messageTurns_ = 0;
    const int cpu = sched_getcpu();
    if (cpu < 0) {
        return false;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    held_ = sched_setaffinity(0, sizeof(one), &one) == 0;
    // Refused (the thread's cpuset changed meanwhile, or a sandbox forbids the call): the thread
    // runs where the scheduler puts it, as it would without a hold, and no later turn asks again.
    movable_ = held_;
    return held_;
}

void CpuHold::Release() {
    if (!held_) {
        return;
    }
    held_ = false;
    // Refused only when none of those CPUs is left to the thread, which then keeps the one CPU
    // the kernel moved it to.
    sched_setaffinity(0, sizeof(allowed_), &allowed_);
}

}  // namespace platform::driver
