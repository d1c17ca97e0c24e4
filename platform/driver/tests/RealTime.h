// What the tests of the CPU hold read of real-time scheduling in this process.
#pragma once

#include <dirent.h>
#include <sched.h>

#include <cstdlib>
#include <memory>
#include <thread>

namespace platform::driver::testing {

// Whether this process may give a thread a real-time priority (tried on a thread of its own).
inline bool RealTimeAllowed() {
    bool allowed = false;
    std::thread([&allowed] {
        const sched_param lowest{sched_get_priority_min(SCHED_FIFO)};
        allowed = sched_setscheduler(0, SCHED_FIFO, &lowest) == 0;
    }).join();
    return allowed;
}

// The threads of this process that run first in, first out now.
inline int FirstInFirstOutThreads() {
    const std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), closedir);
    int count = 0;
    while (const dirent* entry = tasks ? readdir(tasks.get()) : nullptr) {
        const int tid = std::atoi(entry->d_name);
        count += tid > 0 && (sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK) == SCHED_FIFO;
    }
    return count;
}

}  // namespace platform::driver::testing
