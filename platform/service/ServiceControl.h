// The service control layer: what the service control manager does for a service program, done
// by the program itself on Linux. The service runs in the foreground; its table's service main
// runs on a thread of its own, and controls reach the registered handler one at a time on the
// thread that runs the dispatcher. SIGTERM and SIGINT are the stop control. Status reports are
// kept and passed to the init system through $NOTIFY_SOCKET when one is set (RUNNING becomes
// READY=1, STOP_PENDING becomes STOPPING=1, each report also gives a STATUS= text).
//
// Call BlockServiceSignals first thing in the program, before any thread exists: signals that
// would end the process are then taken only by the dispatcher's signal thread.
#pragma once

#include <cstdint>
#include <string>

namespace platform::service {

// Service states, as a status report carries them.
inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;
inline constexpr std::uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr std::uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr std::uint32_t SERVICE_PAUSED = 7;

// Controls.
inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t SERVICE_CONTROL_DEVICEEVENT = 11;
inline constexpr std::uint32_t SERVICE_CONTROL_SESSIONCHANGE = 14;

// Bits of the accepted controls.
inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr std::uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr std::uint32_t SERVICE_ACCEPT_SESSIONCHANGE = 0x80;

inline constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;

struct ServiceStatus {
    std::uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    std::uint32_t currentState = SERVICE_START_PENDING;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;  // a Windows error number; non-zero for a failed service
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;  // progress of a pending state
    std::uint32_t waitHint = 0;    // ms until the next report of a pending state
};

// The service main, run on its own thread with the program's arguments.
using ServiceMainFunction = void (*)(std::uint32_t argc, char** argv);

// One entry of the service table; the table ends with an entry whose name is null.
struct ServiceTableEntry {
    const char* name;
    ServiceMainFunction main;
};

// The registered control handler; its result is not examined.
using ServiceControlHandler = std::uint32_t (*)(std::uint32_t control, std::uint32_t eventType,
                                                void* eventData, void* context);

// Names the service's registration with the running dispatcher.
struct ServiceRegistration;
using ServiceStatusHandle = ServiceRegistration*;

struct DispatcherOptions {
    // SIGTERM and SIGINT become the stop control (a signal thread runs while the dispatcher does).
    bool stopOnSignals = true;
};

// Blocks the signals that the signal thread takes (SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2) in
// the calling thread, and so in every thread it starts afterwards, and ignores SIGPIPE.
void BlockServiceSignals();

// Runs the first service of the table: starts its service main on a new thread (with the service
// name as its only argument) and delivers
// controls to its handler on the calling thread until the service reports SERVICE_STOPPED (or its
// service main returned without registering a handler); then waits for the service main to return
// and returns true. False with the last error set when the
// table is empty or null (ERROR_INVALID_PARAMETER), a dispatcher already runs in the process
// (ERROR_SERVICE_ALREADY_RUNNING) or the signal thread cannot be started.
//
// A control is delivered while the service is running and accepts it (interrogation always);
// one that arrives while the start is pending waits until the service has left that state;
// while it is stopping or stopped controls are dropped. A control that is already waiting is not
// queued again, so a stop reaches the handler once however many stop signals arrive.
bool RunServiceDispatcher(const ServiceTableEntry* table, const DispatcherOptions& options = {});

// Registers the handler of the service that the running dispatcher runs; null with the last
// error ERROR_SERVICE_DOES_NOT_EXIST when no dispatcher runs or the name is not its service's.
ServiceStatusHandle RegisterServiceControlHandler(const char* name, ServiceControlHandler handler,
                                                  void* context);

// Records the service's status and passes it to the init system. False with the last error set
// when the handle is not the running registration (ERROR_INVALID_HANDLE) or the notification
// could not be sent; the status is recorded even then.
bool ReportServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

// Hands a control to the running dispatcher, as a stop signal does. False with the last error
// ERROR_SERVICE_NOT_ACTIVE when no dispatcher runs.
bool PostServiceControl(std::uint32_t control);

}  // namespace platform::service
