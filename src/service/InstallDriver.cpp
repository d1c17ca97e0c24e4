/*
 * Answers enumerations, look-ups by hardware ID or port name, and driver restarts from a walk of
 * the serial devices below the configured roots. Callers get their own copy of the list from
 * ListDevices and work on it after walkLock_ has been released. Everything that starts from a
 * hardware ID goes through FindDevice, which consults AcceptDevice. An enumeration instead hands
 * the walk to a worker thread, which gathers entries in collected_; they reach the caller after
 * the worker has been joined.
 */
#include "src/service/InstallDriver.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/OkvException.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace {

constexpr const char* kModule = "InstallDriver";
constexpr const char* kPortsClass = "Ports";
constexpr const char* kPortNameValue = "PortName";

// Looks at the first hardware ID alone, so a pattern found in a later ID does not count. The empty
// test has to come first, because front() on an empty vector is undefined.
bool IsSkipPatternMatch(const platform::devices::SerialDevice& device,
                        const std::string& skipPattern) {
    return !device.hardwareIds.empty() &&
           platform::StartsWithNoCase(device.hardwareIds.front(), skipPattern);
}

}  // namespace

CInstallDriver::CInstallDriver(platform::devices::DeviceRoots roots, std::string comNumberTableKey)
    : roots_(std::move(roots)), numbers_(std::move(comNumberTableKey)) {
    // Built from the member, as the parameter has already been moved from here.
    const std::string classFolder = roots_.sysfs + "/class/tty";
    std::error_code error;
    // The overload with an error code does not throw, so a missing folder and one that cannot be
    // examined both end in the COkvException below.
    if (!std::filesystem::is_directory(classFolder, error)) {
        throw new COkvException(platform::ERROR_PATH_NOT_FOUND, kModule, 91, classFolder);
    }
}

CInstallDriver::~CInstallDriver() = default;

// An override that refuses a device makes FindDevice go on to the next match. GetPortFriendlyName,
// RestartClassDevices and EnumerateClassDevices do not ask it.
bool CInstallDriver::AcceptDevice(const platform::devices::SerialDevice&) {
    return true;
}

std::vector<platform::devices::SerialDevice> CInstallDriver::ListDevices() {
    // Held for the walk alone, so a device in the returned list may have gone by the time a caller
    // acts on it.
    std::lock_guard<std::mutex> walk(walkLock_);
    return platform::devices::ListSerialDevices(roots_, numbers_);
}

bool CInstallDriver::FindDevice(const std::string& hardwareId,
                                platform::devices::SerialDevice& device) {
    for (const platform::devices::SerialDevice& candidate : ListDevices()) {
        const auto& ids = candidate.hardwareIds;
        // The ID test stands first, so AcceptDevice sees matching devices only.
        if (std::find(ids.begin(), ids.end(), hardwareId) != ids.end() && AcceptDevice(candidate)) {
            // Copied because the list ends with this call; without a match the caller's object
            // stays untouched.
            device = candidate;
            return true;
        }
    }
    return false;
}

bool CInstallDriver::DeviceExists(const std::string& hardwareId) {
    platform::devices::SerialDevice device;
    return FindDevice(hardwareId, device);
}

std::uint32_t CInstallDriver::RescanDevices() {
    std::error_code error;
    if (!std::filesystem::is_directory(roots_.sysfs + "/class/tty", error)) {
        return CR_NO_SUCH_DEVNODE;
    }
    ListDevices();
    return CR_SUCCESS;
}

bool CInstallDriver::GetDeviceProperties(const std::string& hardwareId,
                                         DeviceProperties& properties) {
    platform::devices::SerialDevice device;
    if (!FindDevice(hardwareId, device)) {
        return false;
    }
    // A removable device with a unique ID gives 0x04 | 0x10 = 0x14; one with neither gives 0.
    properties.Capabilities =
        (device.removable ? CM_DEVCAP_REMOVABLE : 0u) | (device.uniqueId ? CM_DEVCAP_UNIQUEID : 0u);
    properties.CompatibleIds = device.compatibleIds;
    properties.HardwareIds = device.hardwareIds;
    properties.DeviceDesc = device.description;
    properties.Service = device.service;
    return true;
}

bool CInstallDriver::GetPortFriendlyName(const std::string& portName, std::string& friendlyName) {
    for (const platform::devices::SerialDevice& device : ListDevices()) {
        // Ports without a name are passed over, so an empty portName finds nothing. The text takes
        // the device's own spelling: asking for "com3" still yields "(COM3)".
        if (!device.portName.empty() && platform::EqualsNoCase(device.portName, portName)) {
            friendlyName = device.description + " (" + device.portName + ")";
            return true;
        }
    }
    return false;
}

std::uint32_t CInstallDriver::RestartDevice(const std::string& hardwareId) {
    platform::devices::SerialDevice device;
    if (!FindDevice(hardwareId, device)) {
        return 0;
    }
    const std::uint32_t error = platform::devices::RebindDriver(device);
    if (error != platform::ERROR_SUCCESS) {
        throw new COkvException(error, kModule, 1842);
    }
    return 0;
}

bool CInstallDriver::RestartClassDevices(const std::string& className) {
    if (!platform::EqualsNoCase(className, kPortsClass)) {
        return false;
    }
    // The list is complete before the first restart. A failure throws at once: devices earlier in
    // the list have been restarted by then, later ones are not tried.
    for (const platform::devices::SerialDevice& device : ListDevices()) {
        if (device.sysfsDevice.empty() || device.service.empty()) {
            continue;  // no driver to restart
        }
        const std::uint32_t error = platform::devices::RebindDriver(device);
        if (error != platform::ERROR_SUCCESS) {
            throw new COkvException(error, kModule, 1674);
        }
    }
    return true;
}

bool CInstallDriver::EnumerateClassDevices(const std::string& className,
                                           const std::string& valueName,
                                           const std::string& skipPattern,
                                           std::vector<ClassDeviceEntry>& results,
                                           bool usePortsClassGuid, std::uint32_t includeDisabled) {
    // Held to the end, because collected_ is shared by all calls on this object and a second
    // enumeration would clear it under the first.
    std::lock_guard<std::mutex> serial(enumerationLock_);
    {
        std::lock_guard<std::mutex> list(listLock_);
        collected_.clear();
    }
    // This system has one class of that name, or none.
    const std::size_t classes =
        usePortsClassGuid || platform::EqualsNoCase(className, kPortsClass) ? 1 : 0;
    std::vector<std::thread> workers;
    // Decides whether results is replaced. "Modem" without usePortsClassGuid gives 0 classes, so
    // results keeps its contents and the call still returns true.
    bool allStarted = classes != 0;
    for (std::size_t index = 0; index < classes; ++index) {
        try {
            // The context goes by value, which gives the worker its own copies of the strings.
            workers.emplace_back(&CInstallDriver::EnumerateClassThread,
                                 WorkerContext{this, valueName, skipPattern, includeDisabled});
        } catch (const std::system_error&) {
            allStarted = false;  // the list stays as the caller had it
        }
    }
    // Joining comes before the copy so that the list is complete, and before the vector is
    // destroyed, since destroying a joinable std::thread terminates the process.
    for (std::thread& worker : workers) {
        worker.join();
    }
    if (allStarted) {
        std::lock_guard<std::mutex> list(listLock_);
        results = collected_;
    }
    return true;
}

std::uint32_t CInstallDriver::EnumerateClassThread(WorkerContext context) {
    // Returning here leaves collected_ empty, and as the worker did start, the caller's results
    // become an empty list.
    if (!platform::EqualsNoCase(context.valueName, kPortNameValue)) {
        return 0;  // no device of the class has another value
    }
    for (const platform::devices::SerialDevice& device : context.owner->ListDevices()) {
        if (device.portName.empty()) {
            continue;
        }
        ClassDeviceEntry entry{device.portName,
                               IsSkipPatternMatch(device, context.skipPattern) ? 1u : 0u};
        // Taken for each append and not during the walk; the entry is built before the lock.
        std::lock_guard<std::mutex> list(context.owner->listLock_);
        context.owner->collected_.push_back(std::move(entry));
    }
    return 0;
}
