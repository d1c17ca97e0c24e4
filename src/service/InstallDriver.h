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
    std::mutex enumerationLock_;  // one enumeration at a time, the device walks included
    std::mutex listLock_;         // guards the collected list while workers append to it
    std::vector<ClassDeviceEntry> collected_;
};
