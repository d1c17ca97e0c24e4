#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "src/service/portengine/ComNames.h"
#include "src/service/portengine/tests/EngineFixture.h"

namespace tandemix::testing {
namespace {

using namespace std::chrono_literals;

class SerialPortsEngineTest : public EngineRoot {
protected:
    void SetUp() override {
        EngineRoot::SetUp();
        CreateSerialComm();
        engine_ = std::make_unique<CountingEngine>(logger_, tree_->Roots());
    }
    void TearDown() override {
        engine_.reset();
        EngineRoot::TearDown();
    }
    // Runs the engine and waits for its first enumeration.
    void RunEngine() {
        engine_->Run();
        ASSERT_TRUE(engine_->WaitFirstEnumeration(10000));
        ASSERT_TRUE(Eventually([&] { return engine_->Finished() >= 1; }));
    }

    std::unique_ptr<CountingEngine> engine_;
};

TEST(ComNamesTest, ScansAsTheEnginesRead) {
    struct Case {
        const char* text;
        int fields;
        std::uint32_t number;
        std::uint32_t instance;
    };
    const Case cases[] = {
        {"COM5", 1, 5, 0},  {"COM12-0003", 2, 12, 3},   {"COM12-3", 2, 12, 3},
        {"COM7-", 1, 7, 0}, {"COM8-12345", 2, 8, 1234}, {"com5", 0, 0, 0},
        {"COMX", 0, 0, 0},  {"LPT1", 0, 0, 0},          {"COM99999999999", 0, 0, 0}};
    for (const Case& c : cases) {
        std::uint32_t number = 0;
        std::uint32_t instance = 0;
        EXPECT_EQ(ScanComName(c.text, &number, &instance), c.fields) << c.text;
        if (c.fields > 0) {
            EXPECT_EQ(number, c.number) << c.text;
        }
        if (c.fields > 1) {
            EXPECT_EQ(instance, c.instance) << c.text;
        }
    }
}

TEST_F(SerialPortsEngineTest, FirstEnumerationEndsTheWaitAndFindsDosNames) {
    DefineComLink(3);
    DefineComLink(4);
    engine_->SetOwn({4});
    EXPECT_FALSE(engine_->WaitFirstEnumeration(0));
    EXPECT_TRUE(logger_->Contains(
        "CSerialPortsEngine::WaitFirstEnumeration:  (1129): First enumeration was never "
        "started. Timeout = 0ms."));
    RunEngine();
    EXPECT_TRUE(engine_->WaitFirstEnumeration(0));
    EXPECT_TRUE(logger_->Contains(
        "CSerialPortsEngine::WaitFirstEnumeration:  (1122): First enumeration was finished."));
    std::uint32_t state = 7;
    EXPECT_EQ(engine_->GetPortState(3, &state), 1u);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(engine_->GetPortState(3, nullptr), 1u);
    // The engine's own port is neither a system port nor listed by the probe.
    EXPECT_EQ(engine_->GetPortState(4, &state), 0u);
    EXPECT_EQ(engine_->GetListedPorts(), (std::set<std::uint32_t>{3}));
    ASSERT_TRUE(engine_->listed.WaitForCount(1));
    EXPECT_EQ(engine_->listed.Values(), (std::vector<std::uint32_t>{3}));
}

TEST_F(SerialPortsEngineTest, TheDeviceTableMarksOwnPortsThatThisEngineHasNotPlugged) {
    tree_->AddUart("ttyS0", 0, 4);  // a real UART: COM1
    tree_->AddUart("ttyS1", 1, 0);  // an 8250 of type 0 has no UART behind it: not listed
    tree_->AddUsbSerial("ttyUSB0", "1-2", "0403", "6001", "A50285BI", "FT232R USB UART");
    tree_->AddOwnPort("COM7", 3);  // a port of our own driver layer
    tree_->AddOwnPort("COM9", 4);  // ... and one this engine has plugged
    engine_->SetOwn({9});
    engine_->EnumeratePorts(engine_->GetSkipPattern());
    auto states = engine_->GetPortStates();
    EXPECT_EQ(states.count(2), 0u);
    EXPECT_EQ(states.count(9), 0u);
    ASSERT_EQ(states.count(1), 1u);
    EXPECT_EQ(states[1], 0u);
    ASSERT_EQ(states.count(7), 1u);
    EXPECT_EQ(states[7], 1u);
    states.erase(1);
    states.erase(7);
    ASSERT_EQ(states.size(), 1u);  // the USB adapter, under the number the table gave it
    EXPECT_EQ(states.begin()->second, 0u);
    const std::uint32_t usb = states.begin()->first;
    // Every COM number seen is listed, the engine's own plugged ports included.
    EXPECT_EQ(engine_->GetListedPorts(), (std::set<std::uint32_t>{1, 7, 9, usb}));
    // A device that goes away leaves the map.
    tree_->RemoveTerminal("ttyS0");
    engine_->EnumeratePorts(engine_->GetSkipPattern());
    EXPECT_EQ(engine_->GetPortState(1, nullptr), 0u);
    EXPECT_EQ(engine_->unlisted.Values(), (std::vector<std::uint32_t>{1}));
}

TEST_F(SerialPortsEngineTest, AnOwnPortUnpluggedDuringAnEnumerationIsNotTakenForSomebodyElses) {
    tree_->AddOwnPort("COM7", 3);
    engine_->SetOwn({7});
    // The pass has listed COM7's device; before it asks whether 7 is ours, the port goes.
    bool unplugged = false;
    engine_->beforeHasPort = [&](std::uint32_t number) {
        if (number != 7 || unplugged) {
            return;
        }
        unplugged = true;
        std::filesystem::remove(tree_->Links() + "/COM7");
        engine_->SetOwn({});
        engine_->NoteOwnPortsChanged();
    };
    engine_->EnumeratePorts(engine_->GetSkipPattern());
    EXPECT_TRUE(unplugged);
    EXPECT_EQ(engine_->GetPortState(7, nullptr), 0u);
    EXPECT_TRUE(engine_->GetListedPorts().empty());
    EXPECT_TRUE(logger_->Contains("Own ports changed during the enumeration (pass 1)"));
}

TEST_F(SerialPortsEngineTest, AnOwnPortThatComesAndGoesInEveryPassIsNeverTakenForSomebodyElses) {
    // With many clients adding and removing pairs, own ports change during every pass, so the
    // passes run out and the last list is stored as it is: it still must not hold an own port
    // as somebody else's, or the next add of that number is plugged over a name that is free.
    tree_->AddOwnPort("COM7", 3);
    engine_->SetOwn({7});
    bool plugged = true;
    int unplugs = 0;
    engine_->beforeHasPort = [&](std::uint32_t number) {
        if (number == 7 && plugged) {  // listed, then unplugged before it is asked about
            std::filesystem::remove(tree_->Links() + "/COM7");
            engine_->SetOwn({});
            plugged = false;
            ++unplugs;
            engine_->NoteOwnPortsChanged();
        } else if (number == 8 && !plugged) {  // and plugged again before the next listing
            tree_->AddLink("COM7", tree_->Dev() + "/pts/3");
            engine_->SetOwn({7});
            plugged = true;
        }
    };
    engine_->EnumeratePorts(engine_->GetSkipPattern());
    EXPECT_GE(unplugs, 4);
    EXPECT_TRUE(logger_->Contains("Own ports changed during the enumeration (pass 3)"));
    EXPECT_EQ(engine_->GetPortState(7, nullptr), 0u);
}

TEST_F(SerialPortsEngineTest, ListChangesAreReportedInAscendingOrder) {
    DefineComLink(9);
    DefineComLink(2);
    RunEngine();
    ASSERT_TRUE(engine_->listed.WaitForCount(2));
    EXPECT_EQ(engine_->listed.Values(), (std::vector<std::uint32_t>{2, 9}));
    ASSERT_NE(platform::DefineDosName(platform::DDD_REMOVE_DEFINITION, "COM9", nullptr), 0);
    DefineComLink(5);
    DefineComLink(1);
    engine_->EnumeratePorts(engine_->GetSkipPattern());
    ASSERT_TRUE(engine_->listed.WaitForCount(4));
    EXPECT_EQ(engine_->listed.Values(), (std::vector<std::uint32_t>{2, 9, 1, 5}));
    EXPECT_EQ(engine_->unlisted.Values(), (std::vector<std::uint32_t>{9}));
    EXPECT_EQ(engine_->GetPortState(9, nullptr), 0u);
}

// How many of the device map's values have names that begin with the prefix.
int SerialCommValuesNamed(const std::string& prefix) {
    using namespace platform::registry;
    HKEY key = nullptr;
    if (OpenKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", KEY_READ, &key) != 0) {
        return 0;
    }
    int count = 0;
    std::string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    for (std::uint32_t index = 0; EnumerateValueEntry(key, index, &name, &type, &data) == 0;
         ++index) {
        count += name.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    CloseKey(key);
    return count;
}

TEST_F(SerialPortsEngineTest, ARegistryChangeIsEnumeratedOncePerBurst) {
    // Each pass notes when it began (0 before the burst, 1 during it, 2 after it), how many of
    // the burst's changes were in the map then, and whether the probe was.
    std::atomic<int> phase{0};
    engine_->beforeEnumeration = [&] {
        return phase.load() * 100 + SerialCommValuesNamed("\\Device\\Burst") * 10 +
               SerialCommValuesNamed("\\Device\\Probe");
    };
    const auto passes = [&](std::size_t from) {
        const auto all = engine_->enumerated.Values();
        return std::vector<int>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    };
    RunEngine();
    // What the start-up still asks for is mostly over once a pass that saw the probe has ended.
    DefineComLink(5);
    AnnounceSerialPort("\\Device\\Probe", "COM5");
    ASSERT_TRUE(Eventually(
        [&] {
            const auto seen = passes(0);
            return std::any_of(seen.begin(), seen.end(), [](int p) { return p % 10 == 1; });
        },
        5000ms));
    const std::size_t before = engine_->enumerated.Values().size();

    DefineComLink(6);
    // A burst: five changes one after another (each durable write of the store takes some tens of
    // milliseconds). Enumerating at each change would begin a pass between them; waiting for the
    // burst to settle begins none until it is over. One request made before the burst may still
    // begin its pass in the middle of it.
    phase = 1;
    auto last = std::chrono::steady_clock::now();
    const auto begin = last;
    auto longestGap = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 5; ++i) {
        AnnounceSerialPort("\\Device\\Burst" + std::to_string(i), "COM6");
        const auto now = std::chrono::steady_clock::now();
        longestGap = std::max(longestGap, now - last);
        last = now;
    }
    phase = 2;
    // The machine may be too busy to keep the changes within the engine's settling time (100 ms
    // between changes, 400 ms in all).
    const bool tight = longestGap < 70ms && last - begin < 300ms;
    // Waits for a pass that saw the whole burst.
    ASSERT_TRUE(Eventually(
        [&] {
            const auto seen = passes(before);
            return std::any_of(seen.begin(), seen.end(), [](int p) { return p % 100 / 10 == 5; });
        },
        5000ms));
    EXPECT_EQ(engine_->GetPortState(6, nullptr), 1u);
    if (tight) {
        const auto seen = passes(before);
        const auto during =
            std::count_if(seen.begin(), seen.end(), [](int p) { return p / 100 == 1; });
        EXPECT_LE(during, 1) << "passes begun during the burst: " << during;
    }
    // A later change is seen again.
    DefineComLink(7);
    AnnounceSerialPort("\\Device\\Serial9", "COM7");
    ASSERT_TRUE(Eventually([&] { return engine_->GetPortState(7, nullptr) == 1; }, 5000ms));
}

TEST_F(SerialPortsEngineTest, AChangeWhileSuspendedIsEnumeratedAfterTheResume) {
    RunEngine();
    const int start = engine_->Finished();
    engine_->SuspendPortRefresh();
    EXPECT_EQ(engine_->IsRefreshSuspended(0), 1u);
    DefineComLink(8);
    AnnounceSerialPort("\\Device\\Serial0", "COM8");
    // Neither the threads nor a caller enumerate while suspended, and the maps stay.
    engine_->EnumeratePorts(engine_->GetSkipPattern());
    EXPECT_FALSE(Eventually([&] { return engine_->Finished() > start; }, 500ms));
    EXPECT_EQ(engine_->GetPortState(8, nullptr), 0u);
    engine_->ResumePortRefresh();
    EXPECT_EQ(engine_->IsRefreshSuspended(0), 0u);
    ASSERT_TRUE(Eventually([&] { return engine_->GetPortState(8, nullptr) == 1; }, 5000ms));
    EXPECT_TRUE(logger_->Contains("CSerialPortsEngine::SuspendPortRefresh:  (868): -> <SUSPEND>"));
    EXPECT_TRUE(
        logger_->Contains("CSerialPortsEngine::ResumePortRefresh:  (876): <SUSPEND> -> <RESUME>"));
}

TEST_F(SerialPortsEngineTest, TheWatcherFollowsAMapThatIsCreatedLater) {
    using namespace platform::registry;
    ASSERT_EQ(DeleteTree(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP"), 0u);
    RunEngine();
    DefineComLink(11);
    AnnounceSerialPort("\\Device\\Serial0", "COM11");
    ASSERT_TRUE(Eventually([&] { return engine_->GetPortState(11, nullptr) == 1; }, 5000ms));
    // Now the key exists and is watched.
    DefineComLink(12);
    AnnounceSerialPort("\\Device\\Serial1", "COM12");
    ASSERT_TRUE(Eventually([&] { return engine_->GetPortState(12, nullptr) == 1; }, 5000ms));
}

TEST_F(SerialPortsEngineTest, EnumerationsNeverOverlap) {
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            for (int j = 0; j < 25; ++j) {
                engine_->EnumeratePorts(engine_->GetSkipPattern());
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(engine_->Finished(), 100);
    EXPECT_FALSE(engine_->overlapped);
}

TEST_F(SerialPortsEngineTest, EnableRequestsRunInOrderOnOneWorker) {
    const std::uint32_t values[] = {1, 0, 1, 0, 0, 1};
    for (std::uint32_t value : values) {
        engine_->EnablePortsInThread(value);
    }
    ASSERT_TRUE(engine_->enables.WaitForCount(6));
    EXPECT_EQ(engine_->enables.Values(), (std::vector<std::uint32_t>{1, 0, 1, 0, 0, 1}));
    // A disable followed by an enable ends enabled.
    EXPECT_EQ(engine_->IsEnabled(), 1u);
    EXPECT_TRUE(logger_->Contains(
        "CSerialPortsEngine::EnablePortsInThread:  (1184): Create EnablePortsThread(0) THREAD..."));
    EXPECT_TRUE(
        logger_->Contains("CSerialPortsEngine::EnablePortsThread:  (1204): Enable(1) "
                          "using THREAD [TID:"));
}

TEST_F(SerialPortsEngineTest, EnablingEnumeratesNothingWhileTheRefreshIsSuspended) {
    engine_->Enable(2);
    EXPECT_EQ(engine_->IsEnabled(), 2u);
    EXPECT_EQ(engine_->Finished(), 0);
    EXPECT_TRUE(logger_->Contains(
        "CSerialPortsEngine::Enable:  (1156): Enumerate before enabling (skip pattern: "
        "QUILLOMARK\\)..."));
    // The suspension ends with the enable.
    EXPECT_EQ(engine_->IsRefreshSuspended(0), 0u);
    engine_->Enable(0);
    EXPECT_EQ(engine_->IsEnabled(), 0u);
}

TEST_F(SerialPortsEngineTest, StoppingJoinsTheWorkerAndRefusesLaterRequests) {
    for (int i = 0; i < 50; ++i) {
        engine_->EnablePortsInThread(static_cast<std::uint32_t>(i % 2));
    }
    engine_->StopThreads();
    const auto ran = engine_->enables.Values().size();
    engine_->EnablePortsInThread(1);
    EXPECT_EQ(engine_->enables.Values().size(), ran);
    EXPECT_TRUE(logger_->Contains("Engine is stopping. Enable(1) refused."));
    // Stopping twice finds nothing to stop.
    engine_->StopThreads();
}

TEST_F(SerialPortsEngineTest, AnEngineDeletedWithQueuedRequestsLeavesNoThreadBehind) {
    for (int round = 0; round < 20; ++round) {
        auto engine = std::make_unique<CountingEngine>(logger_, tree_->Roots());
        engine->Run();
        for (int i = 0; i < 5; ++i) {
            engine->EnablePortsInThread(1);
        }
        engine.reset();
    }
}

TEST_F(SerialPortsEngineTest, AnEngineWhoseThreadsNeverRanStopsCleanly) {
    engine_.reset();
    EXPECT_TRUE(
        logger_->Contains("CSerialPortsEngine::CSerialPortsEngine:  (276): End constructor."));
}

}  // namespace
}  // namespace tandemix::testing
