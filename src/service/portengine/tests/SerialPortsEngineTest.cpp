#include <gtest/gtest.h>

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
        engine_ = std::make_unique<CountingEngine>(logger_);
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

TEST_F(SerialPortsEngineTest, ARegistryChangeIsEnumeratedOncePerBurst) {
    RunEngine();
    // Let the start settle: the watcher's own first pass may ask for one refresh.
    const int start = engine_->Finished();
    DefineComLink(6);
    for (int i = 0; i < 5; ++i) {
        AnnounceSerialPort("\\Device\\Serial" + std::to_string(i), "COM6");
    }
    ASSERT_TRUE(Eventually([&] { return engine_->GetPortState(6, nullptr) == 1; }, 5000ms));
    // The burst is enumerated exactly once: nothing more follows within a refresh period.
    EXPECT_FALSE(Eventually([&] { return engine_->Finished() > start + 1; }, 700ms));
    EXPECT_EQ(engine_->Finished(), start + 1);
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
        auto engine = std::make_unique<CountingEngine>(logger_);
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
