// The service program's entry and its process-wide state.
#pragma once

#include "common/QmLogger.h"
#include "src/service/portengine/ServiceLogger.h"

class CZelkService;

// g_pServiceLogger (ServiceLogger.h) is the process logger, held from the start until wmain ends;
// the port engine's logging objects (serial nodes, port objects) are built with it, so it is
// filled before the thread pool is used and before the service registers.
// The process's one service object.
extern CZelkService g_ZelkService;

// The process entry: blocks the service's signals, takes the root's instance lock (a second
// service on the same root says so on standard error and ends before it touches anything),
// creates the logger, clears the volatile registry keys, creates the thread pool (at most 1000
// threads), registers the service "qmzelksrv" and runs it until it has stopped. Reads no
// arguments. Returns 0 after a clean stop; 0xFFFFFFFF (-1) when the start fails before the service
// runs, or when the service stopped with an error.
int wmain(int argc, char** argv, char** envp);
