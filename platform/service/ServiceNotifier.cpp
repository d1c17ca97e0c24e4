/*
 * Turns a status report into the text of a systemd notification and sends it. NotifyMessage builds
 * the text from the status alone, while Send delivers any text and maps the outcome to a Windows
 * error. No state is kept: the environment is read anew for each message, and having no
 * notification socket counts as success.
 */
#include "platform/service/ServiceNotifier.h"

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>

#include "platform/errors.h"
#include "platform/text.h"

namespace platform::service {

namespace {

const char* StateText(std::uint32_t state) {
    switch (state) {
        case SERVICE_STOPPED:
            return "Stopped";
        case SERVICE_START_PENDING:
            return "Starting";
        case SERVICE_STOP_PENDING:
            return "Stopping";
        case SERVICE_RUNNING:
            return "Running";
        case SERVICE_CONTINUE_PENDING:
            return "Continuing";
        case SERVICE_PAUSE_PENDING:
            return "Pausing";
        case SERVICE_PAUSED:
            return "Paused";
        default:
            return "Unknown state";
    }
}

bool IsPending(std::uint32_t state) {
    return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
           state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
}

}  // namespace

bool ServiceNotifier::Enabled() const {
    const char* address = std::getenv("NOTIFY_SOCKET");
    return address != nullptr && address[0] != '\0';
}

std::uint32_t ServiceNotifier::Send(std::string_view message) const {
    if (!Enabled()) {
        return ERROR_SUCCESS;
    }
    // 0 when the variable went away meanwhile: nobody to tell.
    const int sent = sd_notify(0, std::string(message).c_str());
    if (sent >= 0) {
        return ERROR_SUCCESS;
    }
    // libsystemd answers EINVAL for an address that is neither a path nor an abstract name, and
    // ENAMETOOLONG for one that does not fit a socket address.
    if (-sent == EINVAL || -sent == ENAMETOOLONG) {
        return ERROR_INVALID_NAME;
    }
    // sd_notify returns a negative errno value, so the sign is turned before the mapping.
    return ErrorFromErrno(-sent);
}

// A SERVICE_STOP_PENDING report with waitHint 3000 and checkPoint 2 gives STOPPING=1,
// EXTEND_TIMEOUT_USEC=3000000 and STATUS=Stopping (step 2), one to a line.
std::string NotifyMessage(const ServiceStatus& status) {
    std::string message;
    if (status.currentState == SERVICE_RUNNING) {
        message += "READY=1\n";
    } else if (status.currentState == SERVICE_STOP_PENDING) {
        message += "STOPPING=1\n";
    }
    const bool pending = IsPending(status.currentState);
    if (pending && status.waitHint != 0) {
        // Milliseconds become microseconds in 64 bits; in 32 bits a hint above 4294967 would wrap.
        message += Format("EXTEND_TIMEOUT_USEC=%" PRIu64 "\n",
                          static_cast<std::uint64_t>(status.waitHint) * 1000);
    }
    message += "STATUS=";
    message += StateText(status.currentState);
    if (pending && status.checkPoint != 0) {
        message += Format(" (step %u)", status.checkPoint);
    }
    // Codes 1066 and 3 give "Stopped, error 1066 (3)"; a service-specific code without a
    // win32ExitCode is left out.
    if (status.currentState == SERVICE_STOPPED && status.win32ExitCode != 0) {
        message += Format(", error %u", status.win32ExitCode);
        if (status.serviceSpecificExitCode != 0) {
            message += Format(" (%u)", status.serviceSpecificExitCode);
        }
    }
    return message;
}

}  // namespace platform::service
