// The process-wide shared logger holder: the service main fills it once its logger exists and
// before anything that logs through it is built; the engines and their port objects log with it.
#pragma once

#include "common/QmLogger.h"

extern QmLoggerPtr g_pServiceLogger;
