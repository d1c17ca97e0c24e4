/*
 * Makes a short-lived connection to the service's socket and waits for a refusal: a 4-byte
 * little-endian length, then a packet of that length. ConnectionRefusal connects through Socket,
 * which closes the descriptor on every return path, and ReadExactly collects the frame before one
 * deadline. Silence or a frame of another kind gives nullopt, so an empty result does not prove
 * that the service took the connection.
 */
#include "sdk/DLL/Examples/ZELKCmd/ServiceRefusal.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "src/service/protocol/ApiNotifications.h"
#include "src/service/protocol/LittleEndian.h"

namespace zelkcmd {

namespace {

namespace protocol = tandemix::protocol;
using Clock = std::chrono::steady_clock;

class Socket {
public:
    Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor twice.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int Fd() const noexcept { return fd_; }

private:
    int fd_;
};

// Reads exactly `size` bytes before the deadline; false on a close, a failure or the deadline.
bool ReadExactly(int fd, std::uint8_t* out, std::size_t size, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < size) {
        // Recomputed on each pass, so data arriving in pieces cannot stretch the wait. Less than a
        // millisecond left rounds to 0 and counts as expired; a negative timeout, which would make
        // poll wait forever, is never passed.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd waiting{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        const ssize_t taken = ::recv(fd, out + got, size - got, 0);
        if (taken == 0 || (taken < 0 && errno != EINTR && errno != EAGAIN)) {
            return false;
        }
        got += taken > 0 ? static_cast<std::size_t>(taken) : 0;
    }
    return true;
}

}  // namespace

std::optional<Refusal> ConnectionRefusal(const std::string& socketPath,
                                         std::chrono::milliseconds wait) {
    sockaddr_un address{};
    // The terminating zero must fit too: a 108-byte sun_path takes at most 107 characters.
    if (socketPath.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    Socket probe;
    if (probe.Fd() < 0 ||
        ::connect(probe.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::nullopt;
    }
    // The wait starts after connect and covers the length and the packet together.
    const auto deadline = Clock::now() + wait;
    std::uint8_t frame[4 + protocol::kConnectionRefusalSize];
    if (!ReadExactly(probe.Fd(), frame, sizeof frame, deadline) ||
        protocol::LoadLe32(frame) != protocol::kConnectionRefusalSize) {
        return std::nullopt;
    }
    bool userLimit = false;
    if (protocol::ReadConnectionRefusal(frame + 4, protocol::kConnectionRefusalSize, &userLimit) !=
        protocol::PacketResult::eOk) {
        return std::nullopt;
    }
    return userLimit ? Refusal::UserLimit : Refusal::AllLimit;
}

}  // namespace zelkcmd
