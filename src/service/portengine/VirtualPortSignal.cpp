/*
 * Turns a port signal value into its name for logs, by table for -1 to 13 and by comparison for
 * the two I/O kinds at 100 and 101.
 */
#include "src/service/portengine/VirtualPortSignal.h"

namespace {

// Values -1 to 13, in order.
constexpr const char* kNames[] = {
    "ePortSignal_Default",       "ePortSignal_TelnetData",      "ePortSignal_ZELPacket",
    "ePortSignal_ZELData",       "ePortSignal_Available",       "ePortSignal_Unavailable",
    "ePortSignal_StartPlug",     "ePortSignal_CompletePlug",    "ePortSignal_Unplug",
    "ePortSignal_ConfirmOpen",   "ePortSignal_ConfirmClose",    "ePortSignal_Connecting",
    "ePortSignal_Disconnecting", "ePortSignal_ForceDisconnect", "ePortSignal_RingClosed",
};

}  // namespace

const char* VirtualPortSignalName(VIRTUAL_PORT_SIGNAL value) {
    // Shifted by one because the table begins with value -1: 13 reads entry 14, the last, while
    // 100 becomes 101, fails the range test and goes on to the comparisons.
    const std::int32_t index = static_cast<std::int32_t>(value) + 1;
    if (index >= 0 && index < static_cast<std::int32_t>(sizeof(kNames) / sizeof(kNames[0]))) {
        return kNames[index];
    }
    if (value == ePortIO_DataReceived) {
        return "ePortIO_DataReceived";
    }
    if (value == ePortIO_DataSent) {
        return "ePortIO_DataSent";
    }
    return "Port_UnknownSignal";
}
