// A datagram socket that stands in for the init system's notification socket in tests.
#pragma once

#include <string>

namespace platform::service::testing {

class NotifySocket {
public:
    // Binds an abstract name unique to this process ("@..."), or the given path.
    static NotifySocket Abstract();
    static NotifySocket AtPath(const std::string& path);
    ~NotifySocket();
    NotifySocket(NotifySocket&& other) noexcept;
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool Valid() const { return fd_ >= 0; }
    // The address as $NOTIFY_SOCKET gives it.
    const std::string& Address() const { return address_; }
    // The next datagram; false when none arrives within timeoutMs.
    bool Receive(std::string* message, int timeoutMs);

private:
    NotifySocket(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
    int fd_;
    std::string address_;
};

}  // namespace platform::service::testing
