// The signals of the port engine's bus I/O. The engine raises one value only,
// ePortManagerIO_PortPlugResult, the carrier of a plug request; the others are named for logs.
#pragma once

#include <cstdint>

#include "src/service/portengine/TaskSignal.h"

enum VIRTUAL_PORT_MANAGER_SIGNAL : std::int32_t {
    ePortManagerSignal_DefaultValue = -1,
    ePortManagerSignal_SessionOpened = 0,
    ePortManagerSignal_SessionClosed = 1,
    ePortManagerSignal_SessionConnected = 2,
    ePortManagerSignal_SessionDisconnected = 3,
    ePortManagerSignal_AddPort = 4,
    ePortManagerSignal_RemovePort = 5,
    ePortManagerSignal_InitPlugPort = 6,
    ePortManagerSignal_PlugPort = 7,
    ePortManagerSignal_InitUnplugPort = 8,
    ePortManagerSignal_UnplugPort = 9,
    ePortManagerSignal_PortOpen = 10,
    ePortManagerSignal_PortClose = 11,
    ePortManagerSignal_TelnetData = 12,
    ePortManagerSignal_AllPortsListed = 13,
    ePortManagerSignal_UnplugPortByIdx = 14,
    ePortManagerSignal_DeletePort = 15,
    ePortManagerSignal_PortSettingsNameUpdated = 16,
    ePortManagerSignal_EndOfDeviceListNotificaction = 17,
    ePortManagerIO_PortPlugResult = 100,
    ePortManagerIO_PortPerfPlugResult = 101,
};

// The name text of a value; "Unknown signal" for any other.
const char* VirtualPortManagerSignalName(VIRTUAL_PORT_MANAGER_SIGNAL value);

namespace Signal {

template <>
struct SignalTraits<VIRTUAL_PORT_MANAGER_SIGNAL> {
    static constexpr const char* kTypeName = "VIRTUAL_PORT_MANAGER_SIGNAL";
    static const char* Name(VIRTUAL_PORT_MANAGER_SIGNAL value) {
        return VirtualPortManagerSignalName(value);
    }
};

}  // namespace Signal

using VirtualPortManagerSignal = Signal::TaskSignal<VIRTUAL_PORT_MANAGER_SIGNAL>;
