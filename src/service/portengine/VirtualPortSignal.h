// The signals of one virtual port: the work items of its queues and the kinds of its driver I/O.
#pragma once

#include <cstdint>

#include "src/service/portengine/TaskSignal.h"

enum VIRTUAL_PORT_SIGNAL : std::int32_t {
    ePortSignal_Default = -1,
    ePortSignal_TelnetData = 0,
    ePortSignal_ZELPacket = 1,
    ePortSignal_ZELData = 2,
    ePortSignal_Available = 3,
    ePortSignal_Unavailable = 4,
    ePortSignal_StartPlug = 5,
    ePortSignal_CompletePlug = 6,
    ePortSignal_Unplug = 7,
    ePortSignal_ConfirmOpen = 8,
    ePortSignal_ConfirmClose = 9,
    ePortSignal_Connecting = 10,
    ePortSignal_Disconnecting = 11,
    ePortSignal_ForceDisconnect = 12,
    // The port's ring is complete: an open that waited for it is answered now.
    ePortSignal_RingClosed = 13,
    ePortIO_DataReceived = 100,
    ePortIO_DataSent = 101,
};

// The name text of a value; "Port_UnknownSignal" for any other.
const char* VirtualPortSignalName(VIRTUAL_PORT_SIGNAL value);

namespace Signal {

template <>
struct SignalTraits<VIRTUAL_PORT_SIGNAL> {
    static constexpr const char* kTypeName = "VIRTUAL_PORT_SIGNAL";
    static const char* Name(VIRTUAL_PORT_SIGNAL value) { return VirtualPortSignalName(value); }
};

}  // namespace Signal

using VirtualPortSignal = Signal::TaskSignal<VIRTUAL_PORT_SIGNAL>;
