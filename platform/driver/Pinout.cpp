/*
 * Turns a pair end's RTS and DTR into modem input bits, sending each output either to the peer or
 * back to its own end, never to both.
 */
#include "platform/driver/Pinout.h"

namespace platform::driver {

namespace {

bool RtsCrosses(std::uint32_t pinout) {
    return pinout == PinoutFull || pinout == PinoutPartialRts;
}
bool DtrCrosses(std::uint32_t pinout) {
    return pinout == PinoutFull || pinout == PinoutPartialDtr;
}

std::uint8_t DtrLines(const Wiring& wiring) {
    std::uint8_t lines = kModemDsr;
    if (wiring.dtrToDcd) {
        lines |= kModemDcd;
    }
    if (wiring.dtrToRi) {
        lines |= kModemRing;
    }
    return lines;
}

}  // namespace

bool IsValidPinout(std::uint32_t pinout) {
    return pinout <= PinoutLoopback;
}

// With partial RTS, default options and both outputs on, the peer gets 0x10 (CTS) and OwnInputs
// gives 0xA0 (DSR and DCD).
std::uint8_t Wiring::PeerInputs(bool dtr, bool rts) const {
    std::uint8_t lines = 0;
    if (rts && RtsCrosses(pinout)) {
        lines |= kModemCts;
    }
    if (dtr && DtrCrosses(pinout)) {
        lines |= DtrLines(*this);
    }
    return lines;
}

std::uint8_t Wiring::OwnInputs(bool dtr, bool rts) const {
    std::uint8_t lines = 0;
    if (rts && !RtsCrosses(pinout)) {
        lines |= kModemCts;
    }
    if (dtr && !DtrCrosses(pinout)) {
        lines |= DtrLines(*this);
    }
    return lines;
}

}  // namespace platform::driver
