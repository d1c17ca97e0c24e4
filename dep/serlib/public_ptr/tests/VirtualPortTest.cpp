// The product port against the fake driver: a pair through a pass-through node from plug to the
// object's release, refused opens, the plug results, the unplug callback and self reference,
// COM names taken over and given back, stream routing and refreshes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "dep/serlib/public_ptr/SerialRefreshPtr.h"
#include "dep/serlib/public_ptr/ZelkVirtualPortPtr.h"
#include "dep/serlib/public_ptr/testing/RecordingRefreshHelper.h"
#include "dep/serlib/public_ptr/testing/RecordingSerialPort.h"
#include "dep/serlib/public_ptr/tests/VirtualPortTestSupport.h"
#include "platform/driver/DosNames.h"
#include "platform/registry/Registry.h"

namespace tandemix::testing {
namespace {

using ZelkPtr = std::shared_ptr<CZelkVirtualPort>;

// Ports here pass through MakeZelk, PlugZelk and UnplugZelk in that order. A test that needs
// traffic also attaches the ports into a ring, and one that checks the object's release must
// unplug first, since a plugged port holds a reference to itself.
class ZelkPortTest : public PortFixture {
protected:
    // Builds a port, gives it the fake engine and registers it under its number. For an overlapped
    // port the constructor already takes over the COM name and makes the alias from the format, so
    // it can throw before the engine is involved.
    ZelkPtr MakeZelk(std::uint32_t number, std::uint32_t overlapped = 0,
                     const char* format = "COM%d_ZELK_OVL") {
        auto port = std::make_shared<CZelkVirtualPort>(number, "", "Quillomark Virtual Serial Port",
                                                       "ZELK", overlapped, format, logger, 0);
        EXPECT_EQ(port->SetEngine(&engine), 1u);
        engine.Register(number, port);
        return port;
    }
    // Returns once the port can really be opened: the plug has been answered, the created bit has
    // arrived and the driver admits opens. The assertions leave only this helper, so a caller
    // carries on after a failure here.
    void PlugZelk(const ZelkPtr& port) {
        ASSERT_TRUE(port->PostAvailable(1));
        ASSERT_EQ(port->PlugAndWait(), 0u);
        // The success of PlugAndWait does not yet mean that the mask has changed; the created bit
        // is set a little later and has to be awaited.
        ASSERT_TRUE(Eventually(
            [&] { return (port->StateMask() & eVirtualPortStateMask_VirtCreated) != 0; }));
        auto program = engine.Program(port->GetPortName());
        ASSERT_TRUE(program);
        // Without this wait a test could open the port before the driver lets programs in and see
        // a refusal that has nothing to do with its subject.
        ASSERT_TRUE(
            program->WaitUntil([](const FakeProgramState& s) { return s.opensAllowed; }, kWait));
    }
    // As the engine unplugs: the port's unplug step, then the release of its self reference.
    static Signal::TASK_ERROR UnplugZelk(const ZelkPtr& port) {
        // Starts with the default value, so that a Success seen by a test was written by
        // AsyncUnplug.
        Signal::TASK_ERROR result = Signal::eTaskError_DefaultValue;
        port->AsyncUnplug(0, &result);
        // This step lets go of the port's self reference. If it were left out, the object would
        // outlive the test's own pointers.
        port->FinallyUnpluged(0xFFFFFFFFu);
        return result;
    }
};

TEST_F(ZelkPortTest, PairFromPlugToRelease) {
    auto helper = std::make_shared<RecordingRefreshHelper>();
    // The holder is given a bare pointer, so the helper has to outlive it; declaring the helper
    // first ensures that.
    auto holder = std::make_shared<CSerialRefreshHelperHolder>(helper.get());
    // Declared outside the block so that they can tell, after the strong references are gone,
    // whether the ports were really destroyed.
    std::weak_ptr<CZelkVirtualPort> lowerRef, higherRef;
    {
        auto lower = MakeZelk(5);
        auto higher = MakeZelk(6);
        auto pass = std::make_shared<CSerialRefresh_Ptr>(holder, logger);
        // The ring runs from the lower port to the pass-through node, on to the higher port and
        // back to the lower one. Data from COM5 thus crosses the node, while data from COM6
        // reaches its peer directly.
        lower->Attach(pass);
        pass->Attach(higher);
        higher->Attach(lower);
        PlugZelk(lower);
        PlugZelk(higher);
        auto a = engine.Program("COM5");
        auto b = engine.Program("COM6");
        // The second round shows that a closed pair can be opened again. OpenAndWait counts
        // accepted opens, so it returns 1 and then 2.
        for (int round = 1; round <= 2; ++round) {
            ASSERT_EQ(OpenAndWait(a, 10), round);
            ASSERT_EQ(OpenAndWait(b, 20), round);
            ASSERT_TRUE(Eventually([&] { return lower->IsOpened() && higher->IsOpened(); }));
            // The opener's process id is the number the program passed when it opened, and it goes
            // back to 0xFFFFFFFF after the close.
            EXPECT_EQ(lower->OpenerProcessId(), 10u);
            a->Write("to six " + std::to_string(round));
            b->Write("to five " + std::to_string(round));
            EXPECT_TRUE(Received(b, "to six " + std::to_string(round)));
            EXPECT_TRUE(Received(a, "to five " + std::to_string(round)));
            ASSERT_TRUE(CloseAndWait(a));
            ASSERT_TRUE(CloseAndWait(b));
            ASSERT_TRUE(Eventually([&] { return !lower->IsOpened() && !higher->IsOpened(); }));
            EXPECT_EQ(lower->OpenerProcessId(), 0xFFFFFFFFu);
        }
        // Status changes of both ports reached the API side through the pass-through node.
        EXPECT_TRUE(Eventually([&] {
            const auto calls = helper->Calls();
            return std::count(calls.begin(), calls.end(), 5u) > 0 &&
                   std::count(calls.begin(), calls.end(), 6u) > 0;
        }));
        EXPECT_EQ(UnplugZelk(lower), Signal::eTaskError_Success);
        EXPECT_EQ(UnplugZelk(higher), Signal::eTaskError_Success);
        // The ring is taken apart link by link as it was built, so that no reference held by a
        // neighbour can keep a port alive past the block.
        lower->Detach(pass);
        pass->Detach(higher);
        higher->Detach(lower);
        lowerRef = lower;
        higherRef = higher;
    }
    // Polled rather than checked once, as the last reference may be dropped on another thread.
    EXPECT_TRUE(Eventually([&] { return lowerRef.expired() && higherRef.expired(); }));
}

TEST_F(ZelkPortTest, PluggedPortKeepsItselfUntilUnplugged) {
    std::weak_ptr<CZelkVirtualPort> ref;
    ZelkPtr port = MakeZelk(5);
    PlugZelk(port);
    ref = port;
    // Drops the test's own reference while the port is still plugged, leaving the port to keep
    // itself alive.
    port.reset();
    EXPECT_FALSE(ref.expired());  // the self reference
    // A strong reference is needed through the unplug, because that gives up the one the port
    // holds on itself. After the next reset nothing is left to keep the object.
    port = ref.lock();
    ASSERT_TRUE(port);
    EXPECT_EQ(UnplugZelk(port), Signal::eTaskError_Success);
    port.reset();
    EXPECT_TRUE(Eventually([&] { return ref.expired(); }));
}

// Once its ring has been built, a port that has lost its next node refuses an open.
TEST_F(ZelkPortTest, OpenWithoutNextNodeIsRefusedOnce) {
    auto holder = std::make_shared<CSerialRefreshHelperHolder>(nullptr);
    auto port = MakeZelk(5);
    auto pass = std::make_shared<CSerialRefresh_Ptr>(holder, logger);
    // The ring is built before the plug and broken afterwards on purpose: a port that has never
    // had a ring lets an open wait, as the next test shows, and does not refuse it.
    port->Attach(pass);
    pass->Attach(port);
    PlugZelk(port);
    port->Detach(pass);
    pass->Detach(port);
    auto program = engine.Program("COM5");
    // The count of accepted opens stays 0, and the single refusal is checked separately below.
    ASSERT_EQ(OpenAndWait(program, 10), 0);
    EXPECT_EQ(program->State().refusals, 1);
    EXPECT_EQ(port->OpenerProcessId(), 0xFFFFFFFFu);
    EXPECT_TRUE(Eventually([&] { return LogCount("answer 995 not sent") == 1; }));
    EXPECT_EQ(LogCount("COM5: not attached."), 1u);
    // Called for its effect only: without it the self reference would keep the port beyond the
    // test.
    UnplugZelk(port);
}

// The link of a port appears when it is plugged, a moment before the engine has built its ring:
// an open in that moment waits for the ring instead of being refused. A program that closes
// before the ring is there is answered and then closed, as any close during an open is; an
// unplug before the ring never accepts the open.
TEST_F(ZelkPortTest, OpenBeforeTheRingIsBuiltWaitsForIt) {
    enum class Then { BuildRing, CloseFirst, Unplug };
    for (const Then then : {Then::BuildRing, Then::CloseFirst, Then::Unplug}) {
        SCOPED_TRACE(static_cast<int>(then));
        // The log counts below expect exactly one line per pass, so lines from the previous pass
        // have to go.
        logger->Clear();
        auto holder = std::make_shared<CSerialRefreshHelperHolder>(nullptr);
        // Both ports are plugged without being attached to anything, which holds open the moment
        // between the plug and the ring.
        auto lower = MakeZelk(5);
        auto higher = MakeZelk(6);
        PlugZelk(lower);
        PlugZelk(higher);
        auto a = engine.Program("COM5");
        auto b = engine.Program("COM6");
        // The engine and its COM5 program serve all three passes, so counts are compared with
        // their value at the start of the pass and not with fixed numbers.
        const int acceptsBefore = a->State().accepts;
        // Only starts the open. Waiting for an answer here would stall, since none comes before
        // the ring exists.
        ASSERT_TRUE(a->Open(10));
        ASSERT_TRUE(Eventually([&] { return LogCount("the open waits for it") == 1; }));
        EXPECT_EQ(a->State().refusals, 0);
        // The open is pending: the program has been given neither a refusal nor an acceptance.
        EXPECT_EQ(a->State().accepts, acceptsBefore);
        if (then == Then::Unplug) {
            EXPECT_EQ(UnplugZelk(lower), Signal::eTaskError_Success);
            EXPECT_EQ(UnplugZelk(higher), Signal::eTaskError_Success);
            // An unplug ends the waiting open without ever accepting it. There is no ring to take
            // apart in this pass, so it ends here.
            EXPECT_EQ(a->State().accepts, acceptsBefore);
            continue;
        }
        const int closesBefore = a->State().closesFinished;
        if (then == Then::CloseFirst) {
            // Requested while the open still waits, so the port has to remember the close until
            // the ring lets the open proceed.
            a->Close();
        }
        auto pass = std::make_shared<CSerialRefresh_Ptr>(holder, logger);
        lower->Attach(pass);
        pass->Attach(higher);
        higher->Attach(lower);
        // Completing the ring is what releases the waiting open, in both of the remaining cases.
        ASSERT_TRUE(Eventually([&] { return LogCount("goes on") == 1; }));
        if (then == Then::BuildRing) {
            ASSERT_TRUE(a->WaitUntil(
                [&](const FakeProgramState& s) { return s.accepts == acceptsBefore + 1; }, kWait));
            EXPECT_EQ(lower->OpenerProcessId(), 10u);
        } else {
            // The program gave up, but its open is still answered first and closed after that; a
            // finished close marks the end of both steps.
            ASSERT_TRUE(a->WaitUntil(
                [&](const FakeProgramState& s) { return s.closesFinished > closesBefore; }, kWait));
            // Read again at this point because the abandoned open may itself have been counted.
            // The new open must add exactly one to it.
            const int accepts = a->State().accepts;
            ASSERT_EQ(OpenAndWait(a, 11), accepts + 1);  // the next open is served at once
            EXPECT_EQ(lower->OpenerProcessId(), 11u);
        }
        EXPECT_EQ(a->State().refusals, 0);
        const int acceptsOfB = b->State().accepts;
        ASSERT_EQ(OpenAndWait(b, 20), acceptsOfB + 1);
        // Data gets through after the delayed start, which shows that the late ring works like one
        // built in time.
        a->Write("to six");
        EXPECT_TRUE(Received(b, "to six"));
        ASSERT_TRUE(CloseAndWait(a));
        ASSERT_TRUE(CloseAndWait(b));
        EXPECT_EQ(UnplugZelk(lower), Signal::eTaskError_Success);
        EXPECT_EQ(UnplugZelk(higher), Signal::eTaskError_Success);
        lower->Detach(pass);
        pass->Detach(higher);
        higher->Detach(lower);
    }
}

// The two errors that mean the name is already in use are reported as 52, while the other failures
// tried here all come back as 995.
TEST_F(ZelkPortTest, PlugAndWaitResults) {
    const struct {
        std::uint32_t error;
        std::uint32_t expected;
    } cases[] = {{platform::ERROR_DUP_NAME, 52},
                 {platform::ERROR_ALREADY_EXISTS, 52},
                 {platform::ERROR_ACCESS_DENIED, 995},
                 {platform::ERROR_INVALID_PARAMETER, 995}};
    std::uint32_t number = 5;
    for (const auto& c : cases) {
        // Each case uses a fresh port with its own number, from 5 to 8, so that no failed plug
        // influences the next one.
        auto port = MakeZelk(number++);
        ASSERT_TRUE(port->PostAvailable(1));
        // Applies to the next plug only and therefore has to be set directly before PlugAndWait.
        engine.FailNextPlug(c.error);
        EXPECT_EQ(port->PlugAndWait(), c.expected) << c.error;
    }
    // Without an engine nothing is sent.
    auto lonely = std::make_shared<CZelkVirtualPort>(9, "", "", "ZELK", 0, nullptr, logger, 0);
    // Setting no engine is accepted with the usual 1, and the port can even be made available; the
    // lack shows only when the plug has to be sent.
    ASSERT_EQ(lonely->SetEngine(nullptr), 1u);
    ASSERT_TRUE(lonely->PostAvailable(1));
    EXPECT_EQ(lonely->PlugAndWait(), 995u);
}

// The callback is a plain function pointer that cannot capture anything, so it leaves its
// arguments here. The test has to clear it first.
std::vector<std::uint32_t> g_unplugged;
std::uint32_t RecordUnplug(std::uint8_t* context, std::uint32_t index, std::uint32_t portNumber,
                           std::uint32_t) {
    // Replaces the content instead of appending. The first context byte serves as a marker that
    // the caller's own pointer came through.
    g_unplugged = {context[0], index, portNumber};
    return 0;
}

TEST_F(ZelkPortTest, UnplugCallbackOnlyForAKnownIndex) {
    g_unplugged.clear();
    auto port = MakeZelk(5);
    std::uint8_t context[16] = {42};
    // Before the plug the port has no driver index. The call returns 1 and the callback is not
    // kept, so the FinallyUnpluged that follows reports nothing.
    EXPECT_EQ(port->PlugDeviceByPortNumber(0, 0, 0, &RecordUnplug, context), 1u);
    port->FinallyUnpluged(0xFFFFFFFFu);
    EXPECT_TRUE(g_unplugged.empty());
    PlugZelk(port);
    EXPECT_EQ(port->PlugDeviceByPortNumber(0, 0, 0, &RecordUnplug, context), 0u);
    // Read while the port is still plugged, for comparison with the index the callback receives
    // during the unplug.
    const std::uint32_t index = port->GetPortInfo(0).DriverIndex;
    EXPECT_EQ(UnplugZelk(port), Signal::eTaskError_Success);
    EXPECT_EQ(g_unplugged, (std::vector<std::uint32_t>{42, index, 5}));
}

// A product port that records the serial data it is handed.
class ObservedZelkPort : public CZelkVirtualPort {
public:
    ObservedZelkPort(std::uint32_t number, QmLoggerPtr logger)
        : CZelkVirtualPort(number, "", "", "ZELK", 0, nullptr, std::move(logger), 0) {}
    // Does not call the base class, so the data ends here and nothing is sent on to a driver. Each
    // call adds one sender, which makes a stream delivered twice visible.
    std::uint32_t OnSerialData(SerialObjectPtr from, const std::uint8_t* data,
                               std::uint32_t length) override {
        std::lock_guard guard(lock);
        senders.push_back(from.get());
        bytes += std::string(data, data + length);
        return 1;
    }
    std::mutex lock;
    // Kept for comparing identities only; the pointers own nothing and are not followed.
    std::vector<CSerialObject_Ptr*> senders;
    std::string bytes;
};

TEST_F(ZelkPortTest, EveryStreamIsParsedOnceWithItsSender) {
    // Six bytes go in and only "abc" is expected to come out, so a stream passed on unparsed, or
    // parsed a second time, would show in the recorded bytes.
    const std::vector<std::uint8_t> stream = {0, 3, 0, 'a', 'b', 'c'};
    auto lower = std::make_shared<ObservedZelkPort>(5, logger);
    auto higher = std::make_shared<ObservedZelkPort>(6, logger);
    auto pass = std::make_shared<CSerialRefresh_Ptr>(nullptr, logger);
    lower->Attach(pass);
    pass->Attach(higher);
    higher->Attach(lower);
    // Lower port: raw to the pass-through node, which parses it for the higher port.
    EXPECT_EQ(lower->SendZELData(lower, stream.data(), 6, lower->GetNext()), 1u);
    // Higher port: its next is the lower port, so it parses the stream itself.
    EXPECT_EQ(higher->SendZELData(higher, stream.data(), 6, higher->GetNext()), 1u);
    // An explicit product-port target: parsed by the sender, delivered to the sender's next.
    EXPECT_EQ(higher->SendZELData(higher, stream.data(), 6, higher), 1u);
    // The one stream from the lower port arrives once. Its sender is recorded as the lower port,
    // although the pass-through node did the parsing and delivery.
    EXPECT_EQ(higher->bytes, "abc");
    EXPECT_EQ(higher->senders, (std::vector<CSerialObject_Ptr*>{lower.get()}));
    // Both streams sent by the higher port end up here, including the one that named the higher
    // port itself as target.
    EXPECT_EQ(lower->bytes, "abcabc");
    EXPECT_EQ(lower->senders, (std::vector<CSerialObject_Ptr*>{higher.get(), higher.get()}));
    lower->Detach(pass);
    pass->Detach(higher);
    higher->Detach(lower);
}

TEST_F(ZelkPortTest, RefreshIsSkippedWhileTheNodeIsBusy) {
    auto helper = std::make_shared<RecordingRefreshHelper>();
    auto holder = std::make_shared<CSerialRefreshHelperHolder>(helper.get());
    auto port = std::make_shared<ObservedZelkPort>(5, logger);
    PortInfo info;
    info.VirtualPortNumber = 5;
    EXPECT_EQ(port->OnPortStatusChanged(info), 1u);  // no next node: dropped
    auto pass = std::make_shared<CSerialRefresh_Ptr>(holder, logger);
    port->Attach(pass);
    EXPECT_EQ(port->OnPortStatusChanged(info), 1u);
    EXPECT_EQ(helper->Calls(), (std::vector<std::uint32_t>{5}));
    // Two gates fix the order across threads: the first reports that the lock is held, the second
    // keeps it held until the checks are done.
    Gate locked, release;
    std::thread holderThread([&] {
        // The lock is taken on another thread so that the refresh on the main thread meets a node
        // that is busy for someone else.
        port->Lock();
        locked.Open();
        release.Wait();
        port->Unlock();
    });
    ASSERT_TRUE(locked.Wait());
    const std::size_t lines = logger->Entries().size();
    // Must return at once. If it waited for the lock the test would hang, as the gate that frees
    // the lock is opened only afterwards.
    port->RefreshState(7);
    EXPECT_EQ(helper->CallCount(), 1u);
    // A skipped refresh is silent as well: neither the helper nor the log sees it.
    EXPECT_EQ(logger->Entries().size(), lines);
    release.Open();
    holderThread.join();
    port->Detach(pass);
}

// ---- COM names of overlapped ports -----------------------------------------------------------

class OverlappedPortTest : public ZelkPortTest {
protected:
    void SetUp() override {
        ZelkPortTest::SetUp();
        // A writable array and not a literal pointer, because mkdtemp replaces the six X
        // characters in place.
        char devices[] = "/dev/shm/tandemix-ports-XXXXXX";
        if (mkdtemp(devices) == nullptr) {
            GTEST_SKIP() << "no folder below /dev can be made here";
        }
        devices_ = devices;
    }
    void TearDown() override {
        ZelkPortTest::TearDown();
        std::error_code ignored;
        // GoogleTest runs TearDown even if SetUp skipped the test, and in that case no folder was
        // made and the path is still empty.
        if (!devices_.empty()) {
            std::filesystem::remove_all(devices_, ignored);
        }
    }
    std::string MakeDevice(const std::string& name) {
        const std::string path = devices_ + "/" + name;
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before its path is handed out.
        std::ofstream(path) << "device\n";
        return path;
    }
    // An undefined name gives an empty string, so a comparison with "" checks that the name does
    // not exist.
    static std::string TargetOf(const std::string& name) {
        std::string target;
        return platform::QueryDosName(name.c_str(), target) != 0 ? target : std::string();
    }
    // Counts matching entries, which lets a test insist on a message appearing exactly once or not
    // at all.
    std::size_t LinesWith(const std::string& fragment) const {
        std::size_t lines = 0;
        for (const auto& entry : logger->Entries()) {
            lines += entry.text.find(fragment) != std::string::npos ? 1 : 0;
        }
        return lines;
    }
    std::string devices_;
};

TEST_F(OverlappedPortTest, ExistingNameIsTakenAndGivenBack) {
    const std::string device = MakeDevice("ttyS4");
    // COM5 exists and points to the device before the port is built, which is the situation an
    // overlapped port takes over.
    ASSERT_NE(platform::DefineDosName(platform::DDD_RAW_TARGET_PATH, "COM5", device.c_str()), 0);
    {
        auto port = MakeZelk(5, 1);
        EXPECT_EQ(port->HasSavedDosName(), 1u);
        // During the port's life the device is reachable under the alias only. COM5 itself is free
        // for the virtual port.
        EXPECT_EQ(TargetOf("COM5_ZELK_OVL"), device);
        EXPECT_EQ(TargetOf("COM5"), "");
        PlugZelk(port);
        // Needed for the block to destroy the port: while plugged, its self reference would keep
        // it alive and COM5 would not be given back.
        EXPECT_EQ(UnplugZelk(port), Signal::eTaskError_Success);
    }
    EXPECT_EQ(TargetOf("COM5"), device);
    EXPECT_EQ(TargetOf("COM5_ZELK_OVL"), "");
}

TEST_F(OverlappedPortTest, VanishedDeviceGetsNoNameBack) {
    const std::string device = MakeDevice("ttyS4");
    ASSERT_NE(platform::DefineDosName(platform::DDD_RAW_TARGET_PATH, "COM5", device.c_str()), 0);
    {
        auto port = MakeZelk(5, 1, nullptr);  // no alias: only the name is taken
        EXPECT_EQ(port->HasSavedDosName(), 1u);
        EXPECT_EQ(TargetOf("COM5_ZELK_OVL"), "");
        // The device disappears while the port holds its name, so the destructor finds nothing
        // that COM5 could point to and logs that instead.
        std::filesystem::remove(device);
    }
    EXPECT_EQ(TargetOf("COM5"), "");
    EXPECT_TRUE(logger->Contains("not restored"));
}

// A taken name the journal could not record is said in the log, once, and at the default log
// level (0): a crash while the port holds it would leave nothing for the next start to give back.
// A volatile key where the journal's parent belongs refuses the journal's (durable) key.
TEST_F(OverlappedPortTest, NameTheJournalCannotRecordIsLoggedOnce) {
    namespace reg = platform::registry;
    // Set to the error level so that the test fails if the message is ever logged as something
    // less severe.
    logger->SetLevel(IQmLogger::kError);
    reg::HKEY blocker = nullptr;
    ASSERT_EQ(reg::CreateKey(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomark\\Tandemix",
                             reg::REG_OPTION_VOLATILE, reg::KEY_ALL_ACCESS, &blocker),
              platform::ERROR_SUCCESS);
    // Closes just the handle. The volatile key itself stays in place and goes on blocking until it
    // is deleted at the end.
    reg::CloseKey(blocker);
    const std::string device = MakeDevice("ttyS4");
    ASSERT_NE(platform::DefineDosName(platform::DDD_RAW_TARGET_PATH, "COM5", device.c_str()), 0);
    {
        auto port = MakeZelk(5, 1, nullptr);
        EXPECT_EQ(port->HasSavedDosName(), 1u);
        EXPECT_EQ(LinesWith("could not record \"COM5\""), 1u);
    }
    // The name is still given back on a normal release, because the port itself remembers the
    // target and does not depend on the journal for it.
    EXPECT_EQ(TargetOf("COM5"), device);
    // Checked again after the destructor, since giving the name back must not repeat the
    // complaint.
    EXPECT_EQ(LinesWith("could not record"), 1u);
    // Removes the blocking key so that later tests can write their journal.
    EXPECT_EQ(reg::DeleteKey(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomark\\Tandemix"),
              platform::ERROR_SUCCESS);
}

// A name the journal recorded is not said to be unrecorded.
TEST_F(OverlappedPortTest, RecordedNameLogsNoJournalFailure) {
    const std::string device = MakeDevice("ttyS4");
    ASSERT_NE(platform::DefineDosName(platform::DDD_RAW_TARGET_PATH, "COM5", device.c_str()), 0);
    {
        auto port = MakeZelk(5, 1, nullptr);
        EXPECT_EQ(port->HasSavedDosName(), 1u);
    }
    // Counted after the port is gone, which covers both the taking of the name and its return.
    EXPECT_EQ(LinesWith("could not record"), 0u);
}

TEST_F(OverlappedPortTest, NameThatDoesNotExist) {
    // With an alias to make, a missing name is the alias's error and nothing is left behind.
    try {
        // COM5 has not been defined in this test, so the constructor has no target for the alias
        // and throws.
        MakeZelk(5, 1);
        ADD_FAILURE() << "no error";
    } catch (COkvException* caught) {
        // The exception is thrown as a pointer, so the handler takes ownership of it to have it
        // freed when the block ends.
        auto error = okvlib::OwnException(caught);
        EXPECT_EQ(error->Error, platform::ERROR_NO_SUCH_DEVICE);
        EXPECT_EQ(error->Line, 98u);
    }
    EXPECT_TRUE(logger->Contains("EXCEPTION (err:433"));
    // The failed constructor must not leave a half-made alias behind.
    EXPECT_EQ(TargetOf("COM5_ZELK_OVL"), "");
    // Without one there is simply nothing to take.
    auto port = MakeZelk(5, 1, nullptr);
    EXPECT_EQ(port->HasSavedDosName(), 0u);
}

TEST_F(OverlappedPortTest, IsolatedPortLeavesTheNameAlone) {
    const std::string device = MakeDevice("ttyS4");
    ASSERT_NE(platform::DefineDosName(platform::DDD_RAW_TARGET_PATH, "COM5", device.c_str()), 0);
    {
        // The 1 and the null format after "ZELK" match MakeZelk(5, 1, nullptr), which would take
        // COM5. The name stays in this case because the port is isolated, not because it is an
        // ordinary one.
        CVirtualPort port(logger, 5, nullptr, "", "", "ZELK", 1, nullptr, 0, 0, 0, 1, 0, 0);
        EXPECT_EQ(port.HasSavedDosName(), 0u);
        EXPECT_EQ(TargetOf("COM5"), device);
    }
    EXPECT_EQ(TargetOf("COM5"), device);
}

// The format is checked and not simply handed to a printf function: one %d or %u takes the number
// and %% stands for a percent sign. Another conversion, a second number or a lone % at the end
// gives an empty name.
TEST(AliasNameTest, OnlyTheNumberGoesIntoTheName) {
    EXPECT_EQ(FormatAliasName("COM%d_ZELK_OVL", 5), "COM5_ZELK_OVL");
    EXPECT_EQ(FormatAliasName("COM%u_%%", 12), "COM12_%");
    // Passed to printf, %s would treat the number 5 as an address, so such a format yields no name
    // at all.
    EXPECT_EQ(FormatAliasName("COM%s", 5), "");
    EXPECT_EQ(FormatAliasName("COM%d%d", 5), "");
    EXPECT_EQ(FormatAliasName("COM%", 5), "");
}

}  // namespace
}  // namespace tandemix::testing
