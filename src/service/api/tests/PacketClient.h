// A client of the service's socket for tests. It builds and reads the packets byte by byte with
// its own little-endian helpers, not with the service's encoder, so a fault in the shared
// encoder cannot hide itself.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tandemix::testing {

inline void Put32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
    if (bytes.size() < offset + 4) {
        bytes.resize(offset + 4);
    }
    for (int i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

inline std::uint32_t Get32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    if (bytes.size() < offset + 4) {
        return 0xDEADBEEF;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    }
    return value;
}

// One received packet.
struct Packet {
    std::vector<std::uint8_t> bytes;

    std::uint32_t Word(std::size_t offset) const { return Get32(bytes, offset); }
    std::uint32_t SizeWord() const { return Word(0); }
    std::uint32_t RequestId() const { return Word(4); }
    std::uint32_t Status() const { return Word(8); }
    std::uint32_t Code() const { return bytes.size() > 12 ? bytes[12] : 0xFFFFFFFF; }
    std::uint32_t DataLength() const { return Word(16); }
    std::string Text(std::size_t offset) const {
        std::string text;
        for (std::size_t i = offset; i < bytes.size() && i < offset + 32 && bytes[i] != 0; ++i) {
            text.push_back(static_cast<char>(bytes[i]));
        }
        return text;
    }
};

// A request: `size` zero bytes with the header filled in.
inline std::vector<std::uint8_t> Request(std::uint8_t code, std::uint32_t requestId,
                                         std::size_t size = 672) {
    std::vector<std::uint8_t> bytes(size < 20 ? 20 : size);
    Put32(bytes, 0, static_cast<std::uint32_t>(size));
    Put32(bytes, 4, requestId);
    bytes[12] = code;
    bytes.resize(size);
    return bytes;
}

// The 708-byte version announcement.
inline std::vector<std::uint8_t> VersionRequest(std::uint32_t requestId, std::uint32_t version,
                                                const std::string& text) {
    auto bytes = Request(105, requestId, 708);
    Put32(bytes, 16, 36);
    Put32(bytes, 672, version);
    std::memcpy(bytes.data() + 676, text.data(), text.size() < 32 ? text.size() : 32);
    return bytes;
}

// The 708-byte add request of a pair.
inline std::vector<std::uint8_t> AddPairRequest(std::uint32_t requestId, std::uint32_t port1,
                                                std::uint32_t port2, std::uint32_t pinout = 0,
                                                std::uint32_t dtrToDcd = 1) {
    auto bytes = Request(102, requestId, 708);
    Put32(bytes, 16, 24);
    Put32(bytes, 672, port1);
    Put32(bytes, 676, port2);
    Put32(bytes, 684, pinout);
    Put32(bytes, 688, dtrToDcd);
    return bytes;
}

inline std::vector<std::uint8_t> RemovePairRequest(std::uint32_t requestId, std::uint32_t port1,
                                                   std::uint32_t port2) {
    auto bytes = Request(103, requestId, 708);
    Put32(bytes, 16, 8);
    Put32(bytes, 20, port1);
    Put32(bytes, 672, port2);
    return bytes;
}

class PacketClient {
public:
    explicit PacketClient(const std::string& socketPath) {
        sockaddr_un address{};
        if (socketPath.size() >= sizeof address.sun_path) {
            return;
        }
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 &&
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~PacketClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    PacketClient(const PacketClient&) = delete;
    PacketClient& operator=(const PacketClient&) = delete;

    bool Connected() const { return fd_ >= 0; }

    // Raw bytes, no frame.
    bool SendRaw(const std::vector<std::uint8_t>& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t put = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (put <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(put);
        }
        return true;
    }
    // One frame: the length, then the packet.
    bool Send(const std::vector<std::uint8_t>& packet) {
        std::vector<std::uint8_t> frame;
        Put32(frame, 0, static_cast<std::uint32_t>(packet.size()));
        frame.insert(frame.end(), packet.begin(), packet.end());
        return SendRaw(frame);
    }

    // The next packet, or nothing when the deadline passed or the service closed the connection.
    std::optional<Packet> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<std::uint8_t> length;
        if (!ReadExactly(4, deadline, &length)) {
            return std::nullopt;
        }
        Packet packet;
        if (!ReadExactly(Get32(length, 0), deadline, &packet.bytes)) {
            return std::nullopt;
        }
        return packet;
    }
    // The next packet that answers requestId (notifications before it are kept in Skipped()).
    std::optional<Packet> Answer(std::uint32_t requestId,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            auto packet = Receive(left);
            if (!packet) {
                return std::nullopt;
            }
            if (packet->RequestId() == requestId) {
                return packet;
            }
            skipped_.push_back(std::move(*packet));
        }
    }
    std::vector<Packet>& Skipped() { return skipped_; }

    // True once the service has closed the connection (end of file within the deadline).
    bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::uint8_t byte = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!Wait(deadline)) {
                return false;
            }
            const ssize_t got = ::recv(fd_, &byte, 1, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                return true;
            }
        }
        return false;
    }

    // True once the service has shut the connection down, looked at for up to `wait`; nothing
    // is read (what it sent before stays unread).
    bool HungUp(std::chrono::milliseconds wait) {
        pollfd waiting{fd_, POLLRDHUP, 0};
        return ::poll(&waiting, 1, static_cast<int>(wait.count())) > 0 &&
               (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

private:
    bool Wait(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd waiting{fd_, POLLIN, 0};
        return ::poll(&waiting, 1, static_cast<int>(left.count())) > 0;
    }
    // Takes from what an earlier read brought first; reads whatever has arrived (up to 64 KiB)
    // at a time, as a client that receives many notifications would.
    bool ReadExactly(std::size_t size, std::chrono::steady_clock::time_point deadline,
                     std::vector<std::uint8_t>* out) {
        while (filled_ - taken_ < size) {
            if (taken_ != 0) {
                std::memmove(buffer_.data(), buffer_.data() + taken_, filled_ - taken_);
                filled_ -= taken_;
                taken_ = 0;
            }
            if (buffer_.size() < std::max<std::size_t>(size, 64 * 1024)) {
                buffer_.resize(std::max<std::size_t>(size, 64 * 1024));
            }
            if (!Wait(deadline)) {
                return false;
            }
            const ssize_t read = ::recv(fd_, buffer_.data() + filled_, buffer_.size() - filled_, 0);
            if (read <= 0) {
                return false;
            }
            filled_ += static_cast<std::size_t>(read);
        }
        out->assign(buffer_.begin() + static_cast<std::ptrdiff_t>(taken_),
                    buffer_.begin() + static_cast<std::ptrdiff_t>(taken_ + size));
        taken_ += size;
        return true;
    }

    int fd_ = -1;
    std::vector<Packet> skipped_;
    std::vector<std::uint8_t> buffer_;  // bytes read, taken up to taken_, filled up to filled_
    std::size_t taken_ = 0;
    std::size_t filled_ = 0;
};

}  // namespace tandemix::testing
