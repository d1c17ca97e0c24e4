// The dispatcher behind RunServiceDispatcher: the service's registration and status, the queue of
// controls and the rules that decide when a control reaches the handler.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "platform/service/ServiceControl.h"
#include "platform/service/ServiceNotifier.h"

namespace platform::service {

struct ServiceRegistration {
    ServiceControlHandler handler = nullptr;
    void* context = nullptr;
};

enum class ControlDecision { Deliver, Wait, Drop };

// What becomes of a control in the given state; `registered` tells whether a handler exists.
ControlDecision DecideControl(std::uint32_t control, const ServiceStatus& status, bool registered);

class ServiceDispatcher {
public:
    ServiceDispatcher(const ServiceTableEntry& entry, const DispatcherOptions& options);
    ServiceDispatcher(const ServiceDispatcher&) = delete;
    ServiceDispatcher& operator=(const ServiceDispatcher&) = delete;

    // Runs the service to its stop (RunServiceDispatcher); false with the last error set when
    // the signal thread or the service main's thread cannot be started.
    bool Run();

    ServiceStatusHandle Register(const char* name, ServiceControlHandler handler, void* context);
    bool Report(ServiceStatusHandle handle, const ServiceStatus& status);
    void Post(std::uint32_t control);

private:
    bool Finished() const;  // under mutex_
    void DeliverControls();

    const std::string name_;
    const ServiceMainFunction main_;
    const ServiceNotifier notifier_{};
    const bool stopOnSignals_;

    std::mutex reportMutex_;  // keeps reports and their notifications in one order
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::uint32_t> controls_;
    ServiceStatus status_;
    ServiceRegistration registration_;
    bool registered_ = false;
    bool mainReturned_ = false;
};

}  // namespace platform::service
