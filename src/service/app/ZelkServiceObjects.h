// The service program's real objects: the API side (CZelkIface) and the product engine
// (CZelkEngine) over the pseudo-terminal driver, with the serial-port device map as the driver's
// port publisher.
#pragma once

#include <memory>

#include "platform/devices/SystemPortLinks.h"
#include "src/service/ZelkServiceObjects.h"

class CZelkEngine;
class CZelkIface;

class CZelkServiceObjects : public IZelkServiceObjects {
public:
    CZelkServiceObjects() = default;
    ~CZelkServiceObjects() override;
    CZelkServiceObjects(const CZelkServiceObjects&) = delete;
    CZelkServiceObjects& operator=(const CZelkServiceObjects&) = delete;

    // The API side is published through ZelkApiSide() as soon as it exists.
    void CreateApiSide() override;
    // The driver layer gets its publisher, the engine opens its session (which sweeps the links
    // of an earlier run), then the names that run displaced are put right and the machine's
    // serial ports get their COM links, before any port is plugged.
    void CreateEngine() override;
    void RunApiSide() override;
    void EnableEngine(std::uint32_t enable) override;
    // The API-side pointer is cleared first: once it is, no engine thread is inside the API side
    // and none reaches it any more, so its pipe server can be stopped and the object deleted.
    void DeleteApiSide() override;
    // The engine first (its overlapped ports give their names back), then the links of the
    // machine's serial ports.
    void DeleteEngine() override;

private:
    void RecoverDisplacedNames();
    void PublishSystemPorts();
    // A root service whose runtime folder's path another user could change has no pseudo-terminal
    // instance of its own: the log says why.
    static void ReportTerminalSource();

    CZelkIface* m_pIface = nullptr;
    CZelkEngine* m_pEngine = nullptr;
    std::unique_ptr<platform::devices::SystemPortLinks> m_systemLinks;
};
