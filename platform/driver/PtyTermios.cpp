// Uses the kernel's own termios header, not the C library's: only termios2 carries any speed.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstring>

#include "platform/driver/PtyTermios.h"

namespace platform::driver {

namespace {
// Carries terminal settings between the kernel's termios2 and TermiosImage, builds the raw image a
// port starts from, and turns an image into LineSettings. Nothing is kept between calls.
// RawTermios passes its image through ForTerminal, while WriteTermios writes what it is given, so
// a caller with an image from elsewhere settles EXTPROC first. The assert guards the memcpy of the
// control characters in both directions.
static_assert(sizeof(termios2{}.c_cc) == sizeof(TermiosImage{}.cc));

// The speed bits of c_cflag for a rate: its own code where termios has one, so that programs that
// read the speed through cfgetospeed (stty, pyserial, picocom) see it; BOTHER with the rate in
// c_ispeed and c_ospeed for any other.
tcflag_t SpeedCode(std::uint32_t baudRate) {
    struct Code {
        std::uint32_t rate;
        tcflag_t code;
    };
    // Only an exact rate matches: 115200 gives B115200, while 250000 is not listed and falls
    // through to BOTHER.
    static constexpr Code kCodes[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000}};
    for (const Code& code : kCodes) {
        if (code.rate == baudRate) {
            return code.code;
        }
    }
    return BOTHER;
}

}  // namespace

bool ReadTermios(int fd, TermiosImage& image) {
    termios2 t{};
    // The image is filled only after the call succeeds, so on failure the caller's values stay as
    // they were.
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
    // TCSETS2 takes effect at once: it neither waits for pending output nor drops unread input.
    return ioctl(fd, TCSETS2, &t) == 0;
}

TermiosImage RawTermios(std::uint32_t baudRate) {
    TermiosImage image;
    image.iflag = 0;
    image.oflag = 0;
    image.lflag = 0;
    // The input speed follows the output speed (0 in CIBAUD).
    image.cflag = CS8 | CREAD | CLOCAL | SpeedCode(baudRate);
    image.ispeed = baudRate;
    image.ospeed = baudRate;
    // A blocking read returns as soon as one byte is there, with no timeout.
    image.cc[VMIN] = 1;
    image.cc[VTIME] = 0;
    // These characters do nothing while IXON, ISIG and ICANON are off; they are there for a
    // program that turns those flags on without setting its own.
    image.cc[VSTART] = 0x11;
    image.cc[VSTOP] = 0x13;
    image.cc[VEOF] = 0x04;
    image.cc[VINTR] = 0x03;
    image.cc[VQUIT] = 0x1C;
    image.cc[VERASE] = 0x7F;
    image.cc[VKILL] = 0x15;
    image.cc[VSUSP] = 0x1A;
    return ForTerminal(image);
}

bool InputRaw(const TermiosImage& image) {
    // The line discipline's own test for raw input (n_tty's "raw"), less EXTPROC.
    constexpr std::uint32_t kInput = ISTRIP | IUCLC | IGNCR | ICRNL | INLCR | IXON | PARMRK;
    constexpr std::uint32_t kLocal = ICANON | ISIG | ECHO;
    // One flag is enough to fail: ICRNL alone gives false. IXOFF is not in the mask, so it leaves
    // the input raw.
    return (image.iflag & kInput) == 0 && (image.lflag & kLocal) == 0;
}

TermiosImage ForTerminal(TermiosImage image) {
    // Clears as well as sets: an image that carries EXTPROC loses it once ICANON is on. InputRaw
    // ignores EXTPROC, so a second pass changes nothing.
    image.lflag = InputRaw(image) ? image.lflag | EXTPROC : image.lflag & ~EXTPROC;
    return image;
}

TermiosImage ProgramPart(TermiosImage image) {
    image.lflag &= ~EXTPROC;
    return image;
}

LineSettings SettingsFromTermios(const TermiosImage& image) {
    LineSettings settings;
    // The numeric rate, valid for listed speeds and BOTHER alike.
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
    // Without PARENB, PARODD and CMSPAR have no effect and parity keeps its initial value.
    if ((image.cflag & PARENB) != 0) {
        const bool odd = (image.cflag & PARODD) != 0;
        if ((image.cflag & CMSPAR) != 0) {
            settings.parity = odd ? Parity::Mark : Parity::Space;
        } else {
            settings.parity = odd ? Parity::Odd : Parity::Even;
        }
    }
    if ((image.cflag & CSTOPB) != 0) {
        // Needs dataBits decided above: CSTOPB with CS5 gives OneAndHalf, with CS8 Two.
        settings.stopBits = settings.dataBits == 5 ? StopBits::OneAndHalf : StopBits::Two;
    }
    settings.rtsCts = (image.cflag & CRTSCTS) != 0;
    // IXON lets received characters pause output; IXOFF sends them to pause the other side.
    settings.xonXoffOut = (image.iflag & IXON) != 0;
    settings.xonXoffIn = (image.iflag & IXOFF) != 0;
    settings.eofChar = 0;
    settings.xonChar = image.cc[VSTART];
    settings.xoffChar = image.cc[VSTOP];
    return settings;
}

bool FlushInput(int fd) {
    // Drops only bytes received but not yet read; queued output stays.
    return ioctl(fd, TCFLSH, TCIFLUSH) == 0;
}

}  // namespace platform::driver
