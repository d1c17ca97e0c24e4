// The product engine over the real engine chain and the pseudo-terminal driver: a pair added
// while enabled carries data between two opened COM links; disabling removes the links, enabling
// brings them back, and a new engine restores the pair from PortsList. Next to it a loopback on
// COM9 gives a program back what it writes. The ports are the product's own (CZelkVirtualPort).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/driver/qmzelapi.h"
#include "src/service/engine/ZelkEngine.h"
#include "src/service/portengine/tests/DriverFixture.h"
#include "src/service/testing/LinkProgram.h"

namespace tandemix::testing {
namespace {

using namespace std::chrono_literals;

class ZelkEngineIntegrationTest : public DriverRoot {
protected:
    void SetUp() override {
        SetUpDriver(nullptr);
        logger_->SetLevel(1);
    }
    static bool TakenUp(CZelkEngine& engine, std::uint32_t number) {
        return DriverRoot::TakenUp(engine.FindPort(number), number);
    }
    static bool Opened(CZelkEngine& engine, std::uint32_t number) {
        std::uint32_t opened = 0;
        return engine.IsPortOpened(number, &opened) && opened == 1;
    }
    // Programs on COM5 and COM6 exchange a line each way.
    static void Exchange(CZelkEngine& engine) {
        ASSERT_TRUE(Eventually([&] { return TakenUp(engine, 5) && TakenUp(engine, 6); }, 10000ms));
        LinkProgram five(Link(5));
        LinkProgram six(Link(6));
        ASSERT_TRUE(five.IsOpen() && six.IsOpen());
        ASSERT_TRUE(Eventually([&] { return Opened(engine, 5) && Opened(engine, 6); }, 10000ms));
        ASSERT_TRUE(five.Write("ping from 5"));
        EXPECT_EQ(six.Read(11, 10000ms), "ping from 5");
        ASSERT_TRUE(six.Write("pong from 6"));
        EXPECT_EQ(five.Read(11, 10000ms), "pong from 6");
        // The records of the open pair name this process as the opener, the closed loopback's
        // none; no COM name was displaced.
        std::vector<tandemix::protocol::QmZelkPortRecord> records;
        engine.FillPortRecords(records);
        int pairs = 0;
        int loopbacks = 0;
        for (const auto& record : records) {
            if (record.Physical != 0) {
                continue;
            }
            const std::uint32_t number = record.Pair.PortNo1;
            EXPECT_EQ(record.Enabled, 1u) << number;
            EXPECT_EQ(record.Overlapped, 0u) << number;
            if (record.Pair.PortNo2 == 0) {
                ++loopbacks;
                EXPECT_EQ(record.PortOpened, 0u) << number;
                EXPECT_EQ(record.Pid, tandemix::protocol::QmZelkPortRecord::kNoProcess) << number;
                continue;
            }
            ++pairs;
            EXPECT_EQ(record.PortOpened, 1u) << number;
            EXPECT_EQ(record.Pid, static_cast<std::uint32_t>(::getpid())) << number;
        }
        EXPECT_GE(pairs, 1);
        EXPECT_EQ(loopbacks, 1);
    }
    // A program on COM9 reads back what it writes.
    static void Echo(CZelkEngine& engine) {
        ASSERT_TRUE(Eventually([&] { return TakenUp(engine, 9); }, 10000ms));
        LinkProgram nine(Link(9));
        ASSERT_TRUE(nine.IsOpen());
        ASSERT_TRUE(Eventually([&] { return Opened(engine, 9); }, 10000ms));
        ASSERT_TRUE(nine.Write("echo on 9"));
        EXPECT_EQ(nine.Read(9, 10000ms), "echo on 9");
    }
};

TEST_F(ZelkEngineIntegrationTest, APairLivesThroughDisableEnableAndARestart) {
    {
        CZelkEngine engine;
        engine.Start();
        engine.Enable(1);
        const tandemix::protocol::QmZelkPair pair{5, 6, 0, 0, 1, 0};
        engine.AddPair(&pair);
        const tandemix::protocol::QmZelkPair loopback{9, 0, 0, 0, 1, 0};
        engine.AddLoopback(&loopback);
        Exchange(engine);
        Echo(engine);

        engine.Enable(0);
        EXPECT_FALSE(Linked(5));
        EXPECT_FALSE(Linked(6));
        EXPECT_EQ(QmZelGetPortIndex(5), 0xFFFFFFFFu);

        engine.Enable(1);
        Exchange(engine);
        Echo(engine);
    }
    // Stopped: the links are gone and the pair is stored.
    EXPECT_FALSE(Linked(5));
    {
        CZelkEngine engine;
        engine.Start();
        EXPECT_TRUE(engine.IsEnabledInSettings());
        engine.Enable(1);
        Exchange(engine);
        Echo(engine);
    }
}

// An engine whose enumeration lets the test step in between listing the devices and asking
// which of them are the engine's own.
class SteppedEngine : public CZelkEngine {
public:
    std::uint32_t HasPort(std::uint32_t number) override {
        if (beforeHasPort) {
            beforeHasPort(number);
        }
        return CZelkEngine::HasPort(number);
    }
    std::function<void(std::uint32_t)> beforeHasPort;
};

// An enumeration that listed the ports' devices before a disable took them away must not leave
// them behind as other serial ports: the next enable would plug the pair and the loopback under
// COM-name aliases of ports that do not exist, and fail.
TEST_F(ZelkEngineIntegrationTest, AnEnableAfterADisableThatRanIntoAnEnumerationPlugsEverything) {
    SteppedEngine engine;
    engine.Enable(1);
    const tandemix::protocol::QmZelkPair pair{5, 6, 0, 0, 1, 0};
    engine.AddPair(&pair);
    const tandemix::protocol::QmZelkPair loopback{9, 0, 0, 0, 1, 0};
    engine.AddLoopback(&loopback);
    ASSERT_TRUE(Eventually(
        [&] { return TakenUp(engine, 5) && TakenUp(engine, 6) && TakenUp(engine, 9); }, 10000ms));
    bool disabled = false;
    engine.beforeHasPort = [&](std::uint32_t number) {
        if (disabled || (number != 5 && number != 6 && number != 9)) {
            return;
        }
        disabled = true;
        engine.Enable(0);
    };
    engine.RefreshPorts();
    engine.beforeHasPort = nullptr;
    ASSERT_TRUE(disabled);
    EXPECT_FALSE(Linked(5));
    for (const std::uint32_t number : {5u, 6u, 9u}) {
        EXPECT_EQ(engine.GetPortState(number, nullptr), 0u) << number;
    }
    engine.Enable(1);
    Exchange(engine);
    Echo(engine);
}

}  // namespace
}  // namespace tandemix::testing
