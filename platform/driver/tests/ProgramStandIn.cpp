// A serial program for the tests, run as a child process: it reads one command a line from
// standard input and answers one line on standard output.
//   open PATH | write TEXT | baud N | rtscts | flush in|out|both | readwait N MS | readeof MS |
//   pending MS (waits up to MS for something to read, answers how much there is, reads none) |
//   cooked (line editing and echo on, as a program turns them on: added to what it reads) |
//   readline MS (one read, its bytes with those outside printable ASCII as \xNN) |
//   lock (flock, exclusive, not waiting) |
//   ctty PATH (a session of its own, with the terminal opened as its controlling terminal) |
//   reopen PATH (closes the terminal and opens it again by its path) |
//   close
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

namespace {

int fd = -1;

void Answer(const std::string& text) {
    std::cout << text << std::endl;
}

std::string Errno() {
    return "error " + std::to_string(errno);
}

speed_t Speed(unsigned baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            return B0;
    }
}

std::string Escaped(const char* data, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text += static_cast<char>(c);
            continue;
        }
        char escape[8];
        std::snprintf(escape, sizeof(escape), "\\x%02x", c);
        text += escape;
    }
    return text;
}

bool Wait(int ms) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, ms) > 0;
}

std::string Handle(const std::string& verb, std::istringstream& args) {
    if (verb == "open") {
        std::string path;
        args >> path;
        fd = open(path.c_str(), O_RDWR | O_NOCTTY);
        return fd >= 0 ? "ok" : Errno();
    }
    if (verb == "write") {
        std::string text;
        std::getline(args >> std::ws, text);
        return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? "ok"
                                                                                        : Errno();
    }
    termios t{};
    if (verb == "baud" || verb == "rtscts") {
        if (tcgetattr(fd, &t) != 0) {
            return Errno();
        }
        if (verb == "baud") {
            unsigned baud = 0;
            args >> baud;
            cfsetispeed(&t, Speed(baud));
            cfsetospeed(&t, Speed(baud));
        } else {
            t.c_cflag |= CRTSCTS;
        }
        return tcsetattr(fd, TCSANOW, &t) == 0 ? "ok" : Errno();
    }
    if (verb == "cooked") {
        if (tcgetattr(fd, &t) != 0) {
            return Errno();
        }
        t.c_lflag |= ICANON | ECHO | ECHOE;
        t.c_iflag |= ICRNL;
        return tcsetattr(fd, TCSANOW, &t) == 0 ? "ok" : Errno();
    }
    if (verb == "readline") {
        int ms = 0;
        args >> ms;
        if (!Wait(ms)) {
            return "timeout";
        }
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        return n < 0 ? Errno() : "line " + Escaped(buffer, static_cast<std::size_t>(n));
    }
    if (verb == "lock") {
        return flock(fd, LOCK_EX | LOCK_NB) == 0 ? "ok" : Errno();
    }
    if (verb == "ctty" || verb == "reopen") {
        std::string path;
        args >> path;
        if (verb == "ctty") {
            if (setsid() < 0) {
                return Errno();
            }
        } else {
            close(fd);
        }
        // Opened without O_NOCTTY: the session leader's first terminal becomes its own.
        fd = open(path.c_str(), O_RDWR);
        if (fd < 0) {
            return Errno();
        }
        return verb == "reopen" || ioctl(fd, TIOCSCTTY, 0) == 0 ? "ok" : Errno();
    }
    if (verb == "flush") {
        std::string which;
        args >> which;
        const int queue = which == "in" ? TCIFLUSH : which == "out" ? TCOFLUSH : TCIOFLUSH;
        return tcflush(fd, queue) == 0 ? "ok" : Errno();
    }
    if (verb == "readwait") {
        std::size_t want = 0;
        int ms = 0;
        args >> want >> ms;
        std::string data;
        while (data.size() < want && Wait(ms)) {
            char buffer[256];
            const ssize_t n = read(fd, buffer, std::min(sizeof(buffer), want - data.size()));
            if (n <= 0) {
                return n == 0 ? "eof" : Errno();
            }
            data.append(buffer, static_cast<std::size_t>(n));
        }
        return data.size() == want ? "data " + data : "timeout " + data;
    }
    if (verb == "pending") {
        int ms = 0;
        args >> ms;
        int count = 0;
        if (!Wait(ms) || ioctl(fd, FIONREAD, &count) != 0) {
            return "pending 0";
        }
        return "pending " + std::to_string(count);
    }
    if (verb == "readeof") {
        int ms = 0;
        args >> ms;
        while (Wait(ms)) {
            char buffer[256];
            const ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n == 0) {
                return "eof";
            }
            if (n < 0) {
                return errno == EIO ? "eof" : Errno();
            }
        }
        return "timeout";
    }
    if (verb == "close") {
        const int result = close(fd);
        fd = -1;
        return result == 0 ? "ok" : Errno();
    }
    return "unknown " + verb;
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream args(line);
        std::string verb;
        args >> verb;
        if (verb == "exit") {
            break;
        }
        Answer(Handle(verb, args));
    }
    return 0;
}
