#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/AutoLocker.h"
#include "platform/driver/FakeBackEnd.h"
#include "src/service/InstallDriver.h"
#include "src/service/portengine/tests/DriverFixture.h"

namespace tandemix::testing {
namespace {

using namespace std::chrono_literals;

// The engine chain with the product's ports, counting the ones it creates.
class ScriptedEngine : public ProductPortsEngine {
public:
    using ProductPortsEngine::ProductPortsEngine;

    VirtualPortPtr CreatePortObject(std::uint32_t portNumber, const char* portName,
                                    const std::string& plugText1, const std::string& description,
                                    const std::string& productCode, std::uint32_t overlapped,
                                    const char* aliasFormat, std::uint32_t flag) override {
        ++created;
        return ProductPortsEngine::CreatePortObject(portNumber, portName, plugText1, description,
                                                    productCode, overlapped, aliasFormat, flag);
    }
    // The base operation, without the checks of this layer.
    VirtualPortPtr PlugBase(std::uint32_t number) {
        return CVirtualPortsEngineBase::PlugVirtualPort(
            number, nullptr, "", kProductPortDescription, 0, "COM%d_ZELK_OVL", 0);
    }
    std::size_t Plugged() {
        okvlib::__auto_locker guard(m_portsMutex);
        guard.lock();
        return m_pluggedPorts.size();
    }

    using CSerialPortsEngine::SetDeviceEnumerator;

    std::atomic<int> created{0};
};

// Runs the call and answers the error object it threw: its Error and Line, or {0, 0}.
template <typename Call>
std::pair<std::uint32_t, std::uint32_t> Thrown(Call call, std::string* module = nullptr) {
    try {
        call();
    } catch (COkvException* caught) {
        auto error = okvlib::OwnException(caught);
        if (module != nullptr) {
            *module = error->Module;
        }
        return {error->Error, error->Line};
    }
    return {0, 0};
}

class VirtualPortsEngineTest : public DriverRoot {
protected:
    void SetUp() override {
        SetUpDriver(std::make_shared<platform::driver::FakeBackEnd>());
        engine_ = std::make_unique<ScriptedEngine>(logger_);
    }
    void TearDown() override {
        if (engine_) {
            engine_->Enable(0);
        }
        engine_.reset();
        DriverRoot::TearDown();
    }
    static bool DriverHas(std::uint32_t number) { return QmZelGetPortIndex(number) != 0xFFFFFFFF; }
    static bool DriverLetGo(std::uint32_t number) {
        return Eventually([&] { return !DriverHas(number); }, 10000ms);
    }

    std::unique_ptr<ScriptedEngine> engine_;
};

TEST_F(VirtualPortsEngineTest, PlugErrors) {
    engine_->Enable(1);
    std::string module;
    // No number and no name.
    EXPECT_EQ(Thrown([&] { engine_->Plug(0); }, &module), std::make_pair(87u, 289u));
    EXPECT_EQ(module, "VirtualPortsEngineBase");
    // A number the system has, unless the port is to overlap it.
    DefineComLink(3);
    engine_->RefreshPorts();
    ASSERT_EQ(engine_->GetPortState(3, nullptr), 1u);
    EXPECT_EQ(Thrown([&] { engine_->Plug(3); }, &module), std::make_pair(52u, 141u));
    EXPECT_EQ(module, "VirtualPortsEngine");
    EXPECT_TRUE(engine_->Plug(3, 1));
    // A number the driver has: no port object is made.
    const int created = engine_->created;
    EXPECT_EQ(Thrown([&] { engine_->Plug(3, 1); }), std::make_pair(52u, 148u));
    EXPECT_EQ(engine_->created, created);
    // A number whose port has begun plugging, below the driver check: the old entry stays.
    const VirtualPortPtr old = engine_->FindPort(3);
    EXPECT_EQ(Thrown([&] { engine_->PlugBase(3); }, &module), std::make_pair(52u, 294u));
    EXPECT_EQ(module, "VirtualPortsEngineBase");
    EXPECT_EQ(engine_->FindPort(3), old);
    // Unplugging a number that is not plugged.
    EXPECT_EQ(Thrown([&] { engine_->UnplugVirtualPort(0xFFFFFFFF, 4, 0); }, &module),
              std::make_pair(1168u, 362u));
    EXPECT_EQ(engine_->Plugged(), 1u);
}

// A system serial port that no COM link leads to (a UART of the machine) cannot be overlapped:
// there is no name to take over, so its number is refused as in use before any port object is
// made, and nothing is defined. (One whose COM name is a link is overlapped: PlugErrors.)
TEST_F(VirtualPortsEngineTest, ASystemPortWithoutAComLinkIsNotOverlapped) {
    tree_->AddUart("ttyS0", 0, 4);
    engine_->SetDeviceEnumerator(std::make_unique<CInstallDriver>(tree_->Roots()));
    engine_->Enable(1);
    engine_->RefreshPorts();
    ASSERT_EQ(engine_->GetPortState(1, nullptr), 1u);
    std::string module;
    for (const std::uint32_t overlapped : {0u, 1u}) {
        EXPECT_EQ(Thrown([&] { engine_->Plug(1, overlapped); }, &module), std::make_pair(52u, 141u))
            << overlapped;
        EXPECT_EQ(module, "VirtualPortsEngine");
    }
    EXPECT_EQ(engine_->created, 0);
    EXPECT_EQ(engine_->Plugged(), 0u);
    EXPECT_FALSE(Linked(1));
    std::string target;
    EXPECT_EQ(platform::QueryDosName("COM1_ZELK_OVL", target), 0);
    EXPECT_FALSE(DriverHas(1));
    // Another number still plugs.
    EXPECT_TRUE(engine_->Plug(2));
}

TEST_F(VirtualPortsEngineTest, APlugCompletedWhileEnabledReachesItsPort) {
    engine_->Enable(1);
    const VirtualPortPtr port = engine_->Plug(5);
    ASSERT_TRUE(port);
    EXPECT_EQ(platform::GetLastError(), 0u);
    ASSERT_TRUE(Eventually([&] { return port->GetPortInfo(0).DriverIndex != 0xFFFFFFFF; }));
    EXPECT_TRUE(DriverHas(5));
    EXPECT_EQ(engine_->HasPort(5), 1u);
    EXPECT_TRUE(logger_->Contains("plugged: pPort: 5 -> vPort: 5"));
    EXPECT_TRUE(logger_->Contains("... call AsyncCompletePlug()..."));
    engine_->UnplugVirtualPort(0xFFFFFFFF, 5, 0);
    EXPECT_EQ(engine_->HasPort(5), 0u);
    EXPECT_FALSE(DriverHas(5));
}

TEST_F(VirtualPortsEngineTest, APlugCompletedWhileDisabledIsCancelledAndUnplugged) {
    ASSERT_EQ(engine_->IsEnabled(), 0u);
    const VirtualPortPtr port = engine_->Plug(6);
    ASSERT_TRUE(Eventually([&] { return engine_->HasPort(6) == 0; }));
    EXPECT_TRUE(DriverLetGo(6));
    EXPECT_TRUE(
        Eventually([&] { return logger_->Contains("(231)[Session: -1] plugged: pPort: 6"); }));
    EXPECT_TRUE(logger_->Contains("(228)Driver PlugRequest cancelled."));
}

TEST_F(VirtualPortsEngineTest, DisablingUnplugsEveryPortInAscendingOrder) {
    engine_->Enable(1);
    for (std::uint32_t number : {9u, 3u, 6u}) {
        ASSERT_TRUE(engine_->Plug(number)) << number;
    }
    // A plug completes on the pool; the disable is to find all three in the map.
    ASSERT_TRUE(Eventually([&] {
        return engine_->HasPort(3) != 0 && engine_->HasPort(6) != 0 && engine_->HasPort(9) != 0;
    }));
    logger_->Clear();
    engine_->Enable(0);
    EXPECT_EQ(engine_->Plugged(), 0u);
    std::vector<std::string> order;
    for (const auto& entry : logger_->Entries()) {
        const auto at = entry.text.find("UnplugAllPorts: unplug port: ");
        if (at != std::string::npos) {
            order.push_back(entry.text.substr(at + 29, 1));
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"3", "6", "9"}));
    EXPECT_TRUE(logger_->Contains("UnplugAllPorts: ports cnt: 3"));
    EXPECT_TRUE(logger_->Contains("CVirtualPortsEngine::Enable:  (198): Unplug all ports..."));
    for (std::uint32_t number : {3u, 6u, 9u}) {
        EXPECT_TRUE(DriverLetGo(number)) << number;
    }
    // The refresh is on again afterwards.
    EXPECT_EQ(engine_->IsRefreshSuspended(0), 0u);
    // Nothing to unplug: the count line with 0.
    engine_->Enable(0);
    EXPECT_TRUE(logger_->Contains("UnplugAllPorts: ports cnt: 0"));
}

TEST_F(VirtualPortsEngineTest, DisablingWhilePluggingLeavesNothingBehind) {
    constexpr int kRounds = 1000;
    logger_->SetLevel(1);
    int plugged = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::uint32_t number = 10 + static_cast<std::uint32_t>(round % 4);
        engine_->Enable(1);
        // Every other round the disable goes through the enable worker.
        std::thread disabler([&] {
            if (round % 2 == 0) {
                engine_->Enable(0);
            } else {
                engine_->EnablePortsInThread(0);
            }
        });
        const auto thrown = Thrown([&] {
            if (engine_->Plug(number)) {
                ++plugged;
            }
        });
        disabler.join();
        // The only refusal: the driver still has the number from a round before.
        if (thrown.first != 0) {
            EXPECT_EQ(thrown, std::make_pair(52u, 148u)) << round;
        }
    }
    engine_->StopEnableWorker();
    engine_->Enable(0);
    EXPECT_EQ(engine_->Plugged(), 0u);
    for (std::uint32_t number = 10; number < 14; ++number) {
        EXPECT_TRUE(DriverLetGo(number)) << number;
    }
    EXPECT_GT(plugged, 0);
}

}  // namespace
}  // namespace tandemix::testing
