// How one end's output lines become input lines, after the usual null-modem cables.
//
// Each end has two outputs, RTS and DTR, and four inputs, CTS, DSR, RI and DCD. "peer" is the
// other end of the pair, "own" this end itself.
//
//   pinout           RTS drives      DTR drives
//   0 full           peer CTS        peer DSR (+ peer DCD, + peer RI)
//   1 partial RTS    peer CTS        own DSR  (+ own DCD,  + own RI)
//   2 partial DTR    own CTS         peer DSR (+ peer DCD, + peer RI)
//   3 loopback       own CTS         own DSR  (+ own DCD,  + own RI)
//
// The two options add to what DTR drives, wherever it goes: DTR to DCD adds DCD, DTR to RI adds
// RI. "Partial X" names the handshake that still crosses the cable: the other pair is looped back
// at each end. The input bits are those of a 16550 modem status register.
#pragma once

#include <cstdint>

namespace platform::driver {

inline constexpr std::uint8_t kModemCts = 0x10;
inline constexpr std::uint8_t kModemDsr = 0x20;
inline constexpr std::uint8_t kModemRing = 0x40;
inline constexpr std::uint8_t kModemDcd = 0x80;

enum Pinout : std::uint32_t {
    PinoutFull = 0,
    PinoutPartialRts = 1,
    PinoutPartialDtr = 2,
    PinoutLoopback = 3,
};

struct Wiring {
    std::uint32_t pinout = PinoutFull;
    bool dtrToDcd = true;
    bool dtrToRi = false;

    // The input lines this end's outputs raise at the peer.
    std::uint8_t PeerInputs(bool dtr, bool rts) const;
    // The input lines this end's outputs raise at this end.
    std::uint8_t OwnInputs(bool dtr, bool rts) const;
    // The inputs of this end that its own outputs drive; the peer cannot reach them.
    std::uint8_t OwnMask() const { return OwnInputs(true, true); }
};

bool IsValidPinout(std::uint32_t pinout);

}  // namespace platform::driver
