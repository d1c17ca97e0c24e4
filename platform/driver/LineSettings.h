// The line settings of a port as its program sets them: speed, framing, flow control and special
// characters. A pseudo-terminal reports what its program put into termios; the application face
// sets them directly (and so can set framings a pseudo-terminal cannot carry).
#pragma once

#include <cstdint>

namespace platform::driver {

enum class Parity : std::uint8_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };
enum class StopBits : std::uint8_t { One = 0, OneAndHalf = 1, Two = 2 };

struct LineSettings {
    std::uint32_t baudRate = 9600;
    std::uint8_t dataBits = 8;  // 5 .. 8
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;

    bool rtsCts = false;      // output waits for CTS, RTS signals room for input
    bool dtrDsr = false;      // output waits for DSR, DTR signals room for input
    bool xonXoffOut = false;  // output stops on XOFF and resumes on XON
    bool xonXoffIn = false;   // XOFF and XON are sent as the input fills and drains

    std::uint8_t eofChar = 0;
    std::uint8_t errorChar = 0;
    std::uint8_t breakChar = 0;
    std::uint8_t eventChar = 0;
    std::uint8_t xonChar = 0x11;
    std::uint8_t xoffChar = 0x13;

    bool SameFraming(const LineSettings& other) const {
        return dataBits == other.dataBits && parity == other.parity && stopBits == other.stopBits;
    }
    bool SameFlow(const LineSettings& other) const {
        return rtsCts == other.rtsCts && dtrDsr == other.dtrDsr && xonXoffOut == other.xonXoffOut &&
               xonXoffIn == other.xonXoffIn;
    }
    bool SameChars(const LineSettings& other) const {
        return eofChar == other.eofChar && errorChar == other.errorChar &&
               breakChar == other.breakChar && eventChar == other.eventChar &&
               xonChar == other.xonChar && xoffChar == other.xoffChar;
    }
    bool operator==(const LineSettings&) const = default;

    // The bits one character takes on the line: start bit, data bits, parity bit, stop bits.
    double BitsPerCharacter() const {
        const double stop = stopBits == StopBits::One          ? 1.0
                            : stopBits == StopBits::OneAndHalf ? 1.5
                                                               : 2.0;
        return 1.0 + dataBits + (parity == Parity::None ? 0.0 : 1.0) + stop;
    }
};

}  // namespace platform::driver
