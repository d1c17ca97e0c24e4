// The service's device enumerator: lists the devices of a device setup class with one value of
// each (for the Ports class the COM name, "PortName"), and tells the devices of our own
// virtual-port bus from the others. The serial-port engine owns one and calls only its
// constructor, EnumerateClassDevices and its destructor; the look-ups by hardware ID serve
// device tools.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devices/ComNumberTable.h"
#include "platform/devices/SerialDevices.h"

// One device that answered an enumeration.
struct ClassDeviceEntry {
    std::string ValueText;                 // the text of the requested value ("COM5")
    std::uint32_t MatchesSkipPattern = 0;  // 1: the device's first hardware ID begins with the
                                           // skip pattern (letter case aside)
};

// What GetDeviceProperties reports of a device.
struct DeviceProperties {
    std::uint32_t Capabilities = 0;  // CM_DEVCAP_* bits
    std::vector<std::string> CompatibleIds;
    std::vector<std::string> HardwareIds;
    std::string DeviceDesc;
    std::string Service;  // the kernel driver
};

inline constexpr std::uint32_t CM_DEVCAP_REMOVABLE = 0x00000004;
inline constexpr std::uint32_t CM_DEVCAP_UNIQUEID = 0x00000010;
inline constexpr std::uint32_t CR_SUCCESS = 0x00000000;
inline constexpr std::uint32_t CR_NO_SUCH_DEVNODE = 0x0000000D;

class CInstallDriver {
public:
    // The device tree is read below the roots (sysfs, /dev and the port-link folder); COM numbers
    // of devices without a fixed one are kept in the table below HKEY_LOCAL_MACHINE. Throws a
    // COkvException pointer (module "InstallDriver") when the device tree cannot be read.
    explicit CInstallDriver(platform::devices::DeviceRoots roots = {},
                            std::string comNumberTableKey = platform::devices::kComNumberTableKey);
    virtual ~CInstallDriver();
    CInstallDriver(const CInstallDriver&) = delete;
    CInstallDriver& operator=(const CInstallDriver&) = delete;

    // Lists the devices of the classes of that name ("Ports") with the text of `valueName`
    // ("PortName"); devices without that value are left out. `results` is replaced once every
    // class has been walked; it keeps its contents when the name names no class. With
    // usePortsClassGuid the name is not looked up and the Ports class is walked. Linux keeps no
    // disabled devices, so includeDisabled changes nothing. Calls from several threads run one
    // after another. False only when the class name cannot be looked up.
    bool EnumerateClassDevices(const std::string& className, const std::string& valueName,
                               const std::string& skipPattern,
                               std::vector<ClassDeviceEntry>& results, bool usePortsClassGuid,
                               std::uint32_t includeDisabled);

    // Device look-ups among the serial ports; each walks the device tree afresh.
    //
    // The first device accepted (AcceptDevice) whose hardware-ID list holds the ID, compared
    // exactly, letter case included.
    bool FindDevice(const std::string& hardwareId, platform::devices::SerialDevice& device);
    bool DeviceExists(const std::string& hardwareId);
    // Walks the device tree again, so that devices that came meanwhile get their COM numbers:
    // CR_SUCCESS, or CR_NO_SUCH_DEVNODE when the tree cannot be read.
    std::uint32_t RescanDevices();
    // Capabilities, compatible IDs, hardware IDs, description and driver of the device found by
    // FindDevice; false when there is none.
    bool GetDeviceProperties(const std::string& hardwareId, DeviceProperties& properties);
    // "<description> (COM3)" of the port of that name (letter case aside); false when none.
    bool GetPortFriendlyName(const std::string& portName, std::string& friendlyName);
    // Restarts the driver of the device found by FindDevice (its terminal goes away and comes
    // back): 0, the install flags after the change (nothing needs a restart of the machine here),
    // also when no device is found. A driver that cannot be restarted throws a COkvException
    // pointer (line 1842).
    std::uint32_t RestartDevice(const std::string& hardwareId);
    // Restarts the drivers of every device of the class that has one (our own ports have
    // none); false when the name names no class. A failure throws (line 1674).
    bool RestartClassDevices(const std::string& className);

protected:
    // Asked for each device whose hardware-ID list holds the wanted ID, before anything is done
    // to it; the first device accepted is the one acted on. Every device is accepted here.
    virtual bool AcceptDevice(const platform::devices::SerialDevice& device);

private:
    struct WorkerContext {
        CInstallDriver* owner;
        std::string valueName;
        std::string skipPattern;
        std::uint32_t includeDisabled;
    };
    static std::uint32_t EnumerateClassThread(WorkerContext context);

    std::vector<platform::devices::SerialDevice> ListDevices();

    const platform::devices::DeviceRoots roots_;
    platform::devices::ComNumberTable numbers_;
    std::mutex enumerationLock_;  // one enumeration at a time
    std::mutex walkLock_;         // one device walk at a time: new devices get distinct numbers
    std::mutex listLock_;         // guards the collected list while workers append to it
    std::vector<ClassDeviceEntry> collected_;
};
