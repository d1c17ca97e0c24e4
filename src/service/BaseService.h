// The service object of a service program: its status reports and the dispatch of the controls
// that reach it. A program derives its service from base_service<N> and keeps exactly one object
// of it; the static entry points (the service main of the table, the control handler) reach that
// object. N tags the instantiation: each has its own object, table and handler registration.
//
// Every report fills the status with the own-process type, the new state, the controls stop,
// shutdown and session change, the given exit code and no check point or wait hint; its result
// is not examined.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/service/ServiceControl.h"
#include "src/service/ServiceTable.h"

template <int N>
class base_service {
public:
    static constexpr std::uint32_t kControlsAccepted =
        platform::service::SERVICE_ACCEPT_STOP | platform::service::SERVICE_ACCEPT_SHUTDOWN |
        platform::service::SERVICE_ACCEPT_SESSIONCHANGE;

    base_service() { s_service = this; }
    virtual ~base_service() {
        if (s_service == this) {
            s_service = nullptr;
        }
    }
    base_service(const base_service&) = delete;
    base_service& operator=(const base_service&) = delete;

    // The operations a service overrides, with the template's own behaviour.
    virtual void main(std::uint32_t /*argc*/, char** /*argv*/) { ReportRunning(); }
    virtual bool OnPause() {
        ReportStatus(platform::service::SERVICE_PAUSE_PENDING);
        return true;
    }
    virtual bool OnContinue() {
        ReportStatus(platform::service::SERVICE_CONTINUE_PENDING);
        return true;
    }
    virtual bool OnInterrogate() { return true; }
    virtual bool OnShutdown() {
        ReportStatus(platform::service::SERVICE_STOP_PENDING);
        ReportStatus(platform::service::SERVICE_STOPPED);
        return true;
    }
    virtual bool OnStop() {
        ReportStatus(platform::service::SERVICE_STOP_PENDING);
        ReportStatus(platform::service::SERVICE_STOPPED);
        return false;
    }
    virtual bool OnDeviceEvent(std::uint32_t /*eventType*/, void* /*eventData*/) { return true; }
    virtual bool OnSessionChange(std::uint32_t /*eventType*/, void* /*eventData*/) { return true; }

    virtual void HandlerEx(std::uint32_t control, std::uint32_t eventType, void* eventData,
                           void* /*context*/) {
        using namespace platform::service;
        switch (control) {
            case SERVICE_CONTROL_STOP:
                OnStop();
                break;
            case SERVICE_CONTROL_PAUSE:
                OnPause();
                break;
            case SERVICE_CONTROL_CONTINUE:
                OnContinue();
                break;
            case SERVICE_CONTROL_INTERROGATE:
                if (!OnInterrogate()) {
                    ReportStatus(CurrentState());
                }
                break;
            case SERVICE_CONTROL_SHUTDOWN:
                OnShutdown();
                break;
            case SERVICE_CONTROL_DEVICEEVENT:
                OnDeviceEvent(eventType, eventData);
                break;
            case SERVICE_CONTROL_SESSIONCHANGE:
                OnSessionChange(eventType, eventData);
                break;
            default:
                break;
        }
    }

    // Adds the service to the process's table and keeps the name for the handler registration.
    static void Register(const char* name, platform::service::ServiceMainFunction main) {
        s_table.Register(name, main);
        std::lock_guard lock(s_handlerLock);
        s_handlerName = name;
        s_handlerContext = nullptr;
    }
    // Releases the registration: the name copy, and the table with its last reference.
    static void Release() {
        {
            std::lock_guard lock(s_handlerLock);
            s_handlerName.clear();
        }
        s_table.Release();
    }
    // Runs the table until the service has stopped. False with the last error set when the
    // dispatcher could not run it.
    static bool RunDispatcher(const platform::service::DispatcherOptions& options = {}) {
        return s_table.RunDispatcher(options);
    }

    // The service main of the table: registers the handler, reports START_PENDING, runs main.
    static void ServiceMain(std::uint32_t argc, char** argv) {
        base_service* service = s_service;
        if (service == nullptr) {
            return;  // no service object: nothing registers, and the dispatcher ends
        }
        std::string name;
        void* context = nullptr;
        {
            std::lock_guard lock(s_handlerLock);
            name = s_handlerName;
            context = s_handlerContext;
        }
        service->SetStatusHandle(platform::service::RegisterServiceControlHandler(
            name.c_str(), &ControlHandler, context));
        service->ReportStatus(platform::service::SERVICE_START_PENDING);
        service->main(argc, argv);
    }
    static std::uint32_t ControlHandler(std::uint32_t control, std::uint32_t eventType,
                                        void* eventData, void* context) {
        if (s_service != nullptr) {
            s_service->HandlerEx(control, eventType, eventData, context);
        }
        return 0;
    }

    void ReportRunning() { ReportStatus(platform::service::SERVICE_RUNNING); }
    // Stores the state (and the exit code, non-zero for a failed service), then reports both.
    void ReportStatus(std::uint32_t state, std::uint32_t win32ExitCode = 0) {
        std::lock_guard lock(m_statusLock);
        m_dwCurrentState = state;
        m_dwExitCode = win32ExitCode;
        platform::service::ServiceStatus status;
        status.serviceType = platform::service::SERVICE_WIN32_OWN_PROCESS;
        status.currentState = state;
        status.controlsAccepted = kControlsAccepted;
        status.win32ExitCode = win32ExitCode;
        platform::service::ReportServiceStatus(m_hStatus, status);
    }
    std::uint32_t CurrentState() const {
        std::lock_guard lock(m_statusLock);
        return m_dwCurrentState;
    }
    // The exit code of the last report.
    std::uint32_t ExitCode() const {
        std::lock_guard lock(m_statusLock);
        return m_dwExitCode;
    }

private:
    void SetStatusHandle(platform::service::ServiceStatusHandle handle) {
        std::lock_guard lock(m_statusLock);
        m_hStatus = handle;
    }

    static inline base_service* s_service = nullptr;
    static inline CServiceTable s_table;
    static inline std::mutex s_handlerLock;
    static inline std::string s_handlerName;
    static inline void* s_handlerContext = nullptr;

    mutable std::mutex m_statusLock;
    platform::service::ServiceStatusHandle m_hStatus = nullptr;
    std::uint32_t m_dwCurrentState = platform::service::SERVICE_START_PENDING;
    std::uint32_t m_dwExitCode = 0;
};
