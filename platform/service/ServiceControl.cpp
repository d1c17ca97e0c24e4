/*
 * Keeps a process-wide pointer to the one running dispatcher and forwards the free functions to
 * it. RunServiceDispatcher publishes a dispatcher that lives on its own stack, runs it and
 * withdraws it; registrations, status reports and posted controls reach it only between those two
 * steps. Each forwarded call holds the lock to its end, so the dispatcher cannot be destroyed
 * under it.
 */
#include "platform/service/ServiceControl.h"

#include <mutex>

#include "platform/errors.h"
#include "platform/service/ServiceDispatcher.h"

namespace platform::service {

namespace {

// The dispatcher that runs in the process, if any; the lock keeps it alive for every call that
// reaches it.
std::mutex g_runningLock;
ServiceDispatcher* g_running = nullptr;

}  // namespace

bool RunServiceDispatcher(const ServiceTableEntry* table, const DispatcherOptions& options) {
    if (table == nullptr || table[0].name == nullptr || table[0].main == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    ServiceDispatcher dispatcher(table[0], options);
    {
        std::lock_guard lock(g_runningLock);
        if (g_running != nullptr) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return false;
        }
        g_running = &dispatcher;
    }
    // Runs without the lock, because the service main and the handler call the functions below
    // while this call is still in progress.
    const bool ran = dispatcher.Run();
    std::lock_guard lock(g_runningLock);
    // Cleared before the dispatcher leaves scope, so a later call finds null and fails with its
    // own error.
    g_running = nullptr;
    return ran;
}

ServiceStatusHandle RegisterServiceControlHandler(const char* name, ServiceControlHandler handler,
                                                  void* context) {
    std::lock_guard lock(g_runningLock);
    if (g_running == nullptr) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return g_running->Register(name, handler, context);
}

bool ReportServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
    std::lock_guard lock(g_runningLock);
    if (g_running == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return g_running->Report(handle, status);
}

bool PostServiceControl(std::uint32_t control) {
    std::lock_guard lock(g_runningLock);
    if (g_running == nullptr) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return false;
    }
    g_running->Post(control);
    return true;
}

}  // namespace platform::service
