/*
 * Runs one service main on its own thread while the calling thread hands queued controls to the
 * registered handler. Post fills the queue, Register and Report change what may be delivered, and
 * such changes wake the delivery loop, which judges the queue again by DecideControl. Queue,
 * status and registration share mutex_, which is released while the handler runs so that the
 * handler can report or post. The loop ends once Finished holds.
 */
#include "platform/service/ServiceDispatcher.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/service/StopSignals.h"
#include "platform/text.h"

namespace platform::service {

namespace {

bool Accepts(const ServiceStatus& status, std::uint32_t bit) {
    return (status.controlsAccepted & bit) != 0;
}

}  // namespace

// The state is judged before the registration and the accepted bits, so a stopping service drops
// even an interrogation and a starting one keeps every control waiting. With SERVICE_RUNNING, a
// handler and controlsAccepted 0x5, stop (0x1) is delivered while pause (0x2) is dropped, since
// 0x5 & 0x2 is 0.
ControlDecision DecideControl(std::uint32_t control, const ServiceStatus& status, bool registered) {
    switch (status.currentState) {
        case SERVICE_STOPPED:
        case SERVICE_STOP_PENDING:
            return ControlDecision::Drop;
        case SERVICE_START_PENDING:
            return ControlDecision::Wait;
        default:
            break;
    }
    if (!registered) {
        return ControlDecision::Wait;
    }
    switch (control) {
        case SERVICE_CONTROL_STOP:
            return Accepts(status, SERVICE_ACCEPT_STOP) ? ControlDecision::Deliver
                                                        : ControlDecision::Drop;
        case SERVICE_CONTROL_SHUTDOWN:
            return Accepts(status, SERVICE_ACCEPT_SHUTDOWN) ? ControlDecision::Deliver
                                                            : ControlDecision::Drop;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
            return Accepts(status, SERVICE_ACCEPT_PAUSE_CONTINUE) ? ControlDecision::Deliver
                                                                  : ControlDecision::Drop;
        case SERVICE_CONTROL_SESSIONCHANGE:
            return Accepts(status, SERVICE_ACCEPT_SESSIONCHANGE) ? ControlDecision::Deliver
                                                                 : ControlDecision::Drop;
        default:
            // Interrogation, device events and unknown codes are tested against no accept bit.
            return ControlDecision::Deliver;
    }
}

ServiceDispatcher::ServiceDispatcher(const ServiceTableEntry& entry,
                                     const DispatcherOptions& options)
    : name_(entry.name),
      main_(entry.main),
      stopOnSignals_(options.stopOnSignals) {}

bool ServiceDispatcher::Run() {
    std::unique_ptr<StopSignalThread> signals;
    if (stopOnSignals_) {
        signals = StopSignalThread::Start([this] { Post(SERVICE_CONTROL_STOP); });
        if (!signals) {
            return false;
        }
    }
    std::thread serviceMain;
    try {
        serviceMain = std::thread([this] {
            std::vector<char> name(name_.begin(), name_.end());
            name.push_back('\0');
            char* argv[] = {name.data(), nullptr};
            main_(1, argv);
            std::lock_guard lock(mutex_);
            mainReturned_ = true;
            changed_.notify_all();
        });
    } catch (const std::system_error& error) {
        SetLastErrorFromErrno(error.code().value());
        return false;
    }
    DeliverControls();
    // Joins the signal thread, so no stop callback runs past this point. mutex_ is free here,
    // which lets a Post in progress finish.
    signals.reset();
    serviceMain.join();
    return true;
}

// A service main that returns after registering does not end the loop; SERVICE_STOPPED must still
// be reported, from whatever thread.
bool ServiceDispatcher::Finished() const {
    return status_.currentState == SERVICE_STOPPED || (mainReturned_ && !registered_);
}

void ServiceDispatcher::DeliverControls() {
    std::unique_lock lock(mutex_);
    while (!Finished()) {
        // Waiting depends on the state and the registration, not on the control, so this finds the
        // front of the queue or nothing.
        const auto next = std::find_if(controls_.begin(), controls_.end(), [&](std::uint32_t c) {
            return DecideControl(c, status_, registered_) != ControlDecision::Wait;
        });
        if (next == controls_.end()) {
            changed_.wait(lock);
            continue;
        }
        const std::uint32_t control = *next;
        const ControlDecision decision = DecideControl(control, status_, registered_);
        // Removed while the lock is held, because a Post during the handler may invalidate the
        // iterator.
        controls_.erase(next);
        if (decision == ControlDecision::Deliver) {
            const ServiceRegistration registration = registration_;
            lock.unlock();
            registration.handler(control, 0, nullptr, registration.context);
            lock.lock();
        }
    }
}

ServiceStatusHandle ServiceDispatcher::Register(const char* name, ServiceControlHandler handler,
                                                void* context) {
    std::lock_guard lock(mutex_);
    if (name == nullptr || handler == nullptr || !EqualsNoCase(name, name_)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    // A second registration replaces the handler but returns the same address, so earlier handles
    // stay valid.
    registration_ = ServiceRegistration{handler, context};
    registered_ = true;
    changed_.notify_all();
    return &registration_;
}

bool ServiceDispatcher::Report(ServiceStatusHandle handle, const ServiceStatus& status) {
    std::lock_guard order(reportMutex_);
    {
        std::lock_guard lock(mutex_);
        if (!registered_ || handle != &registration_) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
    }
    // Sent without mutex_, so a slow send holds up neither the signal thread's Post nor the
    // delivery loop. It comes before the status is recorded, because recording SERVICE_STOPPED
    // lets the dispatcher finish, and the process could end before the message is out.
    const std::uint32_t sent = notifier_.Send(NotifyMessage(status));
    {
        std::lock_guard lock(mutex_);
        status_ = status;
        changed_.notify_all();
    }
    if (sent != ERROR_SUCCESS) {
        SetLastError(sent);
        return false;
    }
    return true;
}

void ServiceDispatcher::Post(std::uint32_t control) {
    std::lock_guard lock(mutex_);
    if (Finished() || std::find(controls_.begin(), controls_.end(), control) != controls_.end()) {
        return;
    }
    controls_.push_back(control);
    changed_.notify_all();
}

}  // namespace platform::service
