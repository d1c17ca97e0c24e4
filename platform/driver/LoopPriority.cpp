#include "platform/driver/LoopPriority.h"

#include <sched.h>

namespace platform::driver {

bool RunAheadOfPrograms() {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    // For the calling thread alone (0); SCHED_RESET_ON_FORK: what it starts begins as normal.
    return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

}  // namespace platform::driver
