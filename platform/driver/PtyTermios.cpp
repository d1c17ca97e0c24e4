// Uses the kernel's own termios header, not the C library's: only termios2 carries any speed.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstring>

#include "platform/driver/PtyTermios.h"

namespace platform::driver {

namespace {
static_assert(sizeof(termios2{}.c_cc) == sizeof(TermiosImage{}.cc));
}

bool ReadTermios(int fd, TermiosImage& image) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        return false;
    }
    image.iflag = t.c_iflag;
    image.oflag = t.c_oflag;
    image.cflag = t.c_cflag;
    image.lflag = t.c_lflag;
    std::memcpy(image.cc, t.c_cc, sizeof(image.cc));
    image.ispeed = t.c_ispeed;
    image.ospeed = t.c_ospeed;
    return true;
}

bool WriteTermios(int fd, const TermiosImage& image) {
    termios2 t{};
    t.c_iflag = image.iflag;
    t.c_oflag = image.oflag;
    t.c_cflag = image.cflag;
    t.c_lflag = image.lflag;
    std::memcpy(t.c_cc, image.cc, sizeof(image.cc));
    t.c_ispeed = image.ispeed;
    t.c_ospeed = image.ospeed;
    return ioctl(fd, TCSETS2, &t) == 0;
}

TermiosImage RawTermios(std::uint32_t baudRate) {
    TermiosImage image;
    image.iflag = 0;
    image.oflag = 0;
    image.lflag = EXTPROC;
    image.cflag = CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    image.ispeed = baudRate;
    image.ospeed = baudRate;
    image.cc[VMIN] = 1;
    image.cc[VTIME] = 0;
    image.cc[VSTART] = 0x11;
    image.cc[VSTOP] = 0x13;
    image.cc[VEOF] = 0x04;
    image.cc[VINTR] = 0x03;
    image.cc[VQUIT] = 0x1C;
    image.cc[VERASE] = 0x7F;
    image.cc[VKILL] = 0x15;
    image.cc[VSUSP] = 0x1A;
    return image;
}

LineSettings SettingsFromTermios(const TermiosImage& image) {
    LineSettings settings;
    settings.baudRate = image.ospeed;
    switch (image.cflag & CSIZE) {
        case CS5:
            settings.dataBits = 5;
            break;
        case CS6:
            settings.dataBits = 6;
            break;
        case CS7:
            settings.dataBits = 7;
            break;
        default:
            settings.dataBits = 8;
            break;
    }
    if ((image.cflag & PARENB) != 0) {
        const bool odd = (image.cflag & PARODD) != 0;
        if ((image.cflag & CMSPAR) != 0) {
            settings.parity = odd ? Parity::Mark : Parity::Space;
        } else {
            settings.parity = odd ? Parity::Odd : Parity::Even;
        }
    }
    if ((image.cflag & CSTOPB) != 0) {
        settings.stopBits = settings.dataBits == 5 ? StopBits::OneAndHalf : StopBits::Two;
    }
    settings.rtsCts = (image.cflag & CRTSCTS) != 0;
    settings.xonXoffOut = (image.iflag & IXON) != 0;
    settings.xonXoffIn = (image.iflag & IXOFF) != 0;
    settings.eofChar = 0;
    settings.xonChar = image.cc[VSTART];
    settings.xoffChar = image.cc[VSTOP];
    return settings;
}

bool FlushInput(int fd) {
    return ioctl(fd, TCFLSH, TCIFLUSH) == 0;
}

}  // namespace platform::driver
