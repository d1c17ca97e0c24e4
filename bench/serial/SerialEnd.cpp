/*
 * Opens, sets up and closes descriptors, each owned by one object, with -1 standing for none. Open
 * runs a path through a non-blocking open, raw terminal settings and an input flush; OpenBarePty
 * makes a master and hands its slave's name to that same Open. On failure both fill error and
 * leave the object closed. WaitReady supplies the waiting that non-blocking descriptors do not do
 * themselves.
 */
#include "bench/serial/SerialEnd.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tandemix::bench {

namespace {

// Reads errno, so it must run before any call that can change it; the callers build the text first
// and Close afterwards.
std::string Failed(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// What pyserial's configure step does for 115200 8N1 with no flow control.
bool MakeSerialRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return false;
    }
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8;
    t.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
    t.c_oflag &= ~(OPOST | ONLCR | OCRNL);
    t.c_iflag &= ~(INLCR | IGNCR | ICRNL | IGNBRK | PARMRK | INPCK | ISTRIP | IXON | IXOFF | IXANY);
    // With VMIN at 1, a non-blocking read of an empty queue fails with EAGAIN; with 0 it would
    // return 0, which looks like end of file.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

SerialEnd::~SerialEnd() {
    Close();
}

SerialEnd::SerialEnd(SerialEnd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SerialEnd& SerialEnd::operator=(SerialEnd&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void SerialEnd::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool SerialEnd::Open(const std::string& path, std::string& error) {
    Close();
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        error = Failed("cannot open", path);
        return false;
    }
    if (!MakeSerialRaw(fd_)) {
        error = Failed("cannot set up", path);
        Close();
        return false;
    }
    // A serial program starts from an empty input queue.
    tcflush(fd_, TCIFLUSH);
    return true;
}

bool SerialEnd::OpenBarePty(SerialEnd& slave, std::string& error) {
    Close();
    fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // The slave cannot be opened until grantpt and unlockpt have succeeded, and the chain stops at
    // the first failure so that errno belongs to it.
    if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) {
        error = Failed("cannot create", "a pseudo-terminal");
        Close();
        return false;
    }
    char name[128] = {};
    if (ptsname_r(fd_, name, sizeof(name)) != 0) {
        error = Failed("cannot name", "the pseudo-terminal");
        Close();
        return false;
    }
    if (!slave.Open(name, error)) {
        Close();
        return false;
    }
    return true;
}

// A hang-up or error reported without a requested event gives false.
bool WaitReady(int fd, short events, int timeoutMs) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int n = ::poll(&entry, 1, timeoutMs);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n > 0 && (entry.revents & events) != 0;
    }
}

}  // namespace tandemix::bench
