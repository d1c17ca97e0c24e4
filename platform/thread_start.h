// Starting a thread. A thread begins with the CPUs its creator may run on, and a driver loop
// keeps to one CPU for a while when its turns carry short messages (platform/driver/CpuHold.h):
// a thread started plainly from such a loop (a pool thread its work makes the pool add, say)
// would keep that one CPU for life. A thread started here begins with the CPUs of the process's
// main thread instead, whichever thread starts it: that thread runs no loop and is never held,
// and its CPUs are those the process was given (taskset).
//
// Every thread that code on a loop thread may start is started here: the pool's threads, those
// of CreateThreadObject (platform/sync.h) and the driver layer's own.
#pragma once

#include <thread>
#include <utility>

namespace platform {

// Gives the calling thread the CPUs of the process's main thread; where they cannot be read or
// set, it keeps the ones it has.
void TakeProcessCpus();

// std::thread(body), the new thread taking the process's CPUs before it runs body. Throws
// std::system_error as std::thread does.
template <typename Body>
std::thread StartThread(Body body) {
    return std::thread([body = std::move(body)]() mutable {
        TakeProcessCpus();
        body();
    });
}

}  // namespace platform
