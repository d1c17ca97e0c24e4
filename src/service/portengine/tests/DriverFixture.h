// For tests of engines that plug ports on the driver layer: an EngineRoot with the process's
// thread pool, the driver's back end and SERIALCOMM publisher, and the service logger set to the
// test's logger; and the engine chain with the product's own ports (CZelkVirtualPort).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "dep/serlib/public_ptr/ZelkVirtualPortPtr.h"
#include "platform/driver/qmzelapi.h"
#include "platform/folders.h"
#include "src/service/portengine/CThreadPool.h"
#include "src/service/portengine/SerialCommPublisher.h"
#include "src/service/portengine/ServiceLogger.h"
#include "src/service/portengine/VirtualPortsEngine.h"
#include "src/service/portengine/tests/EngineFixture.h"

namespace tandemix::testing {

class DriverRoot : public EngineRoot {
protected:
    // A null back end: the pseudo-terminals.
    void SetUpDriver(std::shared_ptr<platform::driver::IBackEnd> backEnd) {
        EngineRoot::SetUp();
        CreateSerialComm();
        if (!g_pThreadPool) {
            g_pThreadPool = std::make_unique<CThreadPool>(64, nullptr);
        }
        platform::driver::SetDriverOptions(
            {std::move(backEnd), std::make_shared<CSerialCommPublisher>()});
        g_pServiceLogger = logger_;
    }
    void TearDown() override {
        platform::driver::SetDriverOptions({});
        g_pServiceLogger.reset();
        EngineRoot::TearDown();
    }
    // The COM link of a plugged port, as a program opens it.
    static std::string Link(std::uint32_t number) {
        return platform::FolderPath(platform::Folder::PortLinks) + "/COM" + std::to_string(number);
    }
    static bool Linked(std::uint32_t number) { return std::filesystem::is_symlink(Link(number)); }
    // Plugged and taken up by the service (the port's device is open): only now may a program
    // open the link; before, the terminal stays locked and an open fails.
    static bool TakenUp(const VirtualPortPtr& port, std::uint32_t number) {
        return port && (port->StateMask() & eVirtualPortStateMask_VirtCreated) != 0 &&
               Linked(number);
    }
};

inline constexpr const char* kProductPortDescription = "Quillomark Virtual Serial Port";

class ProductPortsEngine : public CVirtualPortsEngine {
public:
    explicit ProductPortsEngine(QmLoggerPtr logger)
        : CVirtualPortsEngine("qmzelksrv", 0x00050905, "ZELK", kProductPortDescription, "",
                              "QUILLOMARK\\", 1, nullptr),
          m_logger(std::move(logger)) {}
    ~ProductPortsEngine() override { StopThreads(); }

    VirtualPortPtr CreatePortObject(std::uint32_t portNumber, const char*,
                                    const std::string& plugText1, const std::string& description,
                                    const std::string& productCode, std::uint32_t overlapped,
                                    const char* aliasFormat, std::uint32_t flag) override {
        return std::make_shared<CZelkVirtualPort>(portNumber, plugText1.c_str(),
                                                  description.c_str(), productCode.c_str(),
                                                  overlapped, aliasFormat, m_logger, flag);
    }
    VirtualPortPtr Plug(std::uint32_t number, std::uint32_t overlapped = 0) {
        return PlugVirtualPort(number, nullptr, "", kProductPortDescription, overlapped,
                               "COM%d_ZELK_OVL", 0);
    }

private:
    QmLoggerPtr m_logger;
};

}  // namespace tandemix::testing
