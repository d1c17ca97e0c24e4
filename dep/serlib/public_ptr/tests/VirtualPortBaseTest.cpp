// The virtual port against the fake driver: plugging, opens and closes, data both ways, the
// order of closes behind data, refusals, read errors, unplugging and the status notifications.
#include <gtest/gtest.h>

#include "dep/serlib/public_ptr/testing/RecordingSerialPort.h"
#include "dep/serlib/public_ptr/tests/VirtualPortTestSupport.h"
#include "platform/driver/ApplicationFace.h"
#include "platform/driver/DriverPacket.h"
#include "platform/driver/Pinout.h"
#include "platform/driver/qmzelapi.h"

namespace tandemix::testing {
namespace {

[[maybe_unused]] ::testing::Environment* const kServicePool =
    ::testing::AddGlobalTestEnvironment(new ServicePool);

class VirtualPortBaseTest : public PortFixture {};

TEST_F(VirtualPortBaseTest, OpenDataCloseAndOpenAgain) {
    auto a = MakePort(5);
    auto b = MakePort(6);
    Link(a, b);
    Plug(a);
    Plug(b);
    auto programA = Program(a);
    auto programB = Program(b);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(OpenAndWait(programA, 100 + round), round);
        ASSERT_EQ(OpenAndWait(programB, 200 + round), round);
        ASSERT_TRUE(Eventually([&] { return a->IsOpened() && b->IsOpened(); }));
        const std::string ping = "ping " + std::to_string(round);
        const std::string pong = "pong " + std::to_string(round);
        programA->Write(ping);
        programB->Write(pong);
        EXPECT_TRUE(Received(programB, ping));
        EXPECT_TRUE(Received(programA, pong));
        ASSERT_TRUE(CloseAndWait(programA));
        ASSERT_TRUE(CloseAndWait(programB));
        ASSERT_TRUE(Eventually([&] { return !a->IsOpened() && !b->IsOpened(); }));
    }
    EXPECT_FALSE(a->confirmStuck);
    EXPECT_FALSE(b->confirmStuck);
    EXPECT_EQ(programA->State().refusals, 0);

    EXPECT_TRUE(Unplug(a));
    EXPECT_EQ(a->finallyUnplugged, 1);
    EXPECT_EQ(a->GetPortInfo(0).DriverIndex, 0xFFFFFFFFu);
    // The port's life as its notifications tell it: available, connecting, plugged, two opens
    // and closes, the unplug's own notice, and available again once unplugged.
    const std::vector<std::uint32_t> life = {11, 19, 3, 13, 14, 16, 3, 13, 14, 16, 3, 3, 11};
    EXPECT_TRUE(Eventually([&] { return a->Statuses().size() >= life.size(); }));
    EXPECT_EQ(a->Statuses(), life);
}

TEST_F(VirtualPortBaseTest, CloseIsHandledAfterEveryDataPacketBeforeIt) {
    auto a = MakePort(5);
    auto peer = std::make_shared<RecordingSerialPort>(9, logger);
    peer->KeepData(false);
    a->Attach(peer);
    a->peerBytes = [peer] { return static_cast<std::size_t>(peer->DataBytes()); };
    Plug(a);
    auto program = Program(a);
    ASSERT_EQ(OpenAndWait(program, 42), 1);
    const std::string chunk(97, 'x');
    for (int i = 0; i < 60; ++i) {
        program->Write(chunk);
    }
    ASSERT_TRUE(CloseAndWait(program));
    ASSERT_EQ(a->peerBytesAtClose.size(), 1u);
    EXPECT_EQ(a->peerBytesAtClose[0], 60u * 97u);
    a->Detach(peer);
}

TEST_F(VirtualPortBaseTest, RefusedOpenIsAnsweredOnceAndTheNextOpenWorks) {
    auto a = MakePort(5);
    Plug(a);
    auto program = Program(a);
    a->openAnswer = platform::ERROR_OPEN_FAILED;
    ASSERT_EQ(OpenAndWait(program, 42), 0);
    EXPECT_EQ(program->State().refusals, 1);
    ASSERT_TRUE(Eventually([&] { return LogCount("answer 995 not sent") == 1; }));
    EXPECT_NE(a->StateMask() & eVirtualPortStateMask_VirtOpenError, 0u);
    EXPECT_FALSE(a->IsOpened());

    a->openAnswer = 0;
    ASSERT_EQ(OpenAndWait(program, 43), 1);
    EXPECT_EQ(program->State().refusals, 1);
    EXPECT_TRUE(Eventually([&] { return a->IsOpened(); }));
}

TEST_F(VirtualPortBaseTest, ReadErrorStopsReadingAndAFailedUnplugIsAFailure) {
    auto a = MakePort(5);
    Plug(a);
    const std::uint32_t index = a->GetPortInfo(0).DriverIndex;
    ASSERT_NE(index, 0xFFFFFFFFu);
    // The driver's port goes behind the port's back: the pending read fails.
    ASSERT_TRUE(QmZelUnplugPortEx(index, "ZELK", 0));
    ASSERT_TRUE(Eventually([&] { return LogCount("io failed err = 995") == 1; }));
    // The unplug that follows cannot remove the index any more: it reports failure, and the port
    // still lets go of itself.
    Signal::TASK_ERROR result = Signal::eTaskError_DefaultValue;
    EXPECT_FALSE(a->AsyncUnplug(0, &result));
    EXPECT_EQ(result, Signal::eTaskError_Failed);
    EXPECT_EQ(a->finallyUnplugged, 1);
    EXPECT_NE(a->StateMask() & eVirtualPortStateMask_VirtCreateError, 0u);
    EXPECT_EQ(LogCount("io failed err ="), 1u);
}

TEST_F(VirtualPortBaseTest, UnplugOfAPortNeverPluggedIsRefused) {
    auto a = MakePort(5);
    ASSERT_TRUE(a->PostAvailable(1));
    Signal::TASK_ERROR result = Signal::eTaskError_DefaultValue;
    EXPECT_FALSE(a->AsyncUnplug(0, &result));
    EXPECT_EQ(result, Signal::eTaskError_Failed);
    EXPECT_EQ(a->finallyUnplugged, 0);
    EXPECT_EQ(LogCount("Port is unpluging or is already unplugged"), 0u);
    EXPECT_EQ(LogCount("Absent: eVirtualPortStateMask_VirtCreated |"), 1u);
}

TEST_F(VirtualPortBaseTest, AFailedPlugRequestFailsThePlug) {
    auto a = MakePort(5);
    ASSERT_TRUE(a->PostAvailable(1));
    engine.FailNextPlug(platform::ERROR_DUP_NAME);
    EXPECT_EQ(a->PlugAndWait(), 52u);
    EXPECT_NE(a->StateMask() & eVirtualPortStateMask_VirtCreateError, 0u);
    engine.FailNextPlug(platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(a->PlugAndWait(), 995u);
    // A port that is not available is not plugged at all.
    auto b = MakePort(6);
    EXPECT_EQ(b->PlugAndWait(), 995u);
    EXPECT_EQ(engine.Requests(), 2);
}

TEST_F(VirtualPortBaseTest, SecondPlugOfAnOpenedPortSendsAnOpenQuery) {
    auto a = MakePort(5);
    Plug(a);
    EXPECT_EQ(a->PlugAndWait(), 995u);  // plugged, not opened: only logged
    EXPECT_EQ(LogCount("already plugged to vPort: 5"), 1u);
    ASSERT_EQ(OpenAndWait(Program(a), 7), 1);
    ASSERT_TRUE(Eventually([&] { return a->IsOpened(); }));
    EXPECT_EQ(a->PlugAndWait(), 0u);
    EXPECT_EQ(LogCount("and opened. Send open query"), 1u);
    EXPECT_EQ(engine.Requests(), 1);
}

TEST_F(VirtualPortBaseTest, QueuesStartOnceAndFailWithoutThePool) {
    auto a = MakePort(5);
    EXPECT_EQ(a->StartVPBase(), 1u);  // everything exists already
    EXPECT_EQ(a->StopSignalHandler(false), 1u);
    EXPECT_EQ(a->StopSignalHandler(false), 1u);
    EXPECT_EQ(LogCount("stop SignalHandler (alreadyStopped: 1)"), 1u);
    EXPECT_FALSE(a->PostAvailable(1));

    auto pool = std::move(g_pThreadPool);
    auto b = std::make_shared<ScriptedPort>(logger, 6, &engine);
    b->Start();
    EXPECT_EQ(b->StartVPBase(), 0u);
    g_pThreadPool = std::move(pool);
    EXPECT_TRUE(logger->Contains("Exception => Error (6)"));
}

TEST_F(VirtualPortBaseTest, NamesAndNumbers) {
    ScriptedPort unnamed(logger, 5, &engine);
    EXPECT_EQ(unnamed.GetPortName(), "COM5");
    EXPECT_EQ(unnamed.GetPortInfo(0).Name, "COM5");
    ScriptedPort byName(logger, 0, &engine, "COM7");
    EXPECT_EQ(byName.GetPortNumber(), 7u);
    EXPECT_EQ(byName.GetPortName(), "COM7");
    EXPECT_EQ(byName.GetPortInfo(0).PortNumber, 7u);
    EXPECT_EQ(byName.GetPortInfo(0).VirtualPortNumber, 7u);
    EXPECT_GT(byName.GetPortInfo(0).Id, unnamed.GetPortInfo(0).Id);
    const PortInfo blank;
    EXPECT_EQ(blank.DriverIndex, 0xFFFFFFFFu);
    EXPECT_EQ(blank.PhysicalPortNumber, 0u);
    EXPECT_EQ(blank.Status, 1u);
    EXPECT_EQ(unnamed.GetDescription(),
              "[object: 0x" + platform::PointerText(&unnamed) + "][Session: -1][Port: 5]");
}

// A Data packet image with the given stream.
std::vector<std::uint8_t> DataPacket(std::vector<std::uint8_t> stream, std::uint32_t type = 4) {
    platform::driver::DriverPacket packet;
    packet.portIndex = 3;
    packet.portName = "COM5";
    packet.type = type;
    packet.data = std::move(stream);
    std::vector<std::uint8_t> image(platform::driver::kPacketReadSize);
    platform::driver::EncodePacket(packet, image);
    return image;
}

TEST_F(VirtualPortBaseTest, ReceivedPacketsReachTheNextNodeWhenTheyCarryRecords) {
    auto a = MakePort(5);
    auto peer = std::make_shared<RecordingSerialPort>(9, logger);
    a->Attach(peer);
    EXPECT_EQ(a->ReceiveZELPacket(DataPacket({}).data(), 1168), 1);
    EXPECT_EQ(a->ReceiveZELPacket(DataPacket({0}).data(), 1168), 1);
    EXPECT_EQ(a->ReceiveZELPacket(DataPacket({}, 3).data(), 1168), -1);
    EXPECT_TRUE(peer->Calls().empty());
    // A baud-rate record is passed on and is no data activity.
    EXPECT_EQ(a->ReceiveZELPacket(DataPacket({3, 0x80, 0x25, 0, 0}).data(), 1168), 1);
    EXPECT_EQ(a->DataSeen(), 0u);
    EXPECT_EQ(peer->CallsOf("OnBaudRate").size(), 1u);
    EXPECT_EQ(a->ReceiveZELPacket(DataPacket({0, 2, 0, 'h', 'i'}).data(), 1168), 1);
    EXPECT_EQ(a->DataSeen(), 1u);
    ASSERT_EQ(peer->CallsOf("OnSerialData").size(), 1u);
    a->Detach(peer);
}

TEST_F(VirtualPortBaseTest, APacketWhoseLengthGoesPastItsBufferIsDropped) {
    auto a = MakePort(5);
    auto peer = std::make_shared<RecordingSerialPort>(9, logger);
    a->Attach(peer);
    const std::vector<std::uint8_t> packet = DataPacket({0, 2, 0, 'h', 'i'});
    const auto header = static_cast<std::uint32_t>(platform::driver::kPacketHeaderSize);
    // The buffer ends inside the header, or before the data its length field names.
    for (const std::uint32_t size : {0u, header - 1, header, header + 4}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(a->ReceiveZELPacket(packet.data(), size), -1);
    }
    EXPECT_TRUE(peer->Calls().empty());
    EXPECT_EQ(a->ReceiveZELPacket(packet.data(), header + 5), 1);
    EXPECT_EQ(peer->CallsOf("OnSerialData").size(), 1u);
    a->Detach(peer);
}

TEST_F(VirtualPortBaseTest, WritesNeedAnOpenDevice) {
    auto a = MakePort(5);
    const std::uint8_t data[] = {'a', 'b'};
    EXPECT_EQ(a->WriteSerialData(data, 2), 0u);  // not plugged: nothing is written
    EXPECT_EQ(a->SetBreak(nullptr, 0), 0u);
    EXPECT_EQ(a->SetPinout(1, 0, 1), 1u);  // stored for the device, applied when it opens
    EXPECT_EQ(a->ApplyRealSpeed(1), 1u);
    Plug(a);
    auto program = Program(a);
    ASSERT_EQ(OpenAndWait(program, 1), 1);
    EXPECT_EQ(a->WriteSerialData(data, 2), 1u);
    EXPECT_TRUE(Received(program, "ab"));
}

// The pinout stored before the port had a device reaches the device when it opens, and a change
// reaches it at once; one the device holds already is not handed again.
TEST_F(VirtualPortBaseTest, TheDeviceGetsTheStoredPinoutAndEachChange) {
    using platform::driver::kModemDcd;
    using platform::driver::kModemDsr;
    using platform::driver::PinoutLoopback;
    auto a = MakePort(5);
    EXPECT_EQ(a->SetPinout(PinoutLoopback, 1, 0), 1u);
    Plug(a);
    const auto face = platform::driver::FindApplicationFace("COM5");
    ASSERT_TRUE(face);
    ASSERT_EQ(face->Open(kWait), 0u);
    // Looped back: this end's DTR raises its own DSR and, with DTR to DCD, its own DCD.
    ASSERT_EQ(face->SetDtr(true), 0u);
    const std::uint8_t lines = kModemDsr | kModemDcd;
    EXPECT_TRUE(face->WaitModemStatus(lines, lines, kWait));
    EXPECT_EQ(a->SetPinout(PinoutLoopback, 1, 0), 1u);
    EXPECT_EQ(a->SetPinout(PinoutLoopback, 0, 0), 1u);
    EXPECT_TRUE(face->WaitModemStatus(lines, kModemDsr, kWait));
    EXPECT_EQ(a->SetPinout(PinoutLoopback, 1, 0), 1u);
    EXPECT_TRUE(face->WaitModemStatus(lines, lines, kWait));
    EXPECT_EQ(face->Close(kWait), 0u);
}

}  // namespace
}  // namespace tandemix::testing
