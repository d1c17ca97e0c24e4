// The service program's entry and its process-wide state.
#pragma once

#include "common/QmLogger.h"

class CZelkService;

// The process logger, held from the start until wmain ends.
extern QmLoggerPtr g_pServiceLogger;
// The holder of the logger that the port engine's logging objects (serial nodes, port objects)
// are built with; filled before the thread pool is used and before the service registers.
extern QmLoggerPtr g_pPortEngineLogger;
// The process's one service object.
extern CZelkService g_ZelkService;

// The process entry: blocks the service's signals, creates the logger, clears the volatile
// registry keys, creates the thread pool (at most 1000 threads), registers the service "qmzelksrv"
// and runs it until it has stopped. Reads no arguments. Returns 0 after a clean stop; 0xFFFFFFFF
// (-1) when the start fails before the service runs, or when the service stopped with an error.
int wmain(int argc, char** argv, char** envp);
