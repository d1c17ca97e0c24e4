// The last general layer of the port engine, from which the product engine derives: it keeps the
// device description and the skip pattern, plugs and unplugs all ports under the engine mutex,
// refuses a port number that a system serial port or the driver already uses (a system port may
// be overlapped only when its COM name is a link that the port can take over), unplugs every
// port when the engine is disabled, and re-runs the serial-port enumeration on request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "src/service/portengine/VirtualPortsEngineBase.h"

class CVirtualPortsEngine : public CVirtualPortsEngineBase {
public:
    // The instance prefix is kept for the product engine's callers and not used here. Throws
    // COkvException when the engine chain cannot be built.
    CVirtualPortsEngine(const char* serviceName, std::uint32_t version, const char* productCode,
                        const char* deviceDescription, const char* instancePrefix,
                        const char* skipPattern, std::uint32_t includeDisabled,
                        std::shared_ptr<void> deviceNotifier);
    ~CVirtualPortsEngine() override;

    void Enable(std::uint32_t enable) override;
    VirtualPortPtr PlugVirtualPort(std::uint32_t portNumber, const char* portName,
                                   const char* plugText1, const char* deviceDescription,
                                   std::uint32_t overlapped, const char* aliasFormat,
                                   std::uint32_t creatorWord) override;
    // The refusals of PlugVirtualPort, under the engine mutex: throws ERROR_DUP_NAME when a
    // system serial port (unless it may be overlapped) or the driver already has the number.
    void CheckPortFree(std::uint32_t portNumber, const char* portName, std::uint32_t overlapped);
    void UnplugAllPorts() override;
    std::uint32_t HasPort(std::uint32_t portNumber) override;
    std::string GetDeviceDescription() override;

    // The serial ports engine's own enumeration with the stored skip pattern (not an override
    // of a derived engine).
    void RefreshPorts();
    // Unplugs the port of that number; the index and the flag are not used. Throws 1168 when
    // the number is not plugged.
    void UnplugVirtualPort(std::uint32_t index, std::uint32_t portNumber, std::uint32_t flag);
    using CVirtualPortsEngineBase::UnplugVirtualPort;

protected:
    std::string m_skipPattern;
    std::string m_instancePrefix;
};
