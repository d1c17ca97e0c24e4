// The service's thread-pool machinery: the private pool (CThreadPool, g_pThreadPool), the task
// signals and callback holders, the pool workers and ordered signal queues, and the pool I/O on
// driver devices. The work queue has its own header, WorkQueuePool.h.
#pragma once

#include "src/service/portengine/BaseThread.h"
#include "src/service/portengine/CThreadPool.h"
#include "src/service/portengine/CallbackHolder.h"
#include "src/service/portengine/PoolThread.h"
#include "src/service/portengine/SignalQueuePool.h"
#include "src/service/portengine/TaskSignal.h"
#include "src/service/portengine/ThreadPoolIo.h"
#include "src/service/portengine/VirtualPortSignal.h"
