// One end of a serial exchange, run as a child process: opens the port raw, says "open", waits
// for "go" on standard input, then sends `count` bytes of its own pattern while it reads `count`
// bytes of the peer's pattern and checks each one. Exit code 0: every byte arrived in order; 2:
// time out; 3: a byte differed; 4: the port could not be opened.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The byte at position i of the pattern of a seed.
std::uint8_t PatternByte(std::uint32_t seed, std::uint64_t i) {
    std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ seed;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return static_cast<std::uint8_t>(x);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        return 1;
    }
    const char* path = argv[1];
    const auto seed = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto peerSeed = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const std::uint64_t count = std::strtoull(argv[4], nullptr, 10);
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return 4;
    }
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    std::cout << "open" << std::endl;
    std::string line;
    if (!std::getline(std::cin, line) || line != "go") {
        return 1;
    }
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::vector<std::uint8_t> out(4096);
    std::vector<std::uint8_t> in(4096);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (sent < count || received < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "sent %llu received %llu\n", static_cast<unsigned long long>(sent),
                         static_cast<unsigned long long>(received));
            return 2;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (sent < count ? POLLOUT : 0)), 0};
        poll(&p, 1, 100);
        if (sent < count && (p.revents & POLLOUT) != 0) {
            const std::uint64_t n = std::min<std::uint64_t>(out.size(), count - sent);
            for (std::uint64_t i = 0; i < n; ++i) {
                out[i] = PatternByte(seed, sent + i);
            }
            const ssize_t written = write(fd, out.data(), n);
            if (written > 0) {
                sent += static_cast<std::uint64_t>(written);
            }
        }
        if ((p.revents & POLLIN) != 0) {
            const ssize_t n = read(fd, in.data(), in.size());
            for (ssize_t i = 0; i < n; ++i) {
                if (in[i] != PatternByte(peerSeed, received)) {
                    std::fprintf(stderr, "byte %llu differs\n",
                                 static_cast<unsigned long long>(received));
                    return 3;
                }
                ++received;
            }
        }
    }
    // Let the peer read what is still on its way before this end goes.
    std::cout << "done" << std::endl;
    std::getline(std::cin, line);
    close(fd);
    return 0;
}
