/*
 * Exercises the base class of the port engines over a fake driver back end: the driver session it
 * opens and closes, the fate of plugs that are refused, cancelled, unclaimed or still in flight at
 * destruction, and the SERIALCOMM values that announce ports. The fixture sets the back end and
 * the publisher as driver options before an engine is built, and clears them only after the engine
 * is gone. Only one session can be open at a time, so a test either builds the engine or opens the
 * session itself first. Plugs finish asynchronously, which is why many checks poll the driver, the
 * registry or the log.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/driver/FakeBackEnd.h"
#include "platform/driver/qmzelapi.h"
#include "src/service/portengine/SerialCommPublisher.h"
#include "src/service/portengine/ServiceLogger.h"
#include "src/service/portengine/VirtualPortsEngineBase.h"
#include "src/service/portengine/tests/EngineFixture.h"

namespace tandemix::testing {
namespace {

using namespace std::chrono_literals;

class BusEngine : public CVirtualPortsEngineBase {
public:
    BusEngine()
        : CVirtualPortsEngineBase("qmzelksrv", 0x00050905, "ZELK", nullptr, "QUILLOMARK\\", 1) {}
    // Stops the threads while this class's overrides still exist; in the base destructor a virtual
    // call would no longer reach them.
    ~BusEngine() override { StopThreads(); }
    // These tests plug no port objects.
    VirtualPortPtr CreatePortObject(std::uint32_t, const char*, const std::string&,
                                    const std::string&, const std::string&, std::uint32_t,
                                    const char*, std::uint32_t) override {
        return nullptr;
    }
    std::string GetDeviceDescription() override { return ""; }
};

// The values of SERIALCOMM: value name -> COM name.
std::map<std::string, std::string> SerialCommValues() {
    using namespace platform::registry;
    std::map<std::string, std::string> values;
    HKEY key = nullptr;
    if (OpenKey(HKEY_LOCAL_MACHINE, kSerialCommPath, KEY_READ, &key) != 0) {
        // A key that cannot be opened gives an empty map, so a check for no values holds whether
        // the key is missing or just empty.
        return values;
    }
    std::string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    // The first nonzero status ends the walk, normally because the index has passed the last
    // value.
    for (std::uint32_t i = 0; EnumerateValueEntry(key, i, &name, &type, &data) == 0; ++i) {
        values[name] = DecodeString(data.data(), data.size());
    }
    CloseKey(key);
    return values;
}

class EngineBaseTest : public EngineRoot {
protected:
    void SetUp() override {
        EngineRoot::SetUp();
        fake_ = std::make_shared<platform::driver::FakeBackEnd>();
        // In place before a test builds its engine, because the engine's constructor already opens
        // the driver session.
        platform::driver::SetDriverOptions(
            {fake_, std::make_shared<CSerialCommPublisher>(logger_)});
        g_pServiceLogger = logger_;
    }
    void TearDown() override {
        // Destroyed first: the destructor still stops the bus, closes the session and logs, so it
        // needs the driver options and the logger.
        engine_.reset();
        platform::driver::SetDriverOptions({});
        g_pServiceLogger.reset();
        EngineRoot::TearDown();
    }
    // Called by the tests rather than by SetUp, so that a test can take the session before an
    // engine does.
    void Build() { ASSERT_NO_THROW(engine_ = std::make_unique<BusEngine>()); }
    CVirtualPortsEngineBase::BusRequestPtr Plug(std::uint32_t number, const std::string& name,
                                                std::uint32_t* status) {
        // The number is passed twice, so the expected log lines show the same value for pPort and
        // vPort.
        return engine_->PlugPortRequest(0xFFFFFFFF, number, number, name, "",
                                        "Quillomark Virtual Serial Port", 0, status);
    }
    static bool Gone(std::uint32_t number) {
        // 0xFFFFFFFF is the answer for a number the driver does not have; 0 is a valid index.
        // Polled for up to five seconds, since a removal may finish after the call that caused it.
        return Eventually([&] { return QmZelGetPortIndex(number) == 0xFFFFFFFF; }, 5000ms);
    }

    std::shared_ptr<platform::driver::FakeBackEnd> fake_;
    std::unique_ptr<BusEngine> engine_;
    // For a plug a test starts itself: its completion may come after the test body, until the
    // engine and the driver session are gone in TearDown, so it must outlive the body.
    platform::OVERLAPPED plugOverlapped_;
};

TEST(ManagerSignalTest, ValuesAreNamedForTheLogs) {
    // Covers both sides of the gaps: 17 is named and 18 is not, 99 is not and 100 is, and below
    // the named default -1 comes the unknown -2.
    const std::pair<std::int32_t, const char*> cases[] = {
        {-1, "ePortManagerSignal_DefaultValue"},
        {0, "ePortManagerSignal_SessionOpened"},
        {7, "ePortManagerSignal_PlugPort"},
        {17, "ePortManagerSignal_EndOfDeviceListNotificaction"},
        {100, "ePortManagerIO_PortPlugResult"},
        {101, "ePortManagerIO_PortPerfPlugResult"},
        {18, "Unknown signal"},
        {50, "Unknown signal"},
        {99, "Unknown signal"},
        {-2, "Unknown signal"},
    };
    for (const auto& [value, name] : cases) {
        VirtualPortManagerSignal signal(static_cast<VIRTUAL_PORT_MANAGER_SIGNAL>(value));
        EXPECT_STREQ(signal.m_pszName, name) << value;
    }
}

TEST_F(EngineBaseTest, ASecondSessionFailsConstructionAndLeavesTheFirstOpen) {
    // The test holds the session itself, so the engine's constructor finds it taken and must
    // throw.
    ASSERT_NE(QmZelInitApi(), nullptr);
    try {
        BusEngine engine;
        FAIL() << "built without a session";
    } catch (COkvException* caught) {
        // The exception is thrown as a pointer, so the handler has to take ownership of it.
        auto error = okvlib::OwnException(caught);
        EXPECT_EQ(error->Error, platform::ERROR_ALREADY_EXISTS);
        EXPECT_EQ(error->Module, "VirtualPortsEngineBase");
        EXPECT_EQ(error->Line, 127u);
    }
    // The engine did not close the session it never opened.
    EXPECT_EQ(QmZelSetProductInfo("ZELK"), 1);
    // Answering 1 shows the session was still open; closing without one answers 0, as the next
    // test checks.
    EXPECT_EQ(QmZelCloseApi(), 1);
}

TEST_F(EngineBaseTest, DestroyingClosesTheSessionOnceAfterTheBusStops) {
    Build();
    EXPECT_EQ(engine_->IsStopping(), 0u);
    engine_.reset();
    const auto entries = logger_->Entries();
    // Both positions start one past the last entry, meaning not found. If the stop line is missing
    // the first comparison below fails, and if the end line is missing the second does.
    std::size_t stopped = entries.size();
    std::size_t ended = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].text.find("ZelApi_IO") != std::string::npos &&
            entries[i].text.find("Stop: (147)") != std::string::npos) {
            stopped = i;
        }
        if (entries[i].text.find("(179): End destructor.") != std::string::npos) {
            ended = i;
        }
    }
    EXPECT_LT(stopped, ended);
    EXPECT_LT(ended, entries.size());
    // The session is gone: a new one opens.
    EXPECT_EQ(QmZelCloseApi(), 0);
    // The close just above answered 0 because the destructor had already closed the session;
    // opening and closing a new one shows that the driver is usable again.
    ASSERT_NE(QmZelInitApi(), nullptr);
    EXPECT_EQ(QmZelCloseApi(), 1);
}

TEST_F(EngineBaseTest, APlugForANumberNobodyWaitsForIsRemovedFromTheDriver) {
    Build();
    struct Case {
        std::uint32_t number;
        const char* name;  // empty: plugged by number
    };
    // The engine has no port object for either number, so the completed plug finds no taker and is
    // unplugged directly. The unnamed case still gets a COM name from its number, as the COM7 line
    // below shows.
    const Case cases[] = {{5, "COM5"}, {7, ""}};
    for (const Case& c : cases) {
        // Starts at a value other than the expected one, so the check proves that the request
        // wrote it.
        std::uint32_t status = 1;
        auto request = Plug(c.number, c.name, &status);
        ASSERT_TRUE(request) << c.number;
        EXPECT_EQ(status, platform::ERROR_IO_PENDING);
        // The log line shows that the engine did the unplugging; Gone then confirms it at the
        // driver.
        ASSERT_TRUE(Eventually([&] {
            return logger_->Contains(
                platform::Format("(249)[Session: -1] directly unplugged: pPort: %u -> vPort: %u",
                                 c.number, c.number));
        }));
        EXPECT_TRUE(Gone(c.number));
    }
    EXPECT_TRUE(logger_->Contains("(243)[Session: -1] plugged NOT FOUND: pPort: 5 -> vPort: 5"));
    // Each port was announced in SERIALCOMM while it existed, and withdrawn.
    EXPECT_TRUE(logger_->Contains("CSerialCommPublisher::Report: publish COM5"));
    EXPECT_TRUE(logger_->Contains("CSerialCommPublisher::Report: unpublish COM7"));
    EXPECT_TRUE(SerialCommValues().empty());
}

TEST_F(EngineBaseTest, PublishedPortsAreVisibleInSerialComm) {
    Build();
    std::uint32_t index = 0xFFFFFFFF;
    std::uint32_t pending = 0;
    // Plugged straight at the driver, not through the engine, so the engine does not remove it as
    // an unclaimed plug. The engine is there to hold the session open.
    ASSERT_EQ(QmZelPluginPortEx("COM9", "", "", nullptr, nullptr, nullptr, 0xFFFFFFFF, 0, &index, 4,
                                &pending, &plugOverlapped_, nullptr, nullptr, nullptr, 0),
              1);
    ASSERT_TRUE(Eventually([&] { return QmZelGetPortIndex(9) != 0xFFFFFFFF; }));
    // Polled separately from the index, because the driver may know the port before its value is
    // written.
    ASSERT_TRUE(Eventually([&] { return !SerialCommValues().empty(); }));
    const auto values = SerialCommValues();
    ASSERT_EQ(values.size(), 1u);
    // The value is named after the driver's index, not the COM number.
    EXPECT_EQ(values.begin()->first, CSerialCommPublisher::ValueName(QmZelGetPortIndex(9)));
    EXPECT_EQ(values.begin()->second, "COM9");
    ASSERT_EQ(QmZelUnplugPortEx(QmZelGetPortIndex(9), "ZELK", 0), 1);
    // Not polled: the value has to be withdrawn by the time the unplug call returns.
    EXPECT_TRUE(SerialCommValues().empty());
}

// Each program's session moves a port to a terminal of its own, and the port is published
// again; its value, which names no terminal, is written once until it is withdrawn.
TEST_F(EngineBaseTest, APortPublishedAgainForANewTerminalIsWrittenOnce) {
    CSerialCommPublisher publisher(logger_);
    // Counts writes through the log, since the registry looks the same after one write as after
    // two of the same value. Unpublish lines do not match, because there "Report: " is followed by
    // "unpublish".
    const auto writes = [&] {
        std::size_t count = 0;
        for (const auto& entry : logger_->Entries()) {
            count += entry.text.find("Report: publish COM5 (index: 3)") != std::string::npos;
        }
        return count;
    };
    const std::map<std::string, std::string> published{
        {CSerialCommPublisher::ValueName(3), "COM5"}};
    publisher.Publish({"COM5", 3, "/dev/pts/1", "/links/COM5"});
    // Only the terminal differs from the first call, so the count must stay at 1.
    publisher.Publish({"COM5", 3, "/dev/pts/2", "/links/COM5"});
    EXPECT_EQ(writes(), 1u);
    EXPECT_EQ(SerialCommValues(), published);
    publisher.Unpublish({"COM5", 3, "/dev/pts/2", "/links/COM5"});
    EXPECT_TRUE(SerialCommValues().empty());
    // The withdrawal ended the earlier publication, so this one is written again and the count
    // becomes 2.
    publisher.Publish({"COM5", 3, "/dev/pts/3", "/links/COM5"});
    EXPECT_EQ(writes(), 2u);
    EXPECT_EQ(SerialCommValues(), published);
}

TEST_F(EngineBaseTest, RefusedPlugRequestsAreCancelledWithTheirStatus) {
    Build();
    struct Case {
        std::uint32_t number;
        const char* name;
        std::uint32_t status;
        const char* logged;
    };
    // The first two are refused for having neither a usable number nor a name. The third has a
    // valid number, but its name is rejected in the driver call, whose GLE 123 is
    // ERROR_INVALID_NAME and comes back as the status.
    const Case cases[] = {
        {0, "", platform::ERROR_INVALID_PARAMETER, nullptr},
        {0xFFFFFFFF, "", platform::ERROR_INVALID_PARAMETER, nullptr},
        {3, "LPT1", platform::ERROR_INVALID_NAME, "(682)QmZelPluginPort() failed. GLE=123."},
    };
    for (const Case& c : cases) {
        std::uint32_t status = 0;
        EXPECT_FALSE(Plug(c.number, c.name, &status)) << c.number;
        EXPECT_EQ(status, c.status) << c.number;
        if (c.logged != nullptr) {
            EXPECT_TRUE(logger_->Contains(c.logged));
        }
    }
    // Nothing is left registered with the bus I/O.
    EXPECT_FALSE(engine_->PlugPortRequestCancel(nullptr));
    // The cancel line is missing both for the refused plugs and for the null request, so neither
    // took the path that cancels a registered plug.
    EXPECT_FALSE(logger_->Contains("PlugPortRequestCancel: (467)"));
}

TEST_F(EngineBaseTest, ACancelledPlugRemovesNoOtherPort) {
    Build();
    // A port of index 0 that the engine does not know.
    std::uint32_t index = 0xFFFFFFFF;
    std::uint32_t pending = 0;
    ASSERT_EQ(QmZelPluginPortEx("COM4", "", "", nullptr, nullptr, nullptr, 0xFFFFFFFF, 0, &index, 4,
                                &pending, &plugOverlapped_, nullptr, nullptr, nullptr, 0),
              1);
    ASSERT_TRUE(Eventually([&] { return QmZelGetPortIndex(4) != 0xFFFFFFFF; }));
    // Twenty plugs, 5 to 24, are cancelled at once, so a cancel may meet its plug before or after
    // the driver finishes it. In both cases the number must go, and COM4 must stay: its index 0 is
    // what an index never filled in could be taken for.
    for (std::uint32_t number = 5; number < 25; ++number) {
        std::uint32_t status = 0;
        auto request = Plug(number, "COM" + std::to_string(number), &status);
        ASSERT_TRUE(request);
        EXPECT_EQ(engine_->PlugPortRequestCancel(request), 1u);
        EXPECT_TRUE(Gone(number));
    }
    EXPECT_TRUE(logger_->Contains("PlugPortRequestCancel: (467)Cancel plug port request"));
    EXPECT_NE(QmZelGetPortIndex(4), 0xFFFFFFFFu);
}

TEST_F(EngineBaseTest, PlugsInFlightAtDestructionEndWithTheBus) {
    Build();
    // None of the eight is waited for, so the destructor may find some finished and others still
    // pending.
    for (std::uint32_t number = 1; number <= 8; ++number) {
        std::uint32_t status = 0;
        EXPECT_TRUE(Plug(number, "COM" + std::to_string(number), &status));
    }
    engine_.reset();
    // Asked without polling: port 1 must already be gone when the destructor returns.
    EXPECT_EQ(QmZelGetPortIndex(1), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace tandemix::testing
