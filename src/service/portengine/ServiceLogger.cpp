/*
 * Holds the single definition of the logger pointer the header declares extern.
 */
#include "src/service/portengine/ServiceLogger.h"

QmLoggerPtr g_pServiceLogger;
