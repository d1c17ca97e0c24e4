/*
 * Guards the plugging and mass unplugging of virtual ports with the engine mutex and leaves the
 * work itself to the base engine. A plug first passes the checks for a number already in use and
 * then goes to the base while the mutex is still held. Disabling the engine unplugs every port,
 * with the port refresh suspended meanwhile. Refusals leave as COkvException pointers, which the
 * catcher has to take over.
 */
#include "src/service/portengine/VirtualPortsEngine.h"

#include "common/OkvException.h"
#include "common/SyncObj.h"
#include "platform/driver/DosNames.h"
#include "platform/driver/qmzelapi.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace {

// Holds the engine mutex for the scope, as long as its owner may take it again.
class EngineLock {
public:
    explicit EngineLock(platform::HANDLE mutex) : m_mutex(mutex), m_locker(&m_mutex) {
        m_locker.Lock(platform::INFINITE);
    }

private:
    // Declared before the locker, which is built with its address: members are constructed in this
    // order and destroyed in reverse, so the locker never outlives the mutex object it uses.
    okvlib::CMutexObj m_mutex;
    okvlib::CSyncLocker m_locker;
};

// The COM name a port of that number and name takes.
std::string ComNameOf(std::uint32_t portNumber, const char* portName) {
    if (portName != nullptr && *portName != '\0') {
        return portName;
    }
    return platform::Format("COM%u", portNumber);
}

}  // namespace

CVirtualPortsEngine::CVirtualPortsEngine(const char* serviceName, std::uint32_t version,
                                         const char* productCode, const char* deviceDescription,
                                         const char* instancePrefix, const char* skipPattern,
                                         std::uint32_t includeDisabled,
                                         std::shared_ptr<void> deviceNotifier)
    : CVirtualPortsEngineBase(serviceName, version, productCode, std::move(deviceNotifier),
                              skipPattern, includeDisabled),
      m_skipPattern(skipPattern != nullptr ? skipPattern : ""),
      m_instancePrefix(instancePrefix != nullptr ? instancePrefix : "") {
    LogText(
        3,
        "CVirtualPortsEngine::CVirtualPortsEngine: (92): Begin constructor (skip pattern: <%s>).",
        m_skipPattern.c_str());
    // An inherited member, so it is set in the body and not in the initializer list. A null text
    // becomes an empty one, because a std::string must not be built from null.
    m_deviceDescription = deviceDescription != nullptr ? deviceDescription : "";
    LogText(3, "CVirtualPortsEngine::CVirtualPortsEngine: (96): End constructor.");
}

CVirtualPortsEngine::~CVirtualPortsEngine() {
    // Runs before the base destructor, which stops the bus I/O and closes the driver API.
    StopThreads();
    LogText(3, "CVirtualPortsEngine::~CVirtualPortsEngine: (103): End destructor.");
}

void CVirtualPortsEngine::Enable(std::uint32_t enable) {
    LogText(3, "CVirtualPortsEngine::Enable:  (%u): Enable(%d) CSerialPortsEngine...", 189u,
            static_cast<int>(enable));
    CSerialPortsEngine::Enable(enable);
    if (enable == 0) {
        LogText(2, "CVirtualPortsEngine::Enable:  (%u): Unplug all ports...", 198u);
        UnplugAllPorts();
        LogText(3, "CVirtualPortsEngine::Enable:  (%u): Unplug all ports...End.", 203u);
    }
    LogText(3, "CVirtualPortsEngine::Enable:  (%u): Enable(%d) CSerialPortsEngine...End.", 207u,
            static_cast<int>(enable));
}

void CVirtualPortsEngine::UnplugAllPorts() {
    EngineLock lock(EngineMutex());
    // Held across the whole unplugging, so PlugVirtualPort, which takes the same mutex, cannot add
    // a port between two unplugs. The refresh is suspended for the same span.
    SuspendPortRefresh();
    CVirtualPortsEngineBase::UnplugAllPorts();
    ResumePortRefresh();
}

VirtualPortPtr CVirtualPortsEngine::PlugVirtualPort(std::uint32_t portNumber, const char* portName,
                                                    const char* plugText1,
                                                    const char* deviceDescription,
                                                    std::uint32_t overlapped,
                                                    const char* aliasFormat,
                                                    std::uint32_t creatorWord) {
    // One lock covers the check and the plug. If it were released between them, two callers could
    // both find the same number free and both plug it.
    EngineLock lock(EngineMutex());
    CheckPortFree(portNumber, portName, overlapped);
    return CVirtualPortsEngineBase::PlugVirtualPort(
        portNumber, portName, plugText1, deviceDescription, overlapped, aliasFormat, creatorWord);
}

void CVirtualPortsEngine::CheckPortFree(std::uint32_t portNumber, const char* portName,
                                        std::uint32_t overlapped) {
    // Taken again when PlugVirtualPort is the caller, which already holds it; this works because
    // the same thread may lock the mutex repeatedly. A direct caller gets its lock here.
    EngineLock lock(EngineMutex());
    const bool systemPort = GetPortState(portNumber, nullptr) != 0;
    if (overlapped == 0 && systemPort) {
        throw new COkvException(platform::ERROR_DUP_NAME, "VirtualPortsEngine", 141, "");
    }
    // 0xFFFFFFFF means the driver has no port of that number. This refusal applies even with
    // overlapping allowed, which only excuses a system port.
    if (QmZelGetPortIndex(portNumber) != 0xFFFFFFFF) {
        throw new COkvException(platform::ERROR_DUP_NAME, "VirtualPortsEngine", 148, "");
    }
    if (systemPort) {
        // A port overlaps a system port by taking over its COM name, which the device keeps
        // through an alias. The device layer gives every system port its COM link; one that has
        // none at the moment (its link not made yet, or not to be made) has no name to hand
        // over, so its number cannot be taken: the same refusal as for a port that may not
        // overlap.
        const std::string comName = ComNameOf(portNumber, portName);
        std::string target;
        // Only "file not found" refuses the port; a lookup that fails for another reason lets it
        // pass. For number 7 without a name, the link looked up is COM7.
        if (platform::QueryDosName(comName.c_str(), target) == 0 &&
            platform::GetLastError() == platform::ERROR_FILE_NOT_FOUND) {
            LogText(1,
                    "CVirtualPortsEngine::PlugVirtualPort: (141): port: %d: %s belongs to a "
                    "system serial port that has no COM link to take over.",
                    static_cast<int>(portNumber), comName.c_str());
            throw new COkvException(platform::ERROR_DUP_NAME, "VirtualPortsEngine", 141, comName);
        }
    }
}

std::uint32_t CVirtualPortsEngine::HasPort(std::uint32_t portNumber) {
    return CVirtualPortsEngineBase::HasPort(portNumber);
}

std::string CVirtualPortsEngine::GetDeviceDescription() {
    return m_deviceDescription;
}

void CVirtualPortsEngine::RefreshPorts() {
    CSerialPortsEngine::EnumeratePorts(m_skipPattern);
}

void CVirtualPortsEngine::UnplugVirtualPort(std::uint32_t, std::uint32_t portNumber,
                                            std::uint32_t) {
    LogText(3, "CVirtualPortsEngine::UnplugVirtualPort: (%u): port: %d", 159u,
            static_cast<int>(portNumber));
    CVirtualPortsEngineBase::UnplugVirtualPort(portNumber);
}
