// The termios of a pseudo-terminal, read and written through its master with the calls that carry
// any speed (TCGETS2 and TCSETS2), and what the settings in it mean for the port.
#pragma once

#include <cstdint>

#include "platform/driver/LineSettings.h"

namespace platform::driver {

struct TermiosImage {
    std::uint32_t iflag = 0;
    std::uint32_t oflag = 0;
    std::uint32_t cflag = 0;
    std::uint32_t lflag = 0;
    std::uint8_t cc[19] = {};
    std::uint32_t ispeed = 0;
    std::uint32_t ospeed = 0;

    bool operator==(const TermiosImage&) const = default;
};

bool ReadTermios(int fd, TermiosImage& image);
bool WriteTermios(int fd, const TermiosImage& image);

// Raw mode at the given speed, 8N1, no flow control, with the receiver on and the modem lines
// ignored; EXTPROC on (ForTerminal).
TermiosImage RawTermios(std::uint32_t baudRate);

// EXTPROC is the service's flag: with it on, the master hears of every change a program makes
// (packet mode), but the line discipline also takes the input as raw, skipping line editing,
// echo, signals and CR to NL. So it stands only where that changes nothing: ForTerminal gives
// the image a terminal is given, EXTPROC on exactly when the input is raw anyway; ProgramPart,
// what a program set, without it.
bool InputRaw(const TermiosImage& image);
TermiosImage ForTerminal(TermiosImage image);
TermiosImage ProgramPart(TermiosImage image);

// What a program set. A pseudo-terminal always carries 8 data bits without parity, whatever the
// program asked for; the stop bits and the rest are as set.
LineSettings SettingsFromTermios(const TermiosImage& image);

// Flushes the input queue of a terminal descriptor.
bool FlushInput(int fd);

}  // namespace platform::driver
