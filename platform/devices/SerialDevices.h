// The serial ports of this machine as the device layer sees them: the serial terminals the kernel
// lists in sysfs, and the virtual ports of our own driver layer (the COM links in the port-link
// folder that lead to pseudo-terminals). Nothing is opened: a serial terminal that is opened
// changes its lines, so every fact comes from sysfs attributes, links and stat.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::devices {

class ComNumberTable;

// Where the device layer looks. Tests point every root into a fake tree.
struct DeviceRoots {
    std::string sysfs = "/sys";
    std::string dev = "/dev";
    std::string portLinks;  // empty: the port-link folder (Folder::PortLinks)
};

// The hardware ID under which the ports of our own driver layer are listed.
inline constexpr const char* kOwnPortHardwareId = "QUILLOMARK\\ZELK";

struct SerialDevice {
    std::string kernelName;                  // "ttyUSB0"; for our own ports their COM name
    std::string devicePath;                  // "/dev/ttyUSB0"; for our own ports the terminal
    std::string instanceId;                  // stable across reconnections and restarts
    std::vector<std::string> hardwareIds;    // the most specific first
    std::vector<std::string> compatibleIds;  // the interface's class, where it has one
    std::string sysfsDevice;                 // the device folder that carries the terminal
    std::string description;                 // "FT232R USB UART", "Communications Port" ...
    std::string service;                     // the kernel driver bound to it, "ftdi_sio"
    bool removable = false;                  // on a bus that can lose it (USB)
    bool uniqueId = false;                   // its instance ID holds a serial number
    bool own = false;                        // a virtual port of our own driver layer
    std::string portName;                    // "COM3"; empty when no number could be given
};

// Lists the serial ports: /sys/class/tty entries with a device link (serial-core ports only
// when their UART type is not 0, "unknown"), then our own ports. ttyS<n> is COM<n+1>; every
// other serial terminal gets the number the table keeps for it. The order is that of the names.
std::vector<SerialDevice> ListSerialDevices(const DeviceRoots& roots, ComNumberTable& numbers);

// "COM<n>" -> n; 0 for any other text.
std::uint32_t ComNumberOf(const std::string& portName);

}  // namespace platform::devices

namespace platform::devices {

// Restarts the device's kernel driver: unbinds the driver from the device that carries the
// terminal and binds it again, through sysfs (root only). The terminal goes away and comes back;
// programs that had it open lose it. ERROR_SUCCESS or a Windows error number; ERROR_NOT_SUPPORTED
// for a device without a bound driver (our own ports among them).
std::uint32_t RebindDriver(const SerialDevice& device);

}  // namespace platform::devices
