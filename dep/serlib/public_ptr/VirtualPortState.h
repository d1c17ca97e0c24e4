// The state mask of a virtual port, the rules that say which single-bit changes the current mask
// allows, the bits an allowed change clears as well, the port status derived from a mask, and the
// texts by which log lines spell masks and statuses.
#pragma once

#include <cstdint>
#include <string>

enum eVirtualPortStateMask : std::uint32_t {
    eVirtualPortStateMask_Empty = 0,
    eVirtualPortStateMask_Available = 0x1,
    eVirtualPortStateMask_Connected = 0x2,
    eVirtualPortStateMask_Connecting = 0x4,
    eVirtualPortStateMask_Disconnecting = 0x8,
    eVirtualPortStateMask_ConnectError = 0x10,
    eVirtualPortStateMask_VirtCreated = 0x20,
    eVirtualPortStateMask_VirtCreating = 0x40,
    eVirtualPortStateMask_VirtDeleting = 0x80,
    eVirtualPortStateMask_VirtCreateError = 0x100,
    eVirtualPortStateMask_VirtOpened = 0x200,
    eVirtualPortStateMask_VirtOpening = 0x400,
    eVirtualPortStateMask_VirtClosing = 0x800,
    eVirtualPortStateMask_VirtOpenError = 0x1000,
    eVirtualPortStateMask_PhysOpened = 0x2000,
    eVirtualPortStateMask_PhysOpening = 0x4000,
    eVirtualPortStateMask_PhysClosing = 0x8000,
    eVirtualPortStateMask_PhysOpenError = 0x10000,
};

enum QmWrtRdpVStatus : std::uint32_t {
    eQmWrtRdpVStatusUnknown = 1,
    eQmWrtRdpVStatusDisconnected = 2,
    eQmWrtRdpVStatusConnected = 3,
    eQmWrtRdpVStatusFailed = 4,
    eQmWrtRdpVStatusDeviceDeleted = 5,
    eQmWrtRdpVStatusDeviceBusy = 6,
    eQmWrtRdpVStatusDeviceBusyAndWaitConnection = 7,
    eQmWrtRdpVStatusDeviceWait = 8,
    eQmWrtRdpVStatusServerDetected = 9,
    eQmWrtRdpVStatusServerUnavailable = 10,
    eQmWrtRdpVStatusPortAvailable = 11,
    eQmWrtRdpVStatusPortUnavailable = 12,
    eQmWrtRdpVStatusPortOpening = 13,
    eQmWrtRdpVStatusPortOpened = 14,
    eQmWrtRdpVStatusPortOpenFailed = 15,
    eQmWrtRdpVStatusPortClosing = 16,
    eQmWrtRdpVStatusPortClosed = 17,
    eQmWrtRdpVStatusPortCloseFailed = 18,
    eQmWrtRdpVStatusConnecting = 19,
    eQmWrtRdpVStatusConnectFailed = 20,
    eQmWrtRdpVStatusPortOpeningByAnotherSession = 60,
    eQmWrtRdpVStatusPortOpenedByAnotherSession = 61,
    eQmWrtRdpVStatusConnectingByAnotherSession = 62,
    eQmWrtRdpVStatusConnectedByAnotherSession = 63,
    eQmWrtRdpVStatusDisconnectedByAnotherSession = 64,
    eQmWrtRdpVStatusChanged = 100,
};

// The full name of a single bit ("eVirtualPortStateMask_Connected"), "Unknown port state" for
// any other value.
const char* StateMaskName(std::uint32_t mask);
// The name of a status value, "Unknown" for any other.
const char* PortStatusName(std::uint32_t status);

// One line per set bit, in bit order: a newline, tabs, the padded short name, a tab and the full
// name in parentheses. Empty for 0.
std::string StateText(std::uint32_t mask);
// One line per bit of the selection: whether the mask has it ("TRUE " or "FALSE").
std::string StateTable(std::uint32_t mask, std::uint32_t selection);

// What a port's own properties add to the rules.
struct StateRuleContext {
    bool connectionless = false;    // the port connects itself (CanConnect)
    bool driverIndexKnown = false;  // the port's driver index is not 0xFFFFFFFF
};

// The bits that forbid setting or clearing `bit` in `mask` (missing bits that must be there and
// extra bits that must not); 0 when the change is allowed.
std::uint32_t CheckStateChange(std::uint32_t mask, std::uint32_t bit, bool set,
                               const StateRuleContext& context);
// The mask after the change: the bit set or cleared, then the bits its effect clears. A value that
// is not one of the port's bits leaves the mask as it is.
std::uint32_t ApplyStateChange(std::uint32_t mask, std::uint32_t bit, bool set);

struct PortStatusPair {
    std::uint32_t status = eQmWrtRdpVStatusUnknown;
    std::uint32_t errorStatus = eQmWrtRdpVStatusUnknown;
    bool operator==(const PortStatusPair&) const = default;
};
// The status and error status that the outside sees for a mask.
PortStatusPair DerivePortStatus(std::uint32_t mask, bool connectionless);
