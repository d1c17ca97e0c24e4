// The driver calls against the in-process back end: plugging, the port device, opens and closes,
// data both ways, settings, modem lines and the application face.
#include <gtest/gtest.h>

#include <future>

#include "dep/serlib/stream/ZelDataType.h"
#include "platform/driver/ApplicationFace.h"
#include "platform/driver/DriverPort.h"
#include "platform/driver/FakeBackEnd.h"
#include "platform/driver/Pinout.h"
#include "platform/driver/StreamRecords.h"
#include "platform/driver/testing/DriverClient.h"
#include "platform/errors.h"
#include "platform/process.h"

namespace platform::driver {
namespace {

using testing::PortClient;
using testing::StreamRecord;

// A test here plays both ends of a port: the `PortClient` stands where the service does and
// answers opens and closes, while the `FakeProgram` taken from `fake_` is the program that opens
// the device. The driver calls under test sit between the two, so a typical test acts on one end
// and checks what shows up at the other.
class FakeDriverTest : public ::testing::Test {
protected:
    // Declared first so that it is built first and destroyed last: TANDEMIX_ROOT names the
    // temporary folder before `SetUp` opens the session and until the session is gone.
    testing::TemporaryRoot root_;
    // Kept by the fixture as well as passed to the session, so a test can script programs through
    // it and can open a second session on the same back end.
    std::shared_ptr<FakeBackEnd> fake_ = std::make_shared<FakeBackEnd>();
    std::unique_ptr<testing::Session> session_;

    void SetUp() override {
        session_ = std::make_unique<testing::Session>(DriverOptions{fake_, nullptr});
    }
    void TearDown() override { session_.reset(); }

    // Plugs the port, opens its device and lets a scripted program open it.
    struct Opened {
        std::uint32_t index;
        std::shared_ptr<PortClient> client;
        std::shared_ptr<FakeProgram> program;
    };
    // Returns with the program's open reported but not yet answered. The Open packet is already
    // taken from the client, so the caller goes on with `Accept`, or with `QmZelOpenStatus` and an
    // error to refuse.
    Opened PlugAndOpen(const std::string& name, std::uint32_t processId = 4321) {
        Opened opened{session_->Plug(name), nullptr, nullptr};
        EXPECT_NE(opened.index, 0xFFFFFFFFu);
        opened.client = PortClient::Open(opened.index);
        EXPECT_TRUE(opened.client);
        opened.program = fake_->Program(name);
        // Opening the device is what lets programs in, but that may take effect only after
        // `PortClient::Open` has returned; without this wait the program's open could come too
        // early and fail.
        EXPECT_TRUE(opened.program->WaitUntil(
            [](const FakeProgramState& s) { return s.opensAllowed; }, 5000));
        EXPECT_TRUE(opened.program->Open(processId));
        auto open = opened.client->NextPacket();
        EXPECT_TRUE(open && open->type == PortDataType_Open);
        return opened;
    }
    // Accepts the open and reads the settings and lines the port reports first.
    std::vector<StreamRecord> Accept(const Opened& opened) {
        // After the answer the port reports six records: baud rate, line control, hand flow,
        // special characters, modem control and modem status. Reading them here keeps them from
        // mixing with the records a test provokes later.
        EXPECT_TRUE(QmZelOpenStatus(opened.client->Handle(), 0));
        std::vector<StreamRecord> records;
        EXPECT_TRUE(
            opened.client->CollectRecords(records, [](const auto& r) { return r.size() >= 6; }));
        return records;
    }
};

TEST_F(FakeDriverTest, PlugCompletesLaterAndUnplugTakesTheDeviceAway) {
    // Plugged in lower case on purpose: the lookup by number 5 and the second plug as "COM5" below
    // must both meet this port, so names are compared without regard to case.
    const std::uint32_t index = session_->Plug("com5");
    ASSERT_NE(index, 0xFFFFFFFFu);
    EXPECT_EQ(QmZelGetPortIndex(5), index);
    EXPECT_EQ(QmZelGetPortIndex(6), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    OVERLAPPED again;
    std::uint32_t index2 = 0, pending = 0;
    // A name that is taken is refused by the call itself. `pending` stays 0, and there is no
    // completion to wait for on `again`.
    EXPECT_FALSE(QmZelPluginPortEx("COM5", "", "", nullptr, nullptr, nullptr, 0xFFFFFFFF, 0,
                                   &index2, 4, &pending, &again, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(pending, 0u);

    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    const std::string path = "\\\\.\\QuillomarkPTY_" + std::to_string(index);
    // The client already has the device open, and a port device takes one open at a time. After
    // the unplug the same path gives ERROR_FILE_NOT_FOUND instead, although the client still holds
    // its handle.
    EXPECT_EQ(OpenDevice(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    EXPECT_TRUE(QmZelUnplugPortEx(index, "ZELK", 0));
    EXPECT_FALSE(client->NextPacket(200));  // the pending read failed, it delivered nothing
    EXPECT_EQ(OpenDevice(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(QmZelUnplugPortEx(index, "ZELK", 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    // Calls on the handle of an unplugged port fail; so do calls on handles that are no port.
    EXPECT_FALSE(QmZelRequestState(client->Handle()));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(QmZelModemStatus(session_->Bus(), 0x10));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(QmZelCloseAccepted(reinterpret_cast<HANDLE>(0x7777)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The name is free again, under a new index.
    const std::uint32_t again5 = session_->Plug("COM5");
    ASSERT_NE(again5, 0xFFFFFFFFu);
    EXPECT_NE(again5, index);
    EXPECT_EQ(QmZelGetPortIndex(5), again5);
}

TEST_F(FakeDriverTest, PlugArgumentsAreChecked) {
    OVERLAPPED overlapped;
    std::uint32_t index = 0, pending = 0;
    // Each row spoils one argument and keeps the others good, so the error can only come from that
    // argument. The size must hold the 4-byte index, which is why 2 is refused.
    struct Case {
        const char* name;
        std::uint32_t* index;
        std::uint32_t size;
        OVERLAPPED* overlapped;
        std::uint32_t error;
    } cases[] = {
        {"COM0", &index, 4, &overlapped, ERROR_INVALID_NAME},
        {"../COM5", &index, 4, &overlapped, ERROR_INVALID_NAME},
        {"COM5", nullptr, 4, &overlapped, ERROR_INVALID_PARAMETER},
        {"COM5", &index, 2, &overlapped, ERROR_INVALID_PARAMETER},
        {"COM5", &index, 4, nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(QmZelPluginPortEx(c.name, "", "", nullptr, nullptr, nullptr, 0xFFFFFFFF, 0,
                                       c.index, c.size, &pending, c.overlapped, nullptr, nullptr,
                                       nullptr, 0));
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    // Makes the next plug fail in the back end, after its arguments have passed the checks. It
    // works once: the plug of the same name further down succeeds.
    fake_->FailNextTerminal(ERROR_TOO_MANY_OPEN_FILES);
    PlugResultInfo result{};
    EXPECT_FALSE(QmZelPluginPortEx("COM5", "", "", nullptr, nullptr, nullptr, 0xFFFFFFFF, 0, &index,
                                   4, &pending, &overlapped, nullptr, &result, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_OPEN_FILES);
    EXPECT_EQ(result.Status, 1u);
    EXPECT_EQ(QmZelGetPortIndex(5), 0xFFFFFFFFu);
    EXPECT_NE(session_->Plug("COM5"), 0xFFFFFFFFu);  // the failed plug left the name free
    // Nothing completes for a refused plug.
    EXPECT_FALSE(session_->BusLog().WaitFor(&overlapped, 100));
    // The refused calls above shared this one OVERLAPPED, apart from the row that passes null, so
    // a single wait and a single cancel cover them together.
    EXPECT_FALSE(CancelDeviceIo(session_->Bus(), &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    // The number-only call names the port COM<number>.
    OVERLAPPED byNumber;
    ASSERT_TRUE(QmZelPluginPort(9, "", "", nullptr, nullptr, nullptr, 0xFFFFFFFF, 0, &index, 4,
                                &pending, &byNumber, nullptr, nullptr, nullptr, 0));
    // The index is compared only after the completion, since a successful call does not yet mean
    // that it has been written; the cancel test below shows a started plug whose index stays
    // untouched.
    ASSERT_TRUE(session_->BusLog().WaitFor(&byNumber));
    EXPECT_EQ(QmZelGetPortIndex(9), index);
}

// A sink that plugs a second port from inside the first completion and cancels it at once, before
// its completion can be delivered.
class CancellingSink : public IoCompletionSink {
public:
    explicit CancellingSink(HANDLE bus) : bus_(bus) {}
    // The delivery of the first completion is still under way while this runs, so the second plug
    // is cancelled without racing its own completion. The test for `first` also keeps the aborted
    // completion of `second`, which arrives here too, from plugging again.
    void OnIoCompleted(OVERLAPPED* overlapped, std::uint32_t error, std::uint64_t bytes) override {
        if (overlapped == &first) {
            std::uint32_t pending = 0;
            plugged = QmZelPluginPortEx("COM6", "", "", nullptr, nullptr, nullptr, 0xFFFFFFFF, 0,
                                        &secondIndex, 4, &pending, &second, nullptr, nullptr,
                                        nullptr, 0) != 0;
            cancelled = CancelDeviceIo(bus_, &second);
            cancelledAgain = CancelDeviceIo(bus_, &second);
        }
        // Logged after the block, so the entry for `first` appears only once the flags above are
        // set.
        log.OnIoCompleted(overlapped, error, bytes);
    }
    HANDLE bus_;
    OVERLAPPED first, second;
    // 0xDDDD is a mark: if the cancelled plug wrote an index after all, the value would change.
    std::uint32_t firstIndex = 0, secondIndex = 0xDDDD;
    // `cancelledAgain` starts as true, the opposite of what the test expects, so it can only
    // become false through a second cancel that really ran.
    bool plugged = false, cancelled = false, cancelledAgain = true;
    testing::CompletionLog log;
};

TEST_F(FakeDriverTest, CancelBeforeTheCompletionRollsThePortBack) {
    auto sink = std::make_shared<CancellingSink>(session_->Bus());
    // From here the bus reports to this sink and not to the session's own log. `session_->Plug`
    // waits on that log, so the test calls `QmZelPluginPortEx` directly.
    FindDevice(session_->Bus())->BindSink(sink);
    std::uint32_t pending = 0;
    ASSERT_TRUE(QmZelPluginPortEx("COM5", "", "", nullptr, nullptr, nullptr, 0xFFFFFFFF, 0,
                                  &sink->firstIndex, 4, &pending, &sink->first, nullptr, nullptr,
                                  nullptr, 0));
    auto aborted = sink->log.WaitFor(&sink->second);
    ASSERT_TRUE(aborted);
    EXPECT_TRUE(sink->plugged);
    EXPECT_TRUE(sink->cancelled);
    EXPECT_FALSE(sink->cancelledAgain);
    EXPECT_EQ(aborted->error, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(sink->secondIndex, 0xDDDDu);  // no index was handed out
    EXPECT_EQ(QmZelGetPortIndex(6), 0xFFFFFFFFu);
    EXPECT_EQ(QmZelGetPortIndex(5), sink->firstIndex);
    // One abort is delivered for the plug, although the sink tried to cancel it twice.
    EXPECT_EQ(sink->log.Count(&sink->second), 1u);
    // After the completion the cancel finds nothing.
    EXPECT_FALSE(CancelDeviceIo(session_->Bus(), &sink->first));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    // Takes the sink off the bus before the session is torn down, so that nothing more is reported
    // to it.
    FindDevice(session_->Bus())->BindSink(nullptr);
}

TEST_F(FakeDriverTest, OpenAcceptDataAndCloseInOrder) {
    Opened port = PlugAndOpen("COM5", 4321);
    // The open packet carried the process id (checked again on a fresh open below).
    const std::vector<StreamRecord> settings = Accept(port);
    ASSERT_EQ(settings.size(), 6u);
    EXPECT_EQ(settings[0].kind, serlib::SerialBaudRate);
    // The program has set nothing, so this value and the next are the port's defaults.
    EXPECT_EQ(settings[0].value, 9600u);
    EXPECT_EQ(settings[1].kind, serlib::SerialLineControl);
    EXPECT_EQ(settings[1].value, 0x03u);
    EXPECT_EQ(settings[2].kind, serlib::SerialHandFlow);
    EXPECT_EQ(settings[3].kind, serlib::SerialSpecialChars);
    EXPECT_EQ(settings[4].kind, serlib::SerialModemControl);
    EXPECT_EQ(settings[4].value, kModemControlDtr | kModemControlRts);
    EXPECT_EQ(settings[5].kind, serlib::SerialModemStatus);
    EXPECT_EQ(settings[5].value, kModemCts | kModemDsr | kModemDcd);  // full pinout, DTR to DCD

    port.program->Write("hello");
    auto data = port.client->NextPacket();
    ASSERT_TRUE(data);
    ASSERT_EQ(data->type, PortDataType_Data);
    auto records = testing::Records(*data);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, serlib::SerialData);
    EXPECT_EQ(records[0].Text(), "hello");

    port.program->Write("bye");
    port.program->Close();
    // "bye" may be spread over several packets and shares them with the modem-status records of
    // the close, so whatever came before the Close packet is gathered and then sorted by kind.
    std::vector<DriverPacket> before;
    auto close = port.client->NextOfType(PortDataType_Close, &before);
    ASSERT_TRUE(close);
    std::string text;
    // Starts at a value that is not expected, so the 0 checked below has to come from a record.
    std::uint32_t lastStatus = 0xFF;
    for (const DriverPacket& packet : before) {
        for (const StreamRecord& record : testing::Records(packet)) {
            if (record.kind == serlib::SerialData) {
                text += record.Text();
            } else if (record.kind == serlib::SerialModemStatus) {
                lastStatus = record.value;
            }
        }
    }
    EXPECT_EQ(text, "bye");
    EXPECT_EQ(lastStatus, 0u);  // the lines dropped before the close
    // Answers must match what the port is waiting for. After a Close packet an open status is out
    // of turn, and the close can be accepted once; both mistakes give ERROR_INVALID_FUNCTION.
    EXPECT_FALSE(QmZelOpenStatus(port.client->Handle(), 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(QmZelCloseAccepted(port.client->Handle()));
    EXPECT_FALSE(QmZelCloseAccepted(port.client->Handle()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    // The program's close finishes only when the service has accepted it, and the program learns
    // of that a little later, hence the wait.
    EXPECT_TRUE(port.program->WaitUntil(
        [](const FakeProgramState& s) { return s.closesFinished == 1; }, 5000));

    ASSERT_TRUE(port.program->Open(999));
    auto reopen = port.client->NextPacket();
    ASSERT_TRUE(reopen);
    EXPECT_EQ(reopen->type, PortDataType_Open);
    ASSERT_EQ(reopen->data.size(), 4u);
    // The packet holds the process id in four bytes, the lowest first. 999 is 0x3E7, so the first
    // two are 0xE7 and 0x03, and 231 + 3 * 256 gives 999 again.
    EXPECT_EQ(reopen->data[0] | reopen->data[1] << 8, 999);
    EXPECT_EQ(reopen->portName, "COM5");
    EXPECT_EQ(reopen->portIndex, port.index);
}

TEST_F(FakeDriverTest, ServiceDataReachesOnlyAnOpenProgram) {
    Opened port = PlugAndOpen("COM5");
    // The program's open has returned to it, the answer not given yet: what is sent meanwhile
    // waits for the answer, then comes first.
    EXPECT_EQ(port.client->Write("early "), ERROR_SUCCESS);
    // Success means that the port has taken the bytes, not that the program has read them:
    // `received` is still empty on the next line.
    EXPECT_EQ(port.client->Write("bytes "), ERROR_SUCCESS);
    EXPECT_EQ(port.program->State().received, "");
    Accept(port);
    EXPECT_EQ(port.client->Write("xyz"), ERROR_SUCCESS);
    EXPECT_TRUE(port.program->WaitUntil(
        [](const FakeProgramState& s) { return s.received == "early bytes xyz"; }, 5000));
    EXPECT_EQ(port.program->State().received, "early bytes xyz");
    EXPECT_EQ(DroppedBytes("COM5"), 0u);

    // A stream that is not well formed is refused whole.
    EXPECT_EQ(port.client->WriteRaw({0, 9, 0, 'a'}), ERROR_INVALID_PARAMETER);
    // Other records in a written stream are read past.
    EXPECT_EQ(port.client->WriteRaw({3, 0, 0x96, 0, 0, 0, 2, 0, '!', '?'}), ERROR_SUCCESS);
    // The last five bytes of that stream are a data record: kind 0, the length 2 in two bytes with
    // the low one first, then the two characters. The five bytes ahead of it are a record of
    // another kind and add nothing to `received`. The refused stream announced 9 bytes of data and
    // carried one.
    EXPECT_TRUE(port.program->WaitUntil(
        [](const FakeProgramState& s) { return s.received == "early bytes xyz!?"; }, 5000));
}

// What waits for an answer that never lets the program read it is dropped and counted; the next
// program does not get it.
TEST_F(FakeDriverTest, DataHeldForAnOpenGoesWhenTheOpenDoesNot) {
    // Three ways for an open to come to nothing: the service refuses it, or the program leaves
    // before or after the service writes. The order of leaving and writing is tried both ways
    // because the data must be dropped and counted in either case.
    enum class Ending { Refused, LeftThenWritten, WrittenThenLeft };
    for (const Ending ending :
         {Ending::Refused, Ending::LeftThenWritten, Ending::WrittenThenLeft}) {
        SCOPED_TRACE(static_cast<int>(ending));
        // The old session has to end before the next one opens; assigning the new one directly
        // would build it while the old one still exists. The drop counts expected below, 4 and
        // then 8, hold in each pass only because they start afresh with the new session.
        session_.reset();
        session_ = std::make_unique<testing::Session>(DriverOptions{fake_, nullptr});
        Opened port = PlugAndOpen("COM5");
        if (ending == Ending::LeftThenWritten) {
            port.program->Close();
        }
        EXPECT_EQ(port.client->Write("lost"), ERROR_SUCCESS);
        if (ending == Ending::WrittenThenLeft) {
            port.program->Close();
        }
        if (ending == Ending::Refused) {
            EXPECT_TRUE(QmZelOpenStatus(port.client->Handle(), ERROR_OPERATION_ABORTED));
            EXPECT_TRUE(port.program->WaitUntil(
                [](const FakeProgramState& s) { return s.refusals == 1; }, 5000));
        } else {
            // The program has already left, but the service does not know it and accepts as usual.
            // The Close comes after that answer, behind the settings records, which `NextOfType`
            // skips.
            EXPECT_TRUE(QmZelOpenStatus(port.client->Handle(), 0));
            ASSERT_TRUE(port.client->NextOfType(PortDataType_Close));
            EXPECT_TRUE(QmZelCloseAccepted(port.client->Handle()));
            EXPECT_TRUE(port.program->WaitUntil(
                [](const FakeProgramState& s) { return s.closesFinished == 1; }, 5000));
        }
        EXPECT_EQ(DroppedBytes("COM5"), 4u);
        // Nobody has the port open now: this is dropped, not kept for the next program.
        EXPECT_EQ(port.client->Write("idle"), ERROR_SUCCESS);
        // The count adds up over the port's life: 4 bytes of "lost" and 4 of "idle".
        EXPECT_EQ(DroppedBytes("COM5"), 8u);

        ASSERT_TRUE(port.program->Open(77));
        ASSERT_TRUE(port.client->NextOfType(PortDataType_Open));
        Accept(port);
        EXPECT_EQ(port.client->Write("fresh"), ERROR_SUCCESS);
        // Waits for a length, not for the exact text: if "lost" had been kept, "lostfresh" would
        // end the wait as well and the comparison below would show it.
        EXPECT_TRUE(port.program->WaitUntil(
            [](const FakeProgramState& s) { return s.received.size() >= 5; }, 5000));
        EXPECT_EQ(port.program->State().received, "fresh");
    }
}

// What waits for the answer fills the queue toward the program; a write past it waits for the
// answer (so the service holds back its sender) instead of being dropped, and all arrive in order.
TEST_F(FakeDriverTest, DataForAnOpenWaitingForItsAnswerWaitsPastTheQueue) {
    Opened port = PlugAndOpen("COM5");
    std::string sent;
    // Writes pieces as long as another whole one fits under the limit. With a limit of 65536, say,
    // it would stop at 60000, because 90000 is too much. The next 30000 bytes then cannot fit.
    // Each piece has its own letter, so a change of order would show in the final comparison.
    for (int i = 0; sent.size() + 30000 <= DriverPort::kToProgramLimit; ++i) {
        const std::string piece(30000, static_cast<char>('a' + i));
        EXPECT_EQ(port.client->Write(piece), ERROR_SUCCESS);
        sent += piece;
    }
    const std::string last(30000, 'z');
    // `Write` returns only at its completion, so it needs a thread of its own; on this one it
    // would block before `Accept` could release it.
    auto waiting = std::async(std::launch::async, [&] { return port.client->Write(last); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    Accept(port);
    EXPECT_EQ(waiting.get(), ERROR_SUCCESS);
    sent += last;
    EXPECT_TRUE(port.program->WaitUntil(
        [&](const FakeProgramState& s) { return s.received.size() >= sent.size(); }, 5000));
    // Compared inside EXPECT_TRUE so that a mismatch does not print tens of thousands of
    // characters.
    EXPECT_TRUE(port.program->State().received == sent);
    EXPECT_EQ(DroppedBytes("COM5"), 0u);
}

// A refusal leaves the service nothing more to answer: no Close packet follows, and the next open
// is reported without a `QmZelCloseAccepted` in between.
TEST_F(FakeDriverTest, RefusedOpenHangsUpWithoutAClose) {
    Opened port = PlugAndOpen("COM5");
    EXPECT_TRUE(QmZelOpenStatus(port.client->Handle(), ERROR_OPERATION_ABORTED));
    EXPECT_TRUE(port.program->WaitUntil(
        [](const FakeProgramState& s) { return s.refusals == 1 && !s.open; }, 5000));
    EXPECT_TRUE(port.client->Quiet(100));
    // The port is idle again: the next open is reported.
    ASSERT_TRUE(port.program->Open(77));
    auto open = port.client->NextPacket();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->type, PortDataType_Open);
}

TEST_F(FakeDriverTest, ProgramThatLeavesBeforeTheAnswerIsAcceptedThenClosed) {
    Opened port = PlugAndOpen("COM5");
    port.program->Write("quick");
    port.program->Close();
    EXPECT_TRUE(port.client->Quiet(100));  // nothing before the answer
    EXPECT_TRUE(QmZelOpenStatus(port.client->Handle(), 0));
    std::vector<DriverPacket> before;
    // Settings records come ahead of the Close as well, so only those of kind `SerialData` are
    // added to the text.
    ASSERT_TRUE(port.client->NextOfType(PortDataType_Close, &before));
    std::string text;
    for (const DriverPacket& packet : before) {
        for (const StreamRecord& record : testing::Records(packet)) {
            text += record.kind == serlib::SerialData ? record.Text() : "";
        }
    }
    EXPECT_EQ(text, "quick");
}

TEST_F(FakeDriverTest, SettingsAndPurgesBecomeRecords) {
    Opened port = PlugAndOpen("COM5");
    Accept(port);
    // Only what differs from the last settings is reported: the new speed gives one record,
    // `rtsCts` one more, the repeated call none. With the purge that makes the three records
    // expected below.
    LineSettings settings;
    settings.baudRate = 115200;
    port.program->SetSettings(settings);
    settings.rtsCts = true;
    port.program->SetSettings(settings);
    port.program->SetSettings(settings);  // unchanged: nothing
    port.program->Purge(kPurgeRxClear);
    std::vector<StreamRecord> records;
    ASSERT_TRUE(port.client->CollectRecords(records, [](const auto& r) { return r.size() >= 3; }));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].kind, serlib::SerialBaudRate);
    EXPECT_EQ(records[0].value, 115200u);
    EXPECT_EQ(records[1].kind, serlib::SerialHandFlow);
    // Checks the one bit that `rtsCts` sets and leaves the other hand-flow flags open.
    EXPECT_EQ(records[1].bytes[0] & 0x08, 0x08);
    EXPECT_EQ(records[2].kind, serlib::SerialPurge);
    EXPECT_EQ(records[2].value, kPurgeRxClear);
    // The collecting stopped as soon as there were three records, so this is what rules out a
    // fourth one arriving late, for instance from the unchanged settings.
    EXPECT_TRUE(port.client->Quiet(50));
    // The service asks for the state: all of it again.
    EXPECT_TRUE(QmZelRequestState(port.client->Handle()));
    records.clear();
    ASSERT_TRUE(port.client->CollectRecords(records, [](const auto& r) { return r.size() >= 6; }));
    // The full report gives the current speed, not the 9600 the port started with.
    EXPECT_EQ(records[0].value, 115200u);
}

TEST_F(FakeDriverTest, ClosingTheDeviceCancelsAndStopsOpens) {
    Opened port = PlugAndOpen("COM5");
    Accept(port);
    port.client->Close();  // cancels the pending read first
    port.program->Close();
    // The close of the device reaches the back end with some delay, so the test waits for the flag
    // before it tries the open that must fail.
    EXPECT_TRUE(
        port.program->WaitUntil([](const FakeProgramState& s) { return !s.opensAllowed; }, 5000));
    EXPECT_FALSE(port.program->Open(1));
}

TEST_F(FakeDriverTest, BitrateEmulationPacesTheData) {
    Opened port = PlugAndOpen("COM5");
    // Set before the open is accepted, so that pacing is already on when the first data is sent.
    ASSERT_TRUE(QmZelRealSpeed(port.client->Handle(), 1));
    Accept(port);
    // At ten bits a byte, start and stop bit included, 100 bytes are 1000 bits, and 1000 / 9600 is
    // about 0.104 s.
    const std::string sent(100, 'p');  // about 0.1 s at 9600 baud
    port.program->Write(sent);
    std::vector<StreamRecord> records;
    std::size_t packets = 0;
    std::string text;
    while (text.size() < sent.size()) {
        auto packet = port.client->NextPacket();
        ASSERT_TRUE(packet);
        ++packets;
        for (const StreamRecord& record : testing::Records(*packet)) {
            text += record.Text();
        }
    }
    EXPECT_EQ(text, sent);
    // The bound is kept low because the number of packets depends on timing; one or two would mean
    // that the data came more or less in one go.
    EXPECT_GT(packets, 2u);  // delivered over time, not at once
}

TEST_F(FakeDriverTest, FaceSeesTheModemLinesThePinoutGivesIt) {
    const std::uint32_t index = session_->Plug("COM5");
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    auto face = FindApplicationFace("com5");
    ASSERT_TRUE(face);
    // Chosen before the open, so the first modem status reported to the service already follows
    // this pinout.
    ASSERT_TRUE(QmZelPinout(client->Handle(), PinoutPartialDtr, 1, 0));
    EXPECT_FALSE(QmZelPinout(client->Handle(), 4, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Starts as nonzero because ERROR_SUCCESS is 0: the check after the join passes only if `Open`
    // really returned success.
    std::uint32_t opened = 1;
    // The face's open blocks until the service answers, and this thread is the service here, so
    // the open runs on another one.
    std::thread opener([&] { opened = face->Open(5000); });
    auto open = client->NextPacket();
    ASSERT_TRUE(open);
    ASSERT_EQ(open->type, PortDataType_Open);
    EXPECT_EQ(open->data[0] | open->data[1] << 8 | open->data[2] << 16 | open->data[3] << 24,
              static_cast<int>(ProcessId()));
    EXPECT_TRUE(QmZelOpenStatus(client->Handle(), 0));
    opener.join();
    ASSERT_EQ(opened, ERROR_SUCCESS);
    std::vector<StreamRecord> records;
    ASSERT_TRUE(client->CollectRecords(records, [](const auto& r) { return r.size() >= 6; }));
    EXPECT_EQ(records[5].value, kModemDsr | kModemDcd);  // DTR crosses, RTS comes back
    EXPECT_TRUE(face->WaitModemStatus(0xF0, kModemCts, 5000));

    // The peer's lines arrive through the service; the looped-back CTS stays this end's own.
    EXPECT_TRUE(QmZelModemStatus(client->Handle(), kModemCts | kModemDsr | kModemDcd));
    EXPECT_TRUE(face->WaitModemStatus(0xF0, kModemCts | kModemDsr | kModemDcd, 5000));
    EXPECT_TRUE(QmZelModemStatus(client->Handle(), 0));
    // With the peer's lines all off, CTS remains because this end's own RTS feeds it. Turning RTS
    // off below takes it away too.
    EXPECT_TRUE(face->WaitModemStatus(0xF0, kModemCts, 5000));
    ASSERT_EQ(face->SetRts(false), ERROR_SUCCESS);
    EXPECT_TRUE(face->WaitModemStatus(0xF0, 0, 5000));
    ASSERT_EQ(face->SetDtr(false), ERROR_SUCCESS);
    records.clear();
    // Each line change sends two records, the modem control and then the modem status that crosses
    // to the peer, so RTS and DTR together give four. The status is sent even when it has not
    // changed.
    ASSERT_TRUE(client->CollectRecords(records, [](const auto& r) { return r.size() >= 4; }));
    EXPECT_EQ(records[0].value, kModemControlDtr);
    EXPECT_EQ(records[1].value, kModemDsr | kModemDcd);  // RTS off: what crosses is unchanged
    EXPECT_EQ(records[2].value, 0u);
    EXPECT_EQ(records[3].value, 0u);  // DTR off: DSR and DCD drop at the peer

    ASSERT_EQ(face->SetBreak(true), ERROR_SUCCESS);
    records.clear();
    ASSERT_TRUE(client->CollectRecords(records, [](const auto& r) { return !r.empty(); }));
    EXPECT_EQ(records[0].kind, serlib::SerialLineControl);
    EXPECT_EQ(records[0].value & kLineControlBreak, kLineControlBreak);

    EXPECT_TRUE(QmZelLineStatus(client->Handle(), 0x10));
    EXPECT_TRUE(QmZelLineStatus(client->Handle(), 0x02));
    ASSERT_TRUE(
        QmZelRequestState(client->Handle()));  // a round trip: the line-status calls are done
    // The two reports add up, 0x10 | 0x02 = 0x12, until they are taken. Taking them clears them,
    // so the second call returns 0.
    EXPECT_EQ(face->TakeLineStatus(), 0x12);
    EXPECT_EQ(face->TakeLineStatus(), 0);
}

TEST_F(FakeDriverTest, FaceWritesReadsAndIsRefused) {
    const std::uint32_t index = session_->Plug("COM5");
    auto face = FindApplicationFace("COM5");
    ASSERT_TRUE(face);
    EXPECT_EQ(face->Open(100),
              ERROR_DEVICE_NOT_CONNECTED);  // the service has not opened the device
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);

    std::uint32_t refused = 0;
    std::thread opener([&] { refused = face->Open(5000); });
    ASSERT_TRUE(client->NextOfType(PortDataType_Open));
    // The error given here is the one that the face's `Open` returns to its caller.
    EXPECT_TRUE(QmZelOpenStatus(client->Handle(), ERROR_ACCESS_DENIED));
    opener.join();
    EXPECT_EQ(refused, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(face->IsOpen());

    std::uint32_t opened = 1;
    std::thread again([&] { opened = face->Open(5000); });
    ASSERT_TRUE(client->NextOfType(PortDataType_Open));
    auto program = fake_->Program("COM5");
    // The face and the scripted programs share one port, so while the face's open waits for its
    // answer the program cannot get in.
    EXPECT_FALSE(program->Open(1));  // the face has the port
    EXPECT_TRUE(QmZelOpenStatus(client->Handle(), 0));
    again.join();
    ASSERT_EQ(opened, ERROR_SUCCESS);

    ASSERT_EQ(face->Write("from the face", 5000), ERROR_SUCCESS);
    std::vector<StreamRecord> records;
    std::string text;
    ASSERT_TRUE(client->CollectRecords(records, [&](const auto& r) {
        // The condition is called again with everything collected so far, so the text is rebuilt
        // each time; without the clear, earlier records would count twice. 13 is the length of
        // "from the face".
        text.clear();
        for (const StreamRecord& record : r) {
            text += record.kind == serlib::SerialData ? record.Text() : "";
        }
        return text.size() >= 13;
    }));
    EXPECT_EQ(text, "from the face");
    EXPECT_EQ(client->Write("to the face"), ERROR_SUCCESS);
    EXPECT_EQ(face->ReadExactly(11, 5000), "to the face");

    std::uint32_t closed = 1;
    // Like the open, the close waits for the service's answer, which this thread gives below.
    std::thread closer([&] { closed = face->Close(5000); });
    ASSERT_TRUE(client->NextOfType(PortDataType_Close));
    EXPECT_TRUE(QmZelCloseAccepted(client->Handle()));
    closer.join();
    EXPECT_EQ(closed, ERROR_SUCCESS);
    // Once the face has closed and the service has accepted it, scripted programs may open the
    // port again.
    EXPECT_TRUE(program->WaitUntil([](const FakeProgramState& s) { return s.opensAllowed; }, 5000));

    EXPECT_TRUE(QmZelUnplugPortEx(index, "ZELK", 0));
    // The face object outlives the port. Its open then fails with the same error as it did before
    // the service had opened the device.
    EXPECT_EQ(face->Open(100), ERROR_DEVICE_NOT_CONNECTED);
}

}  // namespace
}  // namespace platform::driver
