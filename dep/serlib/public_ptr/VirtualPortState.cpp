/*
 * Keeps the bookkeeping of a port's state mask as functions of their arguments, with constant
 * tables as the only shared data. A caller first asks CheckStateChange whether one bit may change
 * and gets back the bits that stand in the way, then has ApplyStateChange compute the new mask.
 * The second step repeats none of the first one's tests, so the order matters. DerivePortStatus
 * turns the resulting mask into the status pair, and the text functions spell masks and statuses
 * for logs.
 */
#include "dep/serlib/public_ptr/VirtualPortState.h"

#include <array>

namespace {

// The names are string literals, so the pointers StateMaskName hands out stay valid for the whole
// run.
struct BitName {
    std::uint32_t bit;
    const char* shortName;
    const char* fullName;
};

// The row order is the line order of StateText and StateTable. The array size must follow the
// number of rows: too small does not compile, too large leaves rows with bit 0 and null names.
constexpr std::array<BitName, 17> kBits = {{
    {eVirtualPortStateMask_Available, "Available", "eVirtualPortStateMask_Available"},
    {eVirtualPortStateMask_Connected, "Connected", "eVirtualPortStateMask_Connected"},
    {eVirtualPortStateMask_Connecting, "Connecting", "eVirtualPortStateMask_Connecting"},
    {eVirtualPortStateMask_Disconnecting, "Disconnecting", "eVirtualPortStateMask_Disconnecting"},
    {eVirtualPortStateMask_ConnectError, "ConnectError", "eVirtualPortStateMask_ConnectError"},
    {eVirtualPortStateMask_VirtCreated, "VirtCreated", "eVirtualPortStateMask_VirtCreated"},
    {eVirtualPortStateMask_VirtCreating, "VirtCreating", "eVirtualPortStateMask_VirtCreating"},
    {eVirtualPortStateMask_VirtDeleting, "VirtDeleting", "eVirtualPortStateMask_VirtDeleting"},
    {eVirtualPortStateMask_VirtCreateError, "VirtCreateError",
     "eVirtualPortStateMask_VirtCreateError"},
    {eVirtualPortStateMask_VirtOpened, "VirtOpened", "eVirtualPortStateMask_VirtOpened"},
    {eVirtualPortStateMask_VirtOpening, "VirtOpening", "eVirtualPortStateMask_VirtOpening"},
    {eVirtualPortStateMask_VirtClosing, "VirtClosing", "eVirtualPortStateMask_VirtClosing"},
    {eVirtualPortStateMask_VirtOpenError, "VirtOpenError", "eVirtualPortStateMask_VirtOpenError"},
    {eVirtualPortStateMask_PhysOpened, "PhysOpened", "eVirtualPortStateMask_PhysOpened"},
    {eVirtualPortStateMask_PhysOpening, "PhysOpening", "eVirtualPortStateMask_PhysOpening"},
    {eVirtualPortStateMask_PhysClosing, "PhysClosing", "eVirtualPortStateMask_PhysClosing"},
    {eVirtualPortStateMask_PhysOpenError, "PhysOpenError", "eVirtualPortStateMask_PhysOpenError"},
}};

// Short names for the bits that the rules and effects below use. The four Phys bits have none:
// they occur only in the name table, so CheckStateChange answers 0 for them and ApplyStateChange
// leaves the mask unchanged.
constexpr std::uint32_t kAvailable = eVirtualPortStateMask_Available;
constexpr std::uint32_t kConnected = eVirtualPortStateMask_Connected;
constexpr std::uint32_t kConnecting = eVirtualPortStateMask_Connecting;
constexpr std::uint32_t kDisconnecting = eVirtualPortStateMask_Disconnecting;
constexpr std::uint32_t kConnectError = eVirtualPortStateMask_ConnectError;
constexpr std::uint32_t kCreated = eVirtualPortStateMask_VirtCreated;
constexpr std::uint32_t kCreating = eVirtualPortStateMask_VirtCreating;
constexpr std::uint32_t kDeleting = eVirtualPortStateMask_VirtDeleting;
constexpr std::uint32_t kCreateError = eVirtualPortStateMask_VirtCreateError;
constexpr std::uint32_t kOpened = eVirtualPortStateMask_VirtOpened;
constexpr std::uint32_t kOpening = eVirtualPortStateMask_VirtOpening;
constexpr std::uint32_t kClosing = eVirtualPortStateMask_VirtClosing;
constexpr std::uint32_t kOpenError = eVirtualPortStateMask_VirtOpenError;

// The short name padded with blanks to 16 characters (Available to 15).
std::string PaddedName(const BitName& name) {
    std::string text = name.shortName;
    // Available gets one blank less because StateText puts one more tab before it. "Connected" has
    // 9 letters and gets 7 blanks; the longest name, "VirtCreateError", has 15 and still gets one.
    const std::size_t width = name.bit == kAvailable ? 15 : 16;
    if (text.size() < width) {
        text.append(width - text.size(), ' ');
    }
    return text;
}

// Collects the forbidding bits of one rule.
class Refusal {
public:
    // Works on a copy of the mask. The chained calls add up every broken condition instead of
    // stopping at the first, so a caller can report them all at once.
    explicit Refusal(std::uint32_t mask) : mask_(mask) {}
    // A bit in the result does not say whether it was missing or extra; comparing it with the mask
    // tells which. With `when` false the condition is skipped.
    Refusal& Missing(std::uint32_t bit, bool when = true) {
        if (when && (mask_ & bit) == 0) {
            bits_ |= bit;
        }
        return *this;
    }
    Refusal& Extra(std::uint32_t bit, bool when = true) {
        if (when && (mask_ & bit) != 0) {
            bits_ |= bit;
        }
        return *this;
    }
    // All of `bits` when none of them is set.
    Refusal& NoneOf(std::uint32_t bits) {
        // One of the bits is enough to pass. If all are absent, all are reported, since any of
        // them would have satisfied the rule.
        if ((mask_ & bits) == 0) {
            bits_ |= bits;
        }
        return *this;
    }
    std::uint32_t Bits() const { return bits_; }

private:
    std::uint32_t mask_;
    std::uint32_t bits_ = 0;
};

// For a connectionless port the conditions marked `strict` fall away, because it need not pass
// through the connect steps. Bits without a case, such as Closing, may be set at any time.
std::uint32_t CheckSet(std::uint32_t mask, std::uint32_t bit, bool connectionless) {
    const bool strict = !connectionless;
    Refusal r(mask);
    switch (bit) {
        case kConnected:
            // Strict example: mask 0x5 (Available, Connecting) gives 0, while mask 0x1 gives 0x4
            // because no connect was under way.
            return r.Missing(kAvailable, strict)
                .Missing(kConnecting, strict)
                .Extra(kDisconnecting, strict)
                .Bits();
        case kConnecting:
            // Refuses a second start while one is running, for connectionless ports too.
            return r.Extra(kConnecting)
                .Missing(kAvailable)
                .Extra(kDisconnecting, strict)
                .Extra(kConnected, strict)
                .Bits();
        case kDisconnecting:
            // A pending open blocks the disconnect for both kinds of port; a port already opened
            // does not block it.
            return r.Missing(kAvailable)
                .Extra(kOpening)
                .Extra(kConnecting, strict)
                .Missing(kConnected, strict)
                .Bits();
        case kConnectError:
            return strict ? r.NoneOf(kConnecting | kDisconnecting).Bits() : 0;
        case kCreated:
            // Setting Created clears Creating through its effect, so a repeated set is refused
            // with 0x40.
            return r.Missing(kCreating).Extra(kDeleting).Bits();
        case kCreating:
            return r.Extra(kDeleting).Extra(kCreated).Bits();
        case kDeleting:
            // Something must exist, be in creation or have failed creation before it can be
            // deleted. Mask 0x1 gives 0x160, the three alternatives; mask 0xA1 passes this test
            // but gives 0x80, as a deletion is already running.
            if ((mask & (kCreating | kCreated | kCreateError)) == 0) {
                return kCreating | kCreated | kCreateError;
            }
            return r.Extra(kDeleting).Bits();
        case kCreateError:
            return r.NoneOf(kCreating | kDeleting).Bits();
        case kOpened:
            return r.Missing(kOpening).Extra(kClosing).Bits();
        case kOpening:
            // The strictest rule: an open needs a plugged port that is neither going away nor
            // already in use. Mask 0x21 (Available, Created) gives 0x2 for a strict port and 0 for
            // a connectionless one.
            return r.Missing(kAvailable)
                .Missing(kCreated)
                .Extra(kDeleting)
                .Extra(kDisconnecting)
                .Extra(kOpened)
                .Extra(kOpening)
                .Missing(kConnected, strict)
                .Bits();
        case kOpenError:
            // One error bit serves both a failed open and a failed close, so either step may
            // precede it. PluggedStatus tells the two apart by whether Opened is still set.
            return r.NoneOf(kOpening | kClosing).Bits();
        default:
            return 0;
    }
}

std::uint32_t CheckClear(std::uint32_t mask, std::uint32_t bit, const StateRuleContext& context) {
    Refusal r(mask);
    switch (bit) {
        case kConnected:
            // The conditions hold only once the driver index is known; before that, Connected may
            // be cleared at any time.
            if (!context.driverIndexKnown || context.connectionless) {
                return 0;
            }
            // The connection must go through Disconnecting: mask 0x23 gives 0x8, mask 0x2B gives
            // 0.
            return r.Missing(kAvailable).Missing(kDisconnecting).Extra(kConnecting).Bits();
        case kOpened:
            // Likewise Opened ends only by way of Closing.
            return r.Missing(kClosing).Extra(kOpening).Bits();
        default:
            return 0;
    }
}

// Effects only clear other bits, they never set one, and no row lists its own bit.
struct Effect {
    std::uint32_t bit;
    std::uint32_t whenSet;
    std::uint32_t whenCleared;
};

// Mostly these keep the steps of one phase exclusive. Only Available and Created have different
// columns: losing Available drops the connection bits but keeps the Virt bits, and losing Created
// also ends opening, opened and closing.
constexpr std::array<Effect, 13> kEffects = {{
    {kAvailable, 0, kConnected | kConnecting | kDisconnecting | kConnectError},
    {kConnected, kConnecting | kDisconnecting | kConnectError,
     kConnecting | kDisconnecting | kConnectError},
    {kConnecting, kDisconnecting | kConnectError | kCreateError,
     kDisconnecting | kConnectError | kCreateError},
    {kDisconnecting, kConnecting | kConnectError, kConnecting | kConnectError},
    {kConnectError, kConnecting | kDisconnecting | kCreating,
     kConnecting | kDisconnecting | kCreating},
    {kCreated, kCreating | kDeleting | kCreateError,
     kCreating | kDeleting | kCreateError | kOpening | kOpened | kClosing},
    {kCreating, kDeleting | kCreateError, kDeleting | kCreateError},
    {kDeleting, kCreating | kCreateError, kCreating | kCreateError},
    {kCreateError, kCreating | kDeleting, kCreating | kDeleting},
    {kOpened, kOpening | kClosing | kOpenError, kOpening | kClosing | kOpenError},
    {kOpening, kClosing | kOpenError, kClosing | kOpenError},
    {kClosing, kOpening | kOpenError, kOpening | kOpenError},
    {kOpenError, kOpening | kClosing, kOpening | kClosing},
}};

bool IsSingleBit(std::uint32_t value) {
    // Subtracting 1 and masking removes the lowest set bit: 4 & 3 is 0, but 6 & 5 leaves 4. Zero
    // would pass that test, hence the separate check.
    return value != 0 && (value & (value - 1)) == 0;
}

// The status of a plugged port, from what an application does with it: closing, opened,
// opening, or just connected; a failed open shows in the error status.
PortStatusPair PluggedStatus(std::uint32_t mask) {
    PortStatusPair pair;
    const auto has = [mask](std::uint32_t bit) { return (mask & bit) != 0; };
    // Opened stays set while the port closes, so this test must come before the plain Opened one.
    // Closing without Opened has no influence here.
    if (has(kOpened) && has(kClosing)) {
        pair.status = eQmWrtRdpVStatusPortClosing;
    } else if (has(kOpened)) {
        pair.status = eQmWrtRdpVStatusPortOpened;
        // A failed close ends here: setting OpenError on 0xA23 clears Closing and gives 0x1223,
        // which reads as opened with PortCloseFailed. A failed open turns 0x423 into 0x1023 and
        // reads as connected with PortOpenFailed.
        if (has(kOpenError)) {
            pair.errorStatus = eQmWrtRdpVStatusPortCloseFailed;
        }
    } else if (has(kOpening)) {
        pair.status = eQmWrtRdpVStatusPortOpening;
    } else {
        pair.status = eQmWrtRdpVStatusConnected;
        if (has(kOpenError)) {
            pair.errorStatus = eQmWrtRdpVStatusPortOpenFailed;
        }
    }
    return pair;
}

}  // namespace

const char* StateMaskName(std::uint32_t mask) {
    // Needs its own test because the table has no row for 0. Combined masks match no row either
    // and get the fallback text.
    if (mask == eVirtualPortStateMask_Empty) {
        return "eVirtualPortStateMask_Empty";
    }
    for (const BitName& name : kBits) {
        if (name.bit == mask) {
            return name.fullName;
        }
    }
    return "Unknown port state";
}

const char* PortStatusName(std::uint32_t status) {
    // The numbers repeat the values of QmWrtRdpVStatus, so a status added or renumbered there
    // needs the same change here.
    switch (status) {
        case 1:
            return "eQmWrtRdpVStatusUnknown";
        case 2:
            return "eQmWrtRdpVStatusDisconnected";
        case 3:
            return "eQmWrtRdpVStatusConnected";
        case 4:
            return "eQmWrtRdpVStatusFailed";
        case 5:
            return "eQmWrtRdpVStatusDeviceDeleted";
        case 6:
            return "eQmWrtRdpVStatusDeviceBusy";
        case 7:
            return "eQmWrtRdpVStatusDeviceBusyAndWaitConnection";
        case 8:
            return "eQmWrtRdpVStatusDeviceWait";
        case 9:
            return "eQmWrtRdpVStatusServerDetected";
        case 10:
            return "eQmWrtRdpVStatusServerUnavailable";
        case 11:
            return "eQmWrtRdpVStatusPortAvailable";
        case 12:
            return "eQmWrtRdpVStatusPortUnavailable";
        case 13:
            return "eQmWrtRdpVStatusPortOpening";
        case 14:
            return "eQmWrtRdpVStatusPortOpened";
        case 15:
            return "eQmWrtRdpVStatusPortOpenFailed";
        case 16:
            return "eQmWrtRdpVStatusPortClosing";
        case 17:
            return "eQmWrtRdpVStatusPortClosed";
        case 18:
            return "eQmWrtRdpVStatusPortCloseFailed";
        case 19:
            return "eQmWrtRdpVStatusConnecting";
        case 20:
            return "eQmWrtRdpVStatusConnectFailed";
        case 60:
            return "eQmWrtRdpVStatusPortOpeningByAnotherSession";
        case 61:
            return "eQmWrtRdpVStatusPortOpenedByAnotherSession";
        case 62:
            return "eQmWrtRdpVStatusConnectingByAnotherSession";
        case 63:
            return "eQmWrtRdpVStatusConnectedByAnotherSession";
        case 64:
            return "eQmWrtRdpVStatusDisconnectedByAnotherSession";
        case 100:
            return "eQmWrtRdpVStatusChanged";
        default:
            return "Unknown";
    }
}

std::string StateText(std::uint32_t mask) {
    std::string text;
    for (const BitName& name : kBits) {
        if ((mask & name.bit) == 0) {
            continue;
        }
        // Each entry starts with its own line break, so the text can be appended straight to a log
        // line. Bits without a table row are left out silently.
        text += name.bit == kAvailable ? "\n\t\t\t" : "\n\t\t";
        text += PaddedName(name);
        text += "\t(";
        text += name.fullName;
        text += ")";
    }
    return text;
}

std::string StateTable(std::uint32_t mask, std::uint32_t selection) {
    std::string text;
    for (const BitName& name : kBits) {
        if ((selection & name.bit) == 0) {
            continue;
        }
        text += "\n\t\t\t";
        text += PaddedName(name);
        text += "\t";
        // The blank after TRUE makes both words five characters wide and keeps the columns in
        // line.
        text += (mask & name.bit) != 0 ? "TRUE " : "FALSE";
        text += "\t\t(";
        text += name.fullName;
        text += ")";
    }
    return text;
}

std::uint32_t CheckStateChange(std::uint32_t mask, std::uint32_t bit, bool set,
                               const StateRuleContext& context) {
    // Here 0 means only that no rule objects. Zero, combined bits and Available are not subject to
    // rules.
    if (!IsSingleBit(bit) || bit == kAvailable) {
        return 0;
    }
    return set ? CheckSet(mask, bit, context.connectionless) : CheckClear(mask, bit, context);
}

std::uint32_t ApplyStateChange(std::uint32_t mask, std::uint32_t bit, bool set) {
    for (const Effect& effect : kEffects) {
        if (effect.bit != bit) {
            continue;
        }
        mask = set ? (mask | bit) : (mask & ~bit);
        // Example: clearing Created in 0x1223 also removes Opened and gives 0x1003; OpenError
        // survives because that column does not list it.
        return mask & ~(set ? effect.whenSet : effect.whenCleared);
    }
    return mask;
}

PortStatusPair DerivePortStatus(std::uint32_t mask, bool connectionless) {
    PortStatusPair pair;
    const auto has = [mask](std::uint32_t bit) { return (mask & bit) != 0; };
    // Without Available the other bits do not count, and the error status stays Unknown, which
    // stands for no error.
    if (!has(kAvailable)) {
        pair.status = eQmWrtRdpVStatusPortUnavailable;
        return pair;
    }
    // Tested before the connecting states, so a plugged port with its connection shows what the
    // application does with it even if Connecting is set as well.
    if ((has(kConnected) || connectionless) && has(kCreated)) {
        return PluggedStatus(mask);
    }
    if (has(kConnecting) || has(kCreating)) {
        pair.status = eQmWrtRdpVStatusConnecting;
    } else if (has(kConnected) && !has(kCreated) && !has(kCreateError)) {
        // Connected but not yet plugged still counts as connecting: mask 0x3 lands here. With a
        // create error, 0x103, it falls through to available with ConnectFailed.
        pair.status = eQmWrtRdpVStatusConnecting;
    } else if (!has(kCreated)) {
        pair.status = eQmWrtRdpVStatusPortAvailable;
        if (has(kConnectError) || has(kCreateError)) {
            pair.errorStatus = eQmWrtRdpVStatusConnectFailed;
        }
    } else {
        // Only a strict port gets here, for example with mask 0x21, which yields the connected
        // status.
        return PluggedStatus(mask);  // plugged, while the connection is not (yet) there
    }
    return pair;
}
