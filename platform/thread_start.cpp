#include "platform/thread_start.h"

#include <sched.h>
#include <unistd.h>

namespace platform {

void TakeProcessCpus() {
    cpu_set_t process;
    cpu_set_t own;
    // The main thread's id is the process's.
    if (sched_getaffinity(getpid(), sizeof(process), &process) != 0 ||
        sched_getaffinity(0, sizeof(own), &own) != 0 || CPU_EQUAL(&process, &own)) {
        return;
    }
    sched_setaffinity(0, sizeof(process), &process);
}

}  // namespace platform
