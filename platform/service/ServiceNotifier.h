// The init system's readiness notifications, through libsystemd's sd_notify: one datagram per
// message to the Unix socket that $NOTIFY_SOCKET names when the message is sent (a path, or an
// abstract name written with a leading '@'), as systemd's Type=notify services send them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/service/ServiceControl.h"

namespace platform::service {

class ServiceNotifier {
public:
    // Whether $NOTIFY_SOCKET names a socket (it is set and not empty).
    bool Enabled() const;

    // Sends one message ("READY=1\nSTATUS=Running"). ERROR_SUCCESS when sent or when there is no
    // address; ERROR_INVALID_NAME for an address that is neither a path nor an abstract name or
    // that is too long; otherwise the Windows error of the failed send.
    std::uint32_t Send(std::string_view message) const;
};

// The notification that stands for a status report: READY=1 for SERVICE_RUNNING, STOPPING=1 for
// SERVICE_STOP_PENDING, EXTEND_TIMEOUT_USEC= for the wait hint of a pending state, and always a
// STATUS= text naming the state (with the check point of a pending state and the exit code of a
// failed stop).
std::string NotifyMessage(const ServiceStatus& status);

}  // namespace platform::service
