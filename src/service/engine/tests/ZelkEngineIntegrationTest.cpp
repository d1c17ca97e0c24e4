// The product engine over the real engine chain and the pseudo-terminal driver: a pair added
// while enabled carries data between two opened COM links; disabling removes the links, enabling
// brings them back, and a new engine restores the pair from PortsList. Next to it a loopback on
// COM9 gives a program back what it writes. The ports are the product's own (CZelkVirtualPort).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/driver/PtyInstance.h"
#include "platform/devices/SystemPortLinks.h"
#include "platform/driver/DosNames.h"
#include "platform/driver/qmzelapi.h"
#include "src/service/engine/ZelkEngine.h"
#include "src/service/engine/tests/FakeTreeEngine.h"
#include "src/service/portengine/DisplacedNamesJournal.h"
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
    // Programs on COM5 and COM6 exchange a line each way. The stored pairs on the unplugged
    // numbers are listed as not enabled.
    static void Exchange(CZelkEngine& engine, const std::set<std::uint32_t>& unplugged = {}) {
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
            if (unplugged.count(number) != 0) {
                EXPECT_EQ(record.Enabled, 0u) << number;
                continue;
            }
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
        FakeTreeEngine engine(tree_->Roots());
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
        FakeTreeEngine engine(tree_->Roots());
        engine.Start();
        EXPECT_TRUE(engine.IsEnabledInSettings());
        engine.Enable(1);
        Exchange(engine);
        Echo(engine);
    }
}

// An engine whose enumeration lets the test step in between listing the devices and asking
// which of them are the engine's own.
class SteppedEngine : public FakeTreeEngine {
public:
    using FakeTreeEngine::FakeTreeEngine;
    std::uint32_t HasPort(std::uint32_t number) override {
        if (beforeHasPort) {
            beforeHasPort(number);
        }
        return FakeTreeEngine::HasPort(number);
    }
    std::function<void(std::uint32_t)> beforeHasPort;
};

// An enumeration that listed the ports' devices before a disable took them away must not leave
// them behind as other serial ports: the next enable would plug the pair and the loopback under
// COM-name aliases of ports that do not exist, and fail.
TEST_F(ZelkEngineIntegrationTest, AnEnableAfterADisableThatRanIntoAnEnumerationPlugsEverything) {
    SteppedEngine engine(tree_->Roots());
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

// Error and module of what the call threw; {0, ""} when it threw nothing.
template <typename Call>
std::pair<std::uint32_t, std::string> ThrownBy(Call call) {
    try {
        call();
    } catch (COkvException* caught) {
        const auto error = okvlib::OwnException(caught);
        return {error->Error, error->Module};
    }
    return {0, ""};
}

bool DosNameDefined(const std::string& name) {
    std::string target;
    return platform::QueryDosName(name.c_str(), target) != 0;
}

// A serial port of the machine that is not one of ours (a UART, ttyS0: COM1) whose COM link is
// missing (the device layer has not made it) has no name to hand over, so a virtual port cannot
// take its number: adding a pair on it is refused as a port that exists, and leaves nothing
// behind. The other pairs are not touched by it.
TEST_F(ZelkEngineIntegrationTest, APairOnAForeignSerialPortIsRefusedAndTheOthersStillWork) {
    tree_->AddUart("ttyS0", 0, 4);
    tree_->AddUart("ttyS3", 3, 4);
    FakeTreeEngine engine(tree_->Roots());
    engine.Start();
    engine.Enable(1);
    ASSERT_EQ(engine.GetPortState(1, nullptr), 1u);
    ASSERT_EQ(engine.GetPortState(4, nullptr), 1u);

    // COM3 of the last one is plugged before COM4 is refused, and goes again.
    for (const auto& [first, second] : {std::pair{1u, 2u}, std::pair{2u, 1u}, std::pair{3u, 4u}}) {
        const tandemix::protocol::QmZelkPair onPhysical{first, second, 0, 0, 1, 0};
        EXPECT_EQ(ThrownBy([&] { engine.AddPair(&onPhysical); }).first, platform::ERROR_DUP_NAME)
            << first << "-" << second;
    }
    const tandemix::protocol::QmZelkPair loopback{1, 0, 0, 0, 1, 0};
    EXPECT_EQ(ThrownBy([&] { engine.AddLoopback(&loopback); }).first, platform::ERROR_DUP_NAME);
    // Nothing half made: no link, no alias, no port object, no stored pair.
    for (const char* name : {"COM1", "COM2", "COM3", "COM4", "COM1_ZELK_OVL", "COM4_ZELK_OVL"}) {
        EXPECT_TRUE(Eventually([&] { return !DosNameDefined(name); }, 10000ms)) << name;
    }
    for (const std::uint32_t number : {1u, 2u, 3u, 4u}) {
        EXPECT_FALSE(engine.FindPort(number)) << number;
        EXPECT_TRUE(Eventually([&] { return QmZelGetPortIndex(number) == 0xFFFFFFFFu; }, 10000ms))
            << number;
    }
    EXPECT_TRUE(engine.Core().Connections().empty());

    const tandemix::protocol::QmZelkPair pair{5, 6, 0, 0, 1, 0};
    engine.AddPair(&pair);
    const tandemix::protocol::QmZelkPair echo{9, 0, 0, 0, 1, 0};
    engine.AddLoopback(&echo);
    Exchange(engine);
    Echo(engine);
    EXPECT_EQ(engine.Core().Connections().size(), 3u);
}

// A stored pair whose number a serial port of the machine has taken since (here: stored while
// the port was not there) is not plugged at the enable, and stays stored; every other pair and
// loopback is plugged.
TEST_F(ZelkEngineIntegrationTest, AStoredPairOnAForeignSerialPortDoesNotStopTheOthers) {
    {
        FakeTreeEngine engine(tree_->Roots());
        engine.Start();
        engine.Enable(1);
        for (const tandemix::protocol::QmZelkPair& pair :
             {tandemix::protocol::QmZelkPair{1, 2, 0, 0, 1, 0},
              tandemix::protocol::QmZelkPair{5, 6, 0, 0, 1, 0}}) {
            engine.AddPair(&pair);
        }
        const tandemix::protocol::QmZelkPair loopback{9, 0, 0, 0, 1, 0};
        engine.AddLoopback(&loopback);
        ASSERT_EQ(engine.Core().Connections().size(), 5u);
    }
    EXPECT_FALSE(DosNameDefined("COM1"));
    tree_->AddUart("ttyS0", 0, 4);
    {
        FakeTreeEngine engine(tree_->Roots());
        engine.Start();
        ASSERT_TRUE(engine.IsEnabledInSettings());
        engine.Enable(1);
        ASSERT_EQ(engine.GetPortState(1, nullptr), 1u);
        Exchange(engine, {1, 2});
        Echo(engine);
        EXPECT_FALSE(engine.FindPort(1));
        EXPECT_FALSE(engine.FindPort(2));
        EXPECT_FALSE(DosNameDefined("COM1_ZELK_OVL"));
        EXPECT_FALSE(DosNameDefined("COM2"));
        EXPECT_EQ(engine.Core().Connections().size(), 5u);
        // A disable and an enable again: the same.
        engine.Enable(0);
        engine.Enable(1);
        Exchange(engine, {1, 2});
        EXPECT_FALSE(engine.FindPort(2));
    }
    // The pair on COM1 is still stored.
    FakeTreeEngine engine(tree_->Roots());
    EXPECT_EQ(engine.Core().Connections().size(), 5u);
}

// Many stored pairs and loopbacks are plugged together at the enable: every ring is built over
// ports that the driver took up, data passes on the first and the last pair, and a disable and an
// enable again leave and bring back the same.
TEST_F(ZelkEngineIntegrationTest, ManyStoredRingsArePluggedTogetherAtTheEnable) {
    constexpr std::uint32_t kPairs = 24;
    constexpr std::uint32_t kFirstLoopback = 5 + 2 * kPairs;
    std::set<std::uint32_t> numbers;
    {
        FakeTreeEngine engine(tree_->Roots());
        engine.Start();
        for (std::uint32_t i = 0; i < kPairs; ++i) {
            const tandemix::protocol::QmZelkPair pair{5 + 2 * i, 6 + 2 * i, 0, 0, 1, 0};
            engine.AddPair(&pair);
            numbers.insert({pair.PortNo1, pair.PortNo2});
        }
        for (std::uint32_t number = kFirstLoopback; number < kFirstLoopback + 4; ++number) {
            const tandemix::protocol::QmZelkPair loopback{number, 0, 0, 0, 1, 0};
            engine.AddLoopback(&loopback);
            numbers.insert(number);
        }
    }
    FakeTreeEngine engine(tree_->Roots());
    engine.Start();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        engine.Enable(1);
        std::set<std::uint32_t> built;
        for (const auto& entry : engine.Core().RefreshNodes()) {
            built.insert(entry.first);
        }
        EXPECT_EQ(built, numbers);
        for (const std::uint32_t number : numbers) {
            EXPECT_TRUE(Eventually([&] { return TakenUp(engine, number); }, 10000ms)) << number;
        }
        for (const std::uint32_t first : {5u, 3 + 2 * kPairs}) {
            LinkProgram one(Link(first));
            LinkProgram two(Link(first + 1));
            ASSERT_TRUE(one.IsOpen() && two.IsOpen()) << first;
            ASSERT_TRUE(one.Write("over the pair"));
            EXPECT_EQ(two.Read(13, 10000ms), "over the pair") << first;
        }
        engine.Enable(0);
        for (const std::uint32_t number : numbers) {
            EXPECT_FALSE(Linked(number)) << number;
            EXPECT_FALSE(engine.FindPort(number)) << number;
        }
    }
}

// Clients that add, list and remove pairs of their own at once, while two others race for one
// number: each command answers as it would alone, the race has one winner, and what is left
// plugged, linked and stored is exactly the winner's pair.
TEST_F(ZelkEngineIntegrationTest, CommandsOfManyClientsAtOnceLeaveEveryPortRight) {
    constexpr std::uint32_t kClients = 6;
    constexpr int kRounds = 4;
    FakeTreeEngine engine(tree_->Roots());
    engine.Start();
    engine.Enable(1);
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (std::uint32_t client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] {
            const tandemix::protocol::QmZelkPair pair{20 + 2 * client, 21 + 2 * client, 0, 0, 1, 0};
            for (int round = 0; round < kRounds; ++round) {
                std::vector<tandemix::protocol::QmZelkPortRecord> records;
                try {
                    engine.AddPair(&pair);
                    engine.FillPortRecords(records);
                    engine.RemovePair(pair.PortNo1, pair.PortNo2);
                } catch (COkvException* caught) {
                    okvlib::OwnException(caught);
                    ++failures;
                }
                // The list taken between its add and its remove shows the client's pair.
                const auto listed = std::count_if(records.begin(), records.end(), [&](auto& r) {
                    return r.Physical == 0 && r.Pair.PortNo1 == pair.PortNo1 &&
                           r.Pair.PortNo2 == pair.PortNo2;
                });
                failures += listed == 1 ? 0 : 1;
            }
        });
    }
    std::atomic<int> winners{0};
    std::vector<std::thread> racers;
    for (const std::uint32_t partner : {51u, 53u}) {
        racers.emplace_back([&, partner] {
            const tandemix::protocol::QmZelkPair pair{52, partner, 0, 0, 1, 0};
            try {
                engine.AddPair(&pair);
                ++winners;
            } catch (COkvException* caught) {
                EXPECT_EQ(okvlib::OwnException(caught)->Error, 52u);
            }
        });
    }
    for (std::thread& thread : clients) {
        thread.join();
    }
    for (std::thread& thread : racers) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(winners.load(), 1);
    const ZelkConnectionMap stored = engine.Core().Connections();
    ASSERT_EQ(stored.size(), 2u);
    const std::uint32_t partner = stored.at(52).PortNo2;
    for (std::uint32_t number = 20; number < 20 + 2 * kClients; ++number) {
        EXPECT_FALSE(Linked(number)) << number;
        EXPECT_FALSE(engine.FindPort(number)) << number;
        EXPECT_EQ(QmZelGetPortIndex(number), 0xFFFFFFFFu) << number;
    }
    const std::uint32_t loser = partner == 51 ? 53 : 51;
    EXPECT_FALSE(engine.FindPort(loser));
    EXPECT_EQ(QmZelGetPortIndex(loser), 0xFFFFFFFFu);
    EXPECT_TRUE(
        Eventually([&] { return TakenUp(engine, 52) && TakenUp(engine, partner); }, 10000ms));
    std::set<std::uint32_t> built;
    for (const auto& entry : engine.Core().RefreshNodes()) {
        built.insert(entry.first);
    }
    EXPECT_EQ(built, (std::set<std::uint32_t>{52, partner}));
}

std::string TargetOf(const std::string& name) {
    std::string target;
    return platform::QueryDosName(name.c_str(), target) != 0 ? target : std::string();
}

// With the device layer's link COM1 -> ttyS0, a pair on COM1 overlaps the UART: while it is
// plugged COM1 leads to the virtual port (data flows through the pair) and COM1_ZELK_OVL to the
// UART; a remove, a disable and a stop each give COM1 back to the UART and leave no alias. The
// device layer leaves the name to the port meanwhile, and its stop removes the link at the end.
TEST_F(ZelkEngineIntegrationTest, AnOverlappedPairTakesTheSystemPortsNameAndGivesItBack) {
    tree_->AddUart("ttyS0", 0, 4);
    const std::string uart = tree_->Dev() + "/ttyS0";
    platform::devices::SystemPortLinks system(tree_->Roots(), [](const std::string& name) {
        return CDisplacedNamesJournal().Holds(name);
    });
    ASSERT_EQ(system.Start(), platform::ERROR_SUCCESS);
    ASSERT_EQ(TargetOf("COM1"), uart);
    const auto givenBack = [&] {
        return Eventually(
            [&] { return TargetOf("COM1") == uart && TargetOf("COM1_ZELK_OVL").empty(); }, 10000ms);
    };
    const tandemix::protocol::QmZelkPair pair{1, 2, 0, 0, 1, 0};
    const auto overlapped = [&](CZelkEngine& engine) {
        ASSERT_TRUE(Eventually([&] { return TakenUp(engine, 1) && TakenUp(engine, 2); }, 10000ms));
        EXPECT_EQ(TargetOf("COM1_ZELK_OVL"), uart);
        EXPECT_TRUE(platform::driver::PtyInstance::IsTerminalPath(TargetOf("COM1"))) << TargetOf("COM1");
        system.Refresh();  // the device layer leaves the taken name alone
        EXPECT_TRUE(platform::driver::PtyInstance::IsTerminalPath(TargetOf("COM1"))) << TargetOf("COM1");
        LinkProgram one(Link(1));
        LinkProgram two(Link(2));
        ASSERT_TRUE(one.IsOpen() && two.IsOpen());
        ASSERT_TRUE(Eventually([&] { return Opened(engine, 1) && Opened(engine, 2); }, 10000ms));
        ASSERT_TRUE(one.Write("ping from 1"));
        EXPECT_EQ(two.Read(11, 10000ms), "ping from 1");
        ASSERT_TRUE(two.Write("pong from 2"));
        EXPECT_EQ(one.Read(11, 10000ms), "pong from 2");
        std::vector<tandemix::protocol::QmZelkPortRecord> records;
        engine.FillPortRecords(records);
        std::map<std::uint32_t, std::uint32_t> flags;
        for (const auto& record : records) {
            if (record.Physical == 0) {
                flags[record.Pair.PortNo1] = record.Overlapped;
            }
        }
        EXPECT_EQ(flags, (std::map<std::uint32_t, std::uint32_t>{{1, 1}, {2, 0}}));
    };
    {
        FakeTreeEngine engine(tree_->Roots());
        engine.Start();
        engine.Enable(1);
        ASSERT_EQ(engine.GetPortState(1, nullptr), 1u);
        engine.AddPair(&pair);
        overlapped(engine);
        engine.RemovePair(1, 2);
        EXPECT_TRUE(givenBack());

        engine.AddPair(&pair);
        overlapped(engine);
        engine.Enable(0);
        EXPECT_TRUE(givenBack());
        engine.Enable(1);
        overlapped(engine);
    }
    EXPECT_TRUE(givenBack());
    EXPECT_TRUE(CDisplacedNamesJournal().Entries().empty());
    system.Stop();
    EXPECT_EQ(TargetOf("COM1"), "");
}

}  // namespace
}  // namespace tandemix::testing
