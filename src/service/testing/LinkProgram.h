// An opened COM link, as a program holds it: the tests' stand-in for a serial program on a port.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tandemix::testing {

class LinkProgram {
public:
    explicit LinkProgram(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~LinkProgram() { Close(); }
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    LinkProgram(const LinkProgram&) = delete;
    LinkProgram& operator=(const LinkProgram&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    // The terminal was hung up under the program (reads give end-of-file, writes fail), or it
    // never opened.
    bool HungUp() const {
        pollfd state{fd_, 0, 0};
        return fd_ < 0 || (::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0);
    }
    // The bytes waiting to be read, in count; false when that could not be asked.
    bool Pending(int& count) const { return ::ioctl(fd_, FIONREAD, &count) == 0; }
    bool Write(const std::string& text) {
        return ::write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Reads until `size` bytes arrived or the deadline passed.
    std::string Read(std::size_t size, std::chrono::milliseconds deadline) {
        std::string received;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (received.size() < size && std::chrono::steady_clock::now() < end) {
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0) {
                continue;
            }
            char buffer[256];
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got > 0) {
                received.append(buffer, static_cast<std::size_t>(got));
            }
        }
        return received;
    }

private:
    int fd_;
};

}  // namespace tandemix::testing
