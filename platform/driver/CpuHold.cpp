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

bool CpuHold::Follow(int cpu) {
    if (!holdable_ || !realTimeAllowed_ || cpu < 0) {
        return false;
    }
    if ((!Held() && !ReadCpusBefore()) || !CPU_ISSET(cpu, &before_) || !RaiseToRealTime()) {
        return false;
    }
    if (KeepTo(cpu)) {
        return true;
    }
    Release();  // back to the priority it had
    return false;
}

bool CpuHold::ReadCpusBefore() {
    // A thread kept to one CPU already (by whoever started the process) has nothing to gain.
    return sched_getaffinity(0, sizeof(before_), &before_) == 0 && CPU_COUNT(&before_) >= 2;
}

bool CpuHold::KeepTo(int cpu) {
    if (heldCpu_ == cpu) {
        return true;
    }
    const cpu_set_t one = OneCpu(cpu);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) {
        // The thread runs where the scheduler puts it, as it would without a hold.
        holdable_ = false;
        return false;
    }
    heldCpu_ = cpu;
    messageTurns_ = 0;
    return true;
}

bool CpuHold::RaiseToRealTime() {
    if (raisedFrom_ >= 0) {
        return true;
    }
    const int policy = sched_getscheduler(0);
    const int plain = policy & ~SCHED_RESET_ON_FORK;
    if (plain == SCHED_FIFO || plain == SCHED_RR || plain == SCHED_DEADLINE) {
        return true;  // real time already, by whoever started the service: it stays as it is
    }
    const sched_param lowest{sched_get_priority_min(SCHED_FIFO)};
    // Reset on fork: a program the service starts does not inherit it.
    if (policy < 0 || sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &lowest) != 0) {
        realTimeAllowed_ = false;
        return false;
    }
    raisedFrom_ = policy;
    return true;
}

void CpuHold::Release() {
    if (raisedFrom_ >= 0) {
        const sched_param none{0};
        sched_setscheduler(0, std::exchange(raisedFrom_, -1), &none);
    }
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
