/*
 * Turns a signal value into its name for logs, by table for the consecutive low values and by
 * comparison for the two values far above them. The text is a string literal, so callers never
 * free it and may keep the pointer.
 */
#include "src/service/portengine/VirtualPortManagerSignal.h"

namespace {

// Values -1 to 17, in order.
constexpr const char* kNames[] = {
    "ePortManagerSignal_DefaultValue",
    "ePortManagerSignal_SessionOpened",
    "ePortManagerSignal_SessionClosed",
    "ePortManagerSignal_SessionConnected",
    "ePortManagerSignal_SessionDisconnected",
    "ePortManagerSignal_AddPort",
    "ePortManagerSignal_RemovePort",
    "ePortManagerSignal_InitPlugPort",
    "ePortManagerSignal_PlugPort",
    "ePortManagerSignal_InitUnplugPort",
    "ePortManagerSignal_UnplugPort",
    "ePortManagerSignal_PortOpen",
    "ePortManagerSignal_PortClose",
    "ePortManagerSignal_TelnetData",
    "ePortManagerSignal_AllPortsListed",
    "ePortManagerSignal_UnplugPortByIdx",
    "ePortManagerSignal_DeletePort",
    "ePortManagerSignal_PortSettingsNameUpdated",
    "ePortManagerSignal_EndOfDeviceListNotificaction",
};

}  // namespace

const char* VirtualPortManagerSignalName(VIRTUAL_PORT_MANAGER_SIGNAL value) {
    // The table starts at value -1, so the index is the value plus one: -1 gives 0, 17 gives 18,
    // the last entry. A new signal must be added to the enum and the table at the same place.
    const std::int32_t index = static_cast<std::int32_t>(value) + 1;
    if (index >= 0 && index < static_cast<std::int32_t>(sizeof(kNames) / sizeof(kNames[0]))) {
        return kNames[index];
    }
    if (value == ePortManagerIO_PortPlugResult) {
        return "ePortManagerIO_PortPlugResult";
    }
    if (value == ePortManagerIO_PortPerfPlugResult) {
        return "ePortManagerIO_PortPerfPlugResult";
    }
    return "Unknown signal";
}
