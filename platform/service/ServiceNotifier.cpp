#include "platform/service/ServiceNotifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"
#include "platform/text.h"

namespace platform::service {

namespace {

// Closes the descriptor when the scope ends.
class SocketHolder {
public:
    explicit SocketHolder(int fd) : fd_(fd) {}
    ~SocketHolder() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    SocketHolder(const SocketHolder&) = delete;
    SocketHolder& operator=(const SocketHolder&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// Fills the socket address; false when the text is no usable address.
bool BuildAddress(const std::string& text, sockaddr_un* address, socklen_t* length) {
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    const bool abstract = text[0] == '@';
    if (!abstract && text[0] != '/') {
        return false;
    }
    // A path needs its terminator; an abstract name is counted by the length alone.
    const std::size_t limit = sizeof(address->sun_path) - (abstract ? 0 : 1);
    if (text.size() > limit || (abstract && text.size() < 2)) {
        return false;
    }
    std::memcpy(address->sun_path, text.data(), text.size());
    if (abstract) {
        address->sun_path[0] = '\0';
    }
    *length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + (abstract ? 0 : 1));
    return true;
}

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

ServiceNotifier::ServiceNotifier(std::string address) : address_(std::move(address)) {}

ServiceNotifier ServiceNotifier::FromEnvironment() {
    const char* text = std::getenv("NOTIFY_SOCKET");
    return ServiceNotifier(text != nullptr ? text : "");
}

std::uint32_t ServiceNotifier::Send(std::string_view message) const {
    if (address_.empty()) {
        return ERROR_SUCCESS;
    }
    sockaddr_un address;
    socklen_t length = 0;
    if (!BuildAddress(address_, &address, &length)) {
        return ERROR_INVALID_NAME;
    }
    SocketHolder socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.Get() < 0) {
        return ErrorFromErrno(errno);
    }
    const ssize_t sent = sendto(socket.Get(), message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
    if (sent < 0) {
        return ErrorFromErrno(errno);
    }
    return static_cast<std::size_t>(sent) == message.size() ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

std::string NotifyMessage(const ServiceStatus& status) {
    std::string message;
    if (status.currentState == SERVICE_RUNNING) {
        message += "READY=1\n";
    } else if (status.currentState == SERVICE_STOP_PENDING) {
        message += "STOPPING=1\n";
    }
    const bool pending = IsPending(status.currentState);
    if (pending && status.waitHint != 0) {
        message += Format("EXTEND_TIMEOUT_USEC=%" PRIu64 "\n",
                          static_cast<std::uint64_t>(status.waitHint) * 1000);
    }
    message += "STATUS=";
    message += StateText(status.currentState);
    if (pending && status.checkPoint != 0) {
        message += Format(" (step %u)", status.checkPoint);
    }
    if (status.currentState == SERVICE_STOPPED && status.win32ExitCode != 0) {
        message += Format(", error %u", status.win32ExitCode);
        if (status.serviceSpecificExitCode != 0) {
            message += Format(" (%u)", status.serviceSpecificExitCode);
        }
    }
    return message;
}

}  // namespace platform::service
