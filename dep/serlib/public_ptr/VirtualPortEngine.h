// What a virtual port asks of the engine that plugs it: the plug request on the driver's bus and
// its cancel. The engine (CVirtualPortsEngineBase) implements this interface; the port holds a
// plain pointer to it, since the engine outlives every port it creates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "src/service/portengine/TaskSignal.h"
#include "src/service/portengine/ThreadPoolIo.h"

// The signals of the engine's bus I/O; the engine declares the values.
enum VIRTUAL_PORT_MANAGER_SIGNAL : std::int32_t;

// A plug request in flight on the driver's bus.
using PlugRequestPtr =
    std::shared_ptr<CRequestIo<std::shared_ptr<Signal::TaskSignal<VIRTUAL_PORT_MANAGER_SIGNAL>>>>;

class IVirtualPortEngine {
public:
    // Sends a plug request for the port; empty when none was sent. The status (may be null)
    // receives the Windows error of the attempt.
    virtual PlugRequestPtr PlugPortRequest(std::uint32_t sessionId, std::uint32_t portNumber,
                                           std::uint32_t virtualPortNumber, const std::string& name,
                                           const std::string& plugText1,
                                           const std::string& deviceDescription,
                                           std::uint32_t isolation, std::uint32_t* status) = 0;
    // 1 when a cancel was issued, else 0.
    virtual std::uint32_t PlugPortRequestCancel(PlugRequestPtr request) = 0;

protected:
    ~IVirtualPortEngine() = default;
};
