/*
 * Binds Unix datagram sockets on which a test receives notifications, under an abstract name or at
 * a file path. Both factories go through BindDatagram, which gives -1 on failure, so a test asks
 * Valid() first. The object owns the descriptor, and a move leaves -1 behind so that it is closed
 * once.
 */
#include "platform/service/tests/NotifySocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

namespace platform::service::testing {

namespace {

int BindDatagram(const std::string& address) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un name = {};
    name.sun_family = AF_UNIX;
    std::memcpy(name.sun_path, address.data(), address.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    // An abstract name has a NUL in place of the '@', and its length counts the name's bytes
    // alone, since further NULs would belong to the name. A path counts its closing NUL as well:
    // "/tmp/a" adds 6 + 1.
    if (address[0] == '@') {
        name.sun_path[0] = '\0';
    } else {
        length += 1;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&name), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

NotifySocket NotifySocket::Abstract() {
    static std::atomic<int> counter{0};
    const std::string address = "@tandemix-notify-test-" + std::to_string(getpid()) + "-" +
                                std::to_string(counter.fetch_add(1));
    return NotifySocket(BindDatagram(address), address);
}

NotifySocket NotifySocket::AtPath(const std::string& path) {
    // A file left at the path would make bind fail with EADDRINUSE.
    unlink(path.c_str());
    return NotifySocket(BindDatagram(path), path);
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0) {
        close(fd_);
        // An abstract name goes with its socket; a path leaves a file behind.
        if (address_[0] == '/') {
            unlink(address_.c_str());
        }
    }
}

NotifySocket::NotifySocket(NotifySocket&& other) noexcept
    : fd_(other.fd_), address_(std::move(other.address_)) {
    other.fd_ = -1;
}

bool NotifySocket::Receive(std::string* message, int timeoutMs) {
    pollfd fd{fd_, POLLIN, 0};
    if (poll(&fd, 1, timeoutMs) <= 0) {
        return false;
    }
    char buffer[4096];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0) {
        return false;
    }
    message->assign(buffer, static_cast<std::size_t>(got));
    return true;
}

}  // namespace platform::service::testing
