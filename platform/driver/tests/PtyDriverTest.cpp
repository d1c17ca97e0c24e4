// The driver over real pseudo-terminals: programs in child processes open the COM links.
#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <filesystem>
#include <fstream>

#include "dep/serlib/stream/ZelDataType.h"
#include "platform/driver/BackEnd.h"
#include "platform/driver/DriverSession.h"
#include "platform/driver/EventLoop.h"
#include "platform/driver/PtyBackEnd.h"
#include "platform/driver/PtyInstance.h"
#include "platform/driver/PtySupply.h"
#include "platform/driver/PtyTerminal.h"
#include "platform/driver/StreamRecords.h"
#include "platform/driver/testing/DriverClient.h"
#include "platform/driver/tests/StandIn.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/tests/PoolTestSupport.h"

namespace platform::driver {
namespace {

using testing::PortClient;
using testing::StandIn;
using testing::StreamRecord;

std::string LinkTarget(const std::string& link) {
    char buffer[256];
    const ssize_t n = readlink(link.c_str(), buffer, sizeof(buffer));
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// The inotify instances this process holds.
int InotifyInstances() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        count += std::filesystem::read_symlink(entry.path(), ignored) == "anon_inode:inotify";
    }
    return count;
}

std::uint32_t ProcessIdOf(const DriverPacket& packet) {
    return packet.data.size() == 4
               ? static_cast<std::uint32_t>(packet.data[0] | packet.data[1] << 8 |
                                            packet.data[2] << 16 | packet.data[3] << 24)
               : 0;
}

std::string DataText(const std::vector<StreamRecord>& records) {
    std::string text;
    for (const StreamRecord& record : records) {
        text += record.kind == serlib::SerialData ? record.Text() : "";
    }
    return text;
}

class PtyDriverTest : public ::testing::Test {
protected:
    testing::TemporaryRoot root_;
    std::unique_ptr<testing::Session> session_ = std::make_unique<testing::Session>();
    std::string link_ = root_.LinkPath("COM5");

    // A program that has the port open, accepted, with the settings read off.
    std::unique_ptr<StandIn> OpenAccepted(PortClient& client) {
        auto program = std::make_unique<StandIn>();
        EXPECT_EQ(program->Command("open " + link_), "ok");
        auto open = client.NextOfType(PortDataType_Open);
        EXPECT_TRUE(open);
        if (open) {
            EXPECT_EQ(ProcessIdOf(*open), program->Pid());
        }
        EXPECT_TRUE(QmZelOpenStatus(client.Handle(), 0));
        std::vector<StreamRecord> records;
        EXPECT_TRUE(client.CollectRecords(records, [](const auto& r) { return r.size() >= 6; }));
        return program;
    }
    // A new session over the given back end, with COM5 plugged and its device open.
    std::shared_ptr<PortClient> PlugOn(std::shared_ptr<IBackEnd> backEnd) {
        session_.reset();
        session_ = std::make_unique<testing::Session>(DriverOptions{std::move(backEnd), nullptr});
        return PortClient::Open(session_->Plug("COM5"));
    }
};

TEST_F(PtyDriverTest, ProgramOpensWritesClosesAndIsHungUpByUnplug) {
    const std::uint32_t index = session_->Plug("COM5");
    ASSERT_NE(index, 0xFFFFFFFFu);
    // Until the service opens the port's device, there is no link to open.
    EXPECT_FALSE(platform::PathExists(link_));
    {
        StandIn early;
        EXPECT_EQ(early.Command("open " + link_), "error 2");
    }
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    const std::string pts = LinkTarget(link_);
    // As root, a node of the service's own devpts instance; else the system's.
    ASSERT_EQ(pts.rfind(geteuid() == 0 ? PtyInstance::Folder() + "/" : "/dev/pts/", 0), 0u) << pts;
    struct stat info {};
    ASSERT_EQ(stat(pts.c_str(), &info), 0);
    const group* dialout = getgrnam("dialout");
    if (dialout != nullptr && getuid() == 0) {
        EXPECT_EQ(info.st_gid, dialout->gr_gid);
        EXPECT_EQ(info.st_mode & 0777, 0660u);
    } else {
        EXPECT_EQ(info.st_mode & 0007, 0u);  // never open to everyone
    }

    StandIn program;
    ASSERT_EQ(program.Command("open " + link_), "ok");
    auto open = client->NextPacket();
    ASSERT_TRUE(open);
    ASSERT_EQ(open->type, PortDataType_Open);
    EXPECT_EQ(ProcessIdOf(*open), program.Pid());
    EXPECT_EQ(open->portName, "COM5");
    ASSERT_TRUE(QmZelOpenStatus(client->Handle(), 0));
    std::vector<StreamRecord> settings;
    ASSERT_TRUE(client->CollectRecords(settings, [](const auto& r) { return r.size() >= 6; }));
    EXPECT_EQ(settings[0].kind, serlib::SerialBaudRate);

    ASSERT_EQ(program.Command("write hello"), "ok");
    auto data = client->NextPacket();
    ASSERT_TRUE(data);
    ASSERT_EQ(data->type, PortDataType_Data);
    auto records = testing::Records(*data);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, serlib::SerialData);
    EXPECT_EQ(records[0].Text(), "hello");

    ASSERT_EQ(program.Command("write after"), "ok");
    ASSERT_EQ(program.Command("close"), "ok");
    std::vector<DriverPacket> before;
    ASSERT_TRUE(client->NextOfType(PortDataType_Close, &before));
    std::vector<StreamRecord> beforeRecords;
    for (const DriverPacket& packet : before) {
        for (StreamRecord& record : testing::Records(packet)) {
            beforeRecords.push_back(std::move(record));
        }
    }
    EXPECT_EQ(DataText(beforeRecords), "after");
    ASSERT_TRUE(QmZelCloseAccepted(client->Handle()));

    // Open again, then the port goes away under the program.
    ASSERT_EQ(program.Command("open " + link_), "ok");
    ASSERT_TRUE(client->NextOfType(PortDataType_Open));
    ASSERT_TRUE(QmZelOpenStatus(client->Handle(), 0));
    ASSERT_TRUE(QmZelUnplugPortEx(index, "ZELK", 0));
    EXPECT_FALSE(platform::PathExists(link_));
    EXPECT_EQ(program.Command("readeof 2000"), "eof");
}

// The terminal a program has open (the last one it opened), by its descriptor's path in /proc.
std::string TerminalOf(std::uint32_t pid) {
    std::string found;
    int highest = -1;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::error_code ignored;
        const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        const int fd = std::stoi(entry.path().filename().string());
        if ((target.rfind(PtyInstance::Folder() + "/", 0) == 0 ||
             target.rfind("/dev/pts/", 0) == 0) &&
            fd > highest) {
            highest = fd;
            found = entry.path().string();
        }
    }
    return found;
}

// What stty prints for the terminal a path leads to.
std::string SttyOutput(const std::string& path) {
    std::string output;
    FILE* stty = popen(("stty -a -F '" + path + "' 2>&1").c_str(), "r");
    if (stty == nullptr) {
        return output;
    }
    char buffer[512];
    std::size_t got = 0;
    while ((got = fread(buffer, 1, sizeof(buffer), stty)) > 0) {
        output.append(buffer, got);
    }
    pclose(stty);
    return output;
}

TEST_F(PtyDriverTest, ANewPortIsAt9600EightNOneRawAsASerialPortStarts) {
    const std::uint32_t index = session_->Plug("COM5");
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    // What the driver tells the service with the first open: 9600 until the program sets it.
    StandIn program;
    ASSERT_EQ(program.Command("open " + link_), "ok");
    ASSERT_TRUE(client->NextOfType(PortDataType_Open));
    ASSERT_TRUE(QmZelOpenStatus(client->Handle(), 0));
    std::vector<StreamRecord> records;
    ASSERT_TRUE(client->CollectRecords(records, [](const auto& r) { return r.size() >= 6; }));
    ASSERT_EQ(records[0].kind, serlib::SerialBaudRate);
    EXPECT_EQ(records[0].value, 9600u);
    ASSERT_EQ(program.Command("close"), "ok");
    ASSERT_TRUE(client->NextOfType(PortDataType_Close));
    ASSERT_TRUE(QmZelCloseAccepted(client->Handle()));

    // And what a program reads through termios, here as stty shows it.
    const std::string settings = SttyOutput(link_);
    for (const char* expected :
         {"speed 9600 baud", " cs8", "-parenb", "-cstopb", "cread", "clocal", "-crtscts", "-icanon",
          "-echo ", "-isig", "-opost", "-icrnl", "-ixon", "-ixoff", "min = 1", "time = 0"}) {
        EXPECT_NE(settings.find(expected), std::string::npos) << expected << "\n" << settings;
    }
}

TEST_F(PtyDriverTest, TermiosChangesAndFlushesBecomeRecords) {
    const std::uint32_t index = session_->Plug("COM5");
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    auto program = OpenAccepted(*client);

    ASSERT_EQ(program->Command("baud 115200"), "ok");
    std::vector<StreamRecord> records;
    ASSERT_TRUE(client->CollectRecords(records, [](const auto& r) {
        return !r.empty() && r.back().kind == serlib::SerialBaudRate;
    }));
    EXPECT_EQ(records.back().value, 115200u);

    ASSERT_EQ(program->Command("rtscts"), "ok");
    records.clear();
    ASSERT_TRUE(client->CollectRecords(records, [](const auto& r) {
        return !r.empty() && r.back().kind == serlib::SerialHandFlow;
    }));
    EXPECT_EQ(records.back().bytes[0] & 0x08, 0x08);  // output waits for CTS
    EXPECT_EQ(records.back().bytes[4] & 0x80, 0x80);  // RTS input handshake

    ASSERT_EQ(program->Command("flush in"), "ok");
    records.clear();
    ASSERT_TRUE(client->CollectRecords(records, [](const auto& r) { return !r.empty(); }));
    EXPECT_EQ(records.back().kind, serlib::SerialPurge);
    EXPECT_EQ(records.back().value, kPurgeRxClear);
}

TEST_F(PtyDriverTest, DataForAProgramThatLeftIsNotDeliveredToTheNext) {
    const std::uint32_t index = session_->Plug("COM5");
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    auto program = OpenAccepted(*client);
    ASSERT_EQ(client->Write("abc"), ERROR_SUCCESS);
    EXPECT_EQ(program->Command("readwait 3 2000"), "data abc");

    // Written but never read, then written while nobody has the port open.
    ASSERT_EQ(client->Write("unread"), ERROR_SUCCESS);
    ASSERT_EQ(program->Command("close"), "ok");
    ASSERT_TRUE(client->NextOfType(PortDataType_Close));
    ASSERT_EQ(client->Write("stale"), ERROR_SUCCESS);
    ASSERT_TRUE(QmZelCloseAccepted(client->Handle()));

    auto next = OpenAccepted(*client);
    EXPECT_EQ(next->Command("readwait 1 200"), "timeout ");
    ASSERT_EQ(client->Write("fresh"), ERROR_SUCCESS);
    EXPECT_EQ(next->Command("readwait 5 2000"), "data fresh");
}

TEST_F(PtyDriverTest, RefusedOpenHangsTheProgramUp) {
    const std::uint32_t index = session_->Plug("COM5");
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    const std::string before = LinkTarget(link_);

    StandIn refused;
    ASSERT_EQ(refused.Command("open " + link_), "ok");
    ASSERT_TRUE(client->NextOfType(PortDataType_Open));
    ASSERT_TRUE(QmZelOpenStatus(client->Handle(), ERROR_OPERATION_ABORTED));
    EXPECT_EQ(refused.Command("readeof 2000"), "eof");
    EXPECT_NE(refused.Command("write late").rfind("error", 0), std::string::npos);
    EXPECT_TRUE(client->Quiet(100));  // no close for a refused open

    // The link points at a fresh terminal, which the next program opens.
    EXPECT_NE(LinkTarget(link_), before);
    StandIn next;
    ASSERT_EQ(next.Command("open " + link_), "ok");
    auto open = client->NextOfType(PortDataType_Open);
    ASSERT_TRUE(open);
    EXPECT_EQ(ProcessIdOf(*open), next.Pid());
}

// The port is shared as a serial port is: a program that opens it while another has it joins
// that session. It is never hung up, its writes reach the service in order with the others',
// nothing tells the service of it, and what the service sends goes to the first program of the
// session that reads. The session ends once all have closed, after all they wrote.
TEST_F(PtyDriverTest, AProgramThatOpensThePortWhileAnotherHasItJoinsTheSession) {
    const std::uint32_t index = session_->Plug("COM5");
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    auto first = OpenAccepted(*client);

    StandIn second;
    ASSERT_EQ(second.Command("open " + link_), "ok");
    ASSERT_EQ(second.Command("write two,"), "ok");
    std::vector<StreamRecord> records;
    ASSERT_TRUE(client->CollectRecords(records,
                                       [&](const auto&) { return DataText(records).size() >= 4; }));
    ASSERT_EQ(first->Command("write three"), "ok");
    ASSERT_TRUE(client->CollectRecords(records,
                                       [&](const auto&) { return DataText(records).size() >= 9; }));
    EXPECT_EQ(DataText(records), "two,three");
    for (const StreamRecord& record : records) {
        EXPECT_NE(record.kind, serlib::SerialPurge);
    }

    ASSERT_EQ(client->Write("for the first"), ERROR_SUCCESS);
    EXPECT_EQ(first->Command("readwait 13 2000"), "data for the first");
    EXPECT_EQ(second.Command("readwait 1 100"), "timeout ");

    // The first leaves: the second reads from then on.
    ASSERT_EQ(first->Command("close"), "ok");
    ASSERT_TRUE(tandemix::testing::Eventually([&] {
        EXPECT_EQ(client->Write("x"), ERROR_SUCCESS);
        return second.Command("readwait 1 50") == "data x";
    }));
    ASSERT_EQ(second.Command("write last"), "ok");
    ASSERT_EQ(second.Command("close"), "ok");
    std::vector<DriverPacket> before;
    ASSERT_TRUE(client->NextOfType(PortDataType_Close, &before));
    std::vector<StreamRecord> last;
    for (const DriverPacket& packet : before) {
        EXPECT_NE(packet.type, PortDataType_Open);
        for (StreamRecord& record : testing::Records(packet)) {
            last.push_back(std::move(record));
        }
    }
    EXPECT_EQ(DataText(last), "last");
    ASSERT_TRUE(QmZelCloseAccepted(client->Handle()));
}

// What the session's reader had not read when it left goes to the session's next reader, ahead
// of what comes after: nothing sent toward the port is lost while one of its programs reads.
TEST_F(PtyDriverTest, WhatALeavingReaderDidNotReadGoesToTheNextReader) {
    const std::uint32_t index = session_->Plug("COM5");
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    auto first = OpenAccepted(*client);
    StandIn second;
    ASSERT_EQ(second.Command("open " + link_), "ok");
    ASSERT_EQ(client->Write("left unread,"), ERROR_SUCCESS);
    ASSERT_NE(first->Command("pending 2000"), "pending 0");  // in the reader's terminal
    ASSERT_EQ(first->Command("close"), "ok");
    EXPECT_EQ(second.Command("readwait 12 2000"), "data left unread,");
    ASSERT_EQ(client->Write("then more"), ERROR_SUCCESS);
    EXPECT_EQ(second.Command("readwait 9 2000"), "data then more");
}

// A program that opens the link the moment the last one closed is the next session: it finds
// nothing the service wrote toward the last one, and its open is reported once that one's close
// is taken.
TEST_F(PtyDriverTest, AProgramThatOpensRightAfterTheLastClosedIsTheNextSession) {
    const std::uint32_t index = session_->Plug("COM5");
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    auto first = OpenAccepted(*client);
    ASSERT_EQ(client->Write("left unread"), ERROR_SUCCESS);
    ASSERT_NE(first->Command("pending 2000"), "pending 0");  // in its terminal, unread
    ASSERT_EQ(first->Command("close"), "ok");
    StandIn next;
    ASSERT_EQ(next.Command("open " + link_), "ok");
    EXPECT_EQ(next.Command("readwait 1 200"), "timeout ");
    std::vector<DriverPacket> skipped;
    ASSERT_TRUE(client->NextOfType(PortDataType_Close, &skipped));
    for (const DriverPacket& packet : skipped) {
        EXPECT_NE(packet.type, PortDataType_Open);  // not the next one's yet
    }
    ASSERT_TRUE(QmZelCloseAccepted(client->Handle()));
    auto open = client->NextOfType(PortDataType_Open);
    ASSERT_TRUE(open);
    EXPECT_EQ(ProcessIdOf(*open), next.Pid());
    ASSERT_TRUE(QmZelOpenStatus(client->Handle(), 0));
    ASSERT_EQ(client->Write("fresh"), ERROR_SUCCESS);
    EXPECT_EQ(next.Command("readwait 5 2000"), "data fresh");
}

// One session, one set of settings: what one program sets is what every program of the session
// reads (stty, opening the link beside them, included), and the service hears of it.
TEST_F(PtyDriverTest, EveryProgramOfASessionSeesTheSettingsOneOfThemSet) {
    const std::uint32_t index = session_->Plug("COM5");
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    auto first = OpenAccepted(*client);
    StandIn second;
    ASSERT_EQ(second.Command("open " + link_), "ok");
    ASSERT_EQ(second.Command("baud 115200"), "ok");
    std::vector<StreamRecord> records;
    ASSERT_TRUE(client->CollectRecords(records, [](const auto& r) {
        return !r.empty() && r.back().kind == serlib::SerialBaudRate;
    }));
    EXPECT_EQ(records.back().value, 115200u);
    const std::string firstTerminal = TerminalOf(first->Pid());
    EXPECT_NE(SttyOutput(firstTerminal).find("speed 115200 baud"), std::string::npos);
    EXPECT_NE(SttyOutput(link_).find("speed 115200 baud"), std::string::npos);
    ASSERT_EQ(first->Command("close"), "ok");
    ASSERT_EQ(second.Command("close"), "ok");
    ASSERT_TRUE(client->NextOfType(PortDataType_Close));
    ASSERT_TRUE(QmZelCloseAccepted(client->Handle()));
    // And the next session finds them.
    EXPECT_NE(SttyOutput(link_).find("speed 115200 baud"), std::string::npos);
}

// A program's own settings are its own: one that turns on line editing and echo the classic way
// (added to what it read) gets them, as on any terminal; the service's flag goes from it.
TEST_F(PtyDriverTest, AProgramInCanonicalModeEditsLinesAndEchoes) {
    const std::uint32_t index = session_->Plug("COM5");
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    auto program = OpenAccepted(*client);
    const std::string terminal = TerminalOf(program->Pid());
    EXPECT_NE(SttyOutput(terminal).find(" extproc"), std::string::npos);  // raw: it stands
    ASSERT_EQ(program->Command("cooked"), "ok");
    ASSERT_TRUE(tandemix::testing::Eventually(
        [&] { return SttyOutput(terminal).find("-extproc") != std::string::npos; }));
    ASSERT_EQ(client->Write("hel\x7flo\r"), ERROR_SUCCESS);
    EXPECT_EQ(program->Command("readline 2000"), "line helo\\x0a");
    std::vector<StreamRecord> records;
    ASSERT_TRUE(client->CollectRecords(records,
                                       [&](const auto&) { return DataText(records).size() >= 9; }));
    EXPECT_EQ(DataText(records), "hel\b \blo\n");
}

// A program that turns on line editing at once, before the service has taken its open, and is
// sent a line right after the accept: the line waits until the terminal edits (the flag gone),
// rather than come through raw.
TEST_F(PtyDriverTest, ALineSentRightAfterAProgramTurnedOnLineEditingIsEdited) {
    const std::uint32_t index = session_->Plug("COM5");
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    StandIn program;
    ASSERT_EQ(program.Command("open " + link_), "ok");
    ASSERT_EQ(program.Command("cooked"), "ok");
    ASSERT_TRUE(client->NextOfType(PortDataType_Open));
    ASSERT_TRUE(QmZelOpenStatus(client->Handle(), 0));
    ASSERT_EQ(client->Write("hel\x7flo\r"), ERROR_SUCCESS);
    EXPECT_EQ(program.Command("readline 2000"), "line helo\\x0a");
}

// The pseudo-terminals this process (the service here) holds: each master once, however many
// descriptors it has of it.
std::size_t TerminalsHeld() {
    std::set<unsigned> numbers;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        unsigned number = 0;
        if (ioctl(fd, TIOCGPTN, &number) == 0) {
            numbers.insert(number);
        }
    }
    return numbers.size();
}

// The shell's monitor: a reader holds the port while a loop of `echo > COM5` joins and leaves
// the session again and again, faster than the port hears of it. Every line arrives, in order,
// and the port holds a few terminals, not one for each echo.
TEST_F(PtyDriverTest, EveryLineOfAnEchoLoopBesideAReaderArrives) {
    const std::uint32_t index = session_->Plug("COM5");
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    auto monitor = OpenAccepted(*client);
    constexpr int kLines = 300;
    const std::string loop = "sh -c 'for i in $(seq " + std::to_string(kLines) +
                             "); do echo \"cmd $i\" > \"$0\" || exit 1; done' '" + link_ + "'";
    ASSERT_EQ(std::system(loop.c_str()), 0);
    std::string expected;
    for (int i = 1; i <= kLines; ++i) {
        expected += "cmd " + std::to_string(i) + "\n";
    }
    std::vector<StreamRecord> records;
    client->CollectRecords(
        records, [&](const auto&) { return DataText(records).size() >= expected.size(); });
    EXPECT_EQ(DataText(records), expected);
    EXPECT_LE(TerminalsHeld(), PtyTerminal::kMostPairs);
}

// A program that takes the port as its controlling terminal, closes it and opens it again by the
// link (as agetty does) keeps a terminal that works, and its first terminal is never closed under
// it while it lives: that would hang it up (SIGHUP), also once the port's spares are let go.
TEST_F(PtyDriverTest, AControllingTerminalStaysWhileItsProcessLives) {
    const std::uint32_t index = session_->Plug("COM5");
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    StandIn getty;
    ASSERT_EQ(getty.Command("ctty " + link_), "ok");
    ASSERT_TRUE(client->NextOfType(PortDataType_Open));
    ASSERT_TRUE(QmZelOpenStatus(client->Handle(), 0));
    ASSERT_EQ(getty.Command("reopen " + link_), "ok");
    ASSERT_TRUE(client->NextOfType(PortDataType_Close));
    ASSERT_TRUE(QmZelCloseAccepted(client->Handle()));
    ASSERT_TRUE(client->NextOfType(PortDataType_Open));
    ASSERT_TRUE(QmZelOpenStatus(client->Handle(), 0));
    // The standby, the session's terminal and the first one, kept: the spares have gone.
    ASSERT_TRUE(tandemix::testing::Eventually([] { return TerminalsHeld() == 3; }))
        << TerminalsHeld();
    ASSERT_EQ(client->Write("login: "), ERROR_SUCCESS);
    EXPECT_EQ(getty.Command("readwait 7 2000"), "data login: ");
    EXPECT_EQ(getty.Command("write root"), "ok");
}

// A lock a program holds on the port keeps another program's lock out, as on a serial port: the
// program that opens meanwhile gets the locked terminal itself, the kernel refuses its lock, and
// what it writes still reaches the service. Once the holder has left, the next program's lock is
// its own.
TEST_F(PtyDriverTest, AProgramsLockOnThePortKeepsAnotherProgramsLockOut) {
    const std::uint32_t index = session_->Plug("COM5");
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    auto holder = OpenAccepted(*client);
    ASSERT_EQ(holder->Command("lock"), "ok");
    ASSERT_EQ(holder->Command("baud 115200"), "ok");  // as programs set the line after locking
    const std::string locked = LinkTarget(TerminalOf(holder->Pid()));
    ASSERT_TRUE(tandemix::testing::Eventually([&] { return LinkTarget(link_) == locked; }))
        << LinkTarget(link_) << " " << locked;

    StandIn second;
    ASSERT_EQ(second.Command("open " + link_), "ok");
    EXPECT_EQ(second.Command("lock"), "error " + std::to_string(EWOULDBLOCK));
    ASSERT_EQ(second.Command("write also"), "ok");
    std::vector<StreamRecord> records;
    ASSERT_TRUE(client->CollectRecords(records,
                                       [&](const auto&) { return DataText(records).size() >= 4; }));
    EXPECT_EQ(DataText(records), "also");
    ASSERT_EQ(second.Command("close"), "ok");

    ASSERT_EQ(holder->Command("close"), "ok");
    ASSERT_TRUE(tandemix::testing::Eventually([&] {
        const std::string target = LinkTarget(link_);
        return !target.empty() && target != locked;
    })) << "the link leads to '"
        << LinkTarget(link_) << "', the holder's terminal was " << locked << "; terminals held "
        << TerminalsHeld();
    ASSERT_TRUE(client->NextOfType(PortDataType_Close));
    ASSERT_TRUE(QmZelCloseAccepted(client->Handle()));
    StandIn next;
    ASSERT_EQ(next.Command("open " + link_), "ok");
    EXPECT_EQ(next.Command("lock"), "ok");
}

// pyserial and picocom lock the port and set the line right after the open, mostly before the
// service has found who opened it: the lock is looked for once it has.
TEST_F(PtyDriverTest, ALockTakenAtTheOpenIsSeenOnceTheOpenerIsFound) {
    auto client = PortClient::Open(session_->Plug("COM5"));
    ASSERT_TRUE(client);
    StandIn holder;
    const std::string standby = LinkTarget(link_);
    ASSERT_EQ(holder.Command("open " + link_), "ok");
    ASSERT_EQ(holder.Command("lock"), "ok");
    ASSERT_EQ(holder.Command("baud 115200"), "ok");
    ASSERT_TRUE(client->NextOfType(PortDataType_Open));
    ASSERT_TRUE(QmZelOpenStatus(client->Handle(), 0));
    const std::string locked = LinkTarget(TerminalOf(holder.Pid()));
    EXPECT_EQ(locked, standby);
    ASSERT_TRUE(tandemix::testing::Eventually([&] { return LinkTarget(link_) == locked; }))
        << LinkTarget(link_) << " " << locked;
    StandIn second;
    ASSERT_EQ(second.Command("open " + link_), "ok");
    EXPECT_EQ(second.Command("lock"), "error " + std::to_string(EWOULDBLOCK));
}

// However fast programs open and close the port, it holds a few terminals, not one for each
// open; once they stop, it is back to its standby within a second or so.
TEST_F(PtyDriverTest, ProgramsOpeningThePortFastMakeItHoldAFewTerminalsOnly) {
    const std::uint32_t index = session_->Plug("COM5");
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    const std::size_t before = TerminalsHeld();
    // The service answers every open and close at once, on a thread of its own.
    std::atomic<bool> stop{false};
    std::thread service([&] {
        while (!stop) {
            auto packet = client->NextPacket(50);
            if (packet && packet->type == PortDataType_Open) {
                QmZelOpenStatus(client->Handle(), 0);
            } else if (packet && packet->type == PortDataType_Close) {
                QmZelCloseAccepted(client->Handle());
            }
        }
    });
    const pid_t opener = fork();
    if (opener == 0) {
        for (int i = 0; i < 3000; ++i) {
            const int fd = open(link_.c_str(), O_WRONLY | O_NOCTTY);
            if (fd >= 0) {
                close(fd);
            }
        }
        _exit(0);
    }
    std::size_t most = 0;
    int status = 0;
    while (waitpid(opener, &status, WNOHANG) == 0) {
        most = std::max(most, TerminalsHeld());
    }
    // The port holds kMostPairs at most; the count is read while pairs come and go (a pair closed
    // and a new one made while /proc's list is read count both), and a writer's duplicate of a
    // master outlives its pair by a turn of the write loop: twice that is still a few, where one
    // pair for each open would be hundreds.
    EXPECT_LE(most, before + 2 * PtyTerminal::kMostPairs);
    EXPECT_TRUE(tandemix::testing::Eventually([&] { return TerminalsHeld() <= before; }))
        << TerminalsHeld() << " held, " << before << " before";
    stop = true;
    service.join();
}

// The program's open returns before the driver has seen it, and the service answers later still:
// bytes sent to the port in between wait for the answer and reach the program first, in order.
// Sent at once after the open, they may find the open's inotify event not read yet.
TEST_F(PtyDriverTest, BytesSentBeforeTheOpenIsAnsweredReachTheProgram) {
    const std::uint32_t index = session_->Plug("COM5");
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        StandIn program;
        ASSERT_EQ(program.Command("open " + link_), "ok");
        ASSERT_EQ(client->Write("first "), ERROR_SUCCESS);
        ASSERT_TRUE(client->NextOfType(PortDataType_Open));
        ASSERT_EQ(client->Write("second"), ERROR_SUCCESS);
        ASSERT_TRUE(QmZelOpenStatus(client->Handle(), 0));
        ASSERT_EQ(client->Write(" third"), ERROR_SUCCESS);
        EXPECT_EQ(program.Command("readwait 18 5000"), "data first second third");
        ASSERT_EQ(program.Command("close"), "ok");
        ASSERT_TRUE(client->NextOfType(PortDataType_Close));
        ASSERT_TRUE(QmZelCloseAccepted(client->Handle()));
    }
    EXPECT_EQ(DroppedBytes("COM5"), 0u);

    // A refused open drops what waited for it; the next program does not get it.
    StandIn refused;
    ASSERT_EQ(refused.Command("open " + link_), "ok");
    ASSERT_TRUE(client->NextOfType(PortDataType_Open));
    ASSERT_EQ(client->Write("lost"), ERROR_SUCCESS);
    ASSERT_TRUE(QmZelOpenStatus(client->Handle(), ERROR_OPERATION_ABORTED));
    EXPECT_EQ(refused.Command("readeof 2000"), "eof");
    EXPECT_EQ(DroppedBytes("COM5"), 4u);
    auto next = OpenAccepted(*client);
    EXPECT_EQ(next->Command("readwait 1 200"), "timeout ");
    ASSERT_EQ(client->Write("fresh"), ERROR_SUCCESS);
    EXPECT_EQ(next->Command("readwait 5 2000"), "data fresh");
}

// One plug call as the service makes it, with the words it fills in.
struct PlugCall {
    OVERLAPPED overlapped{};
    std::uint32_t index = 0xFFFFFFFF;
    std::uint32_t pending = 0;
    PlugResultInfo result{};
    LogonSessionList* sessions = nullptr;

    bool Make(const char* name) {
        return QmZelPluginPortEx(name, "Quillomark virtual port", "", nullptr, nullptr, nullptr,
                                 0xFFFFFFFF, 0, &index, sizeof(index), &pending, &overlapped,
                                 nullptr, &result, &sessions, 0) != 0;
    }
};

// Pseudo-terminals whose loop a test can hold up in a task.
class HeldLoopBackEnd : public IBackEnd {
public:
    std::unique_ptr<ITerminal> CreateTerminal(const std::string& comName, EventLoop& loop,
                                              EventLoop& writeLoop, IProgramEvents& events,
                                              std::uint32_t& error) override {
        loop_ = &loop;
        writeLoop_ = &writeLoop;
        return pty_.CreateTerminal(comName, loop, writeLoop, events, error);
    }
    EventLoop* Loop() const { return loop_.load(); }
    EventLoop* WriteLoop() const { return writeLoop_.load(); }

private:
    PtyBackEnd pty_;
    std::atomic<EventLoop*> loop_{nullptr};
    std::atomic<EventLoop*> writeLoop_{nullptr};
};

// Pseudo-terminals that remember each port's loops.
class LoopsByNameBackEnd : public IBackEnd {
public:
    std::unique_ptr<ITerminal> CreateTerminal(const std::string& comName, EventLoop& loop,
                                              EventLoop& writeLoop, IProgramEvents& events,
                                              std::uint32_t& error) override {
        {
            std::lock_guard guard(lock_);
            loops_[comName] = {&loop, &writeLoop};
        }
        return pty_.CreateTerminal(comName, loop, writeLoop, events, error);
    }
    // The port's own loop and its write loop.
    std::pair<EventLoop*, EventLoop*> LoopsOf(const std::string& comName) {
        std::lock_guard guard(lock_);
        return loops_[comName];
    }

private:
    PtyBackEnd pty_;
    std::mutex lock_;
    std::map<std::string, std::pair<EventLoop*, EventLoop*>> loops_;
};

std::vector<std::uint8_t> StreamOf(const std::string& text) {
    std::vector<std::uint8_t> stream;
    for (const Record& record : DataRecords(std::span<const std::uint8_t>(
             reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
        stream.insert(stream.end(), record.begin(), record.end());
    }
    return stream;
}

using tandemix::testing::Gate;

// Keeps an I/O thread busy in a posted task until released, at the latest when it goes.
class LoopHold {
public:
    LoopHold() = default;
    LoopHold(const LoopHold&) = delete;
    LoopHold& operator=(const LoopHold&) = delete;
    ~LoopHold() { Release(); }
    // True once the loop runs the holding task.
    bool Hold(EventLoop* loop) {
        auto held = std::make_shared<Gate>();
        if (!loop->Post([held, release = release_] {
                held->Open();
                release->Wait();
            })) {
            return false;
        }
        return held->Wait();
    }
    void Release() { release_->Open(); }

private:
    std::shared_ptr<Gate> release_ = std::make_shared<Gate>();
};

// The service's write reaches the port before the open's inotify event is read: the terminal is
// asked then whether a program has it, and the bytes wait for the answer.
TEST_F(PtyDriverTest, BytesSentBeforeTheOpenIsSeenReachTheProgram) {
    auto backEnd = std::make_shared<HeldLoopBackEnd>();
    auto client = PlugOn(backEnd);
    ASSERT_TRUE(client);

    // The loop runs what is posted while it is held before it looks at its descriptors again.
    LoopHold hold;
    ASSERT_TRUE(hold.Hold(backEnd->Loop()));
    StandIn program;
    ASSERT_EQ(program.Command("open " + link_), "ok");
    ASSERT_EQ(client->WriteAhead(StreamOf("unseen"), 1), ERROR_IO_PENDING);
    hold.Release();

    auto open = client->NextOfType(PortDataType_Open);
    ASSERT_TRUE(open);
    EXPECT_EQ(ProcessIdOf(*open), program.Pid());
    ASSERT_TRUE(QmZelOpenStatus(client->Handle(), 0));
    EXPECT_EQ(program.Command("readwait 6 5000"), "data unseen");
    EXPECT_EQ(DroppedBytes("COM5"), 0u);
    // The open's own inotify event, read later, reports nothing more.
    EXPECT_FALSE(client->NextOfType(PortDataType_Open, nullptr, 200));
}

// A program that opened the port before the session's last program left joins the session, also
// when the loop hears of its open only after that program has gone: what the one that left had not
// read is the joiner's.
TEST_F(PtyDriverTest, AProgramThatOpenedBeforeTheLastLeftJoinsWhenHeardOfLate) {
    auto backEnd = std::make_shared<HeldLoopBackEnd>();
    auto client = PlugOn(backEnd);
    ASSERT_TRUE(client);
    auto first = OpenAccepted(*client);
    ASSERT_EQ(client->Write("left unread,"), ERROR_SUCCESS);
    ASSERT_NE(first->Command("pending 2000"), "pending 0");

    LoopHold hold;
    ASSERT_TRUE(hold.Hold(backEnd->Loop()));
    StandIn second;
    ASSERT_EQ(second.Command("open " + link_), "ok");
    ASSERT_EQ(first->Command("close"), "ok");
    hold.Release();

    EXPECT_EQ(second.Command("readwait 12 5000"), "data left unread,");
    ASSERT_EQ(client->Write("then more"), ERROR_SUCCESS);
    EXPECT_EQ(second.Command("readwait 9 5000"), "data then more");
    EXPECT_FALSE(client->NextOfType(PortDataType_Open, nullptr, 200));
}

// A write the service sent before it took a program's close (a loopback's echo of a last write)
// reaches the port's write loop only after the next program's open was accepted: that program
// does not get it, and what is sent for it does.
TEST_F(PtyDriverTest, AWriteSentBeforeACloseWasTakenDoesNotReachTheNextProgram) {
    auto backEnd = std::make_shared<HeldLoopBackEnd>();
    auto client = PlugOn(backEnd);
    ASSERT_TRUE(client);
    if (backEnd->WriteLoop() == backEnd->Loop()) {
        GTEST_SKIP() << "one I/O thread: the port's writes and its answers share it";
    }
    auto program = OpenAccepted(*client);

    LoopHold hold;
    ASSERT_TRUE(hold.Hold(backEnd->WriteLoop()));
    ASSERT_EQ(client->WriteAhead(StreamOf("stale"), 1), ERROR_IO_PENDING);
    ASSERT_EQ(program->Command("close"), "ok");
    ASSERT_TRUE(client->NextOfType(PortDataType_Close));
    ASSERT_TRUE(QmZelCloseAccepted(client->Handle()));
    auto next = OpenAccepted(*client);
    hold.Release();

    EXPECT_EQ(next->Command("readwait 1 300"), "timeout ");
    EXPECT_TRUE(tandemix::testing::Eventually([] { return DroppedBytes("COM5") == 5u; }));
    ASSERT_EQ(client->Write("fresh"), ERROR_SUCCESS);
    EXPECT_EQ(next->Command("readwait 5 2000"), "data fresh");
}

// A pair's ends as users number them (COM 2k-1 and 2k) write toward each other on each other's
// loops, whatever order they were plugged in: each direction runs on one thread.
TEST_F(PtyDriverTest, APairsEndsByTheirNumbersTakeEachOthersLoopsForWrites) {
    auto backEnd = std::make_shared<LoopsByNameBackEnd>();
    session_.reset();
    session_ = std::make_unique<testing::Session>(DriverOptions{backEnd, nullptr});
    for (const char* name : {"COM8", "COM6", "COM7", "COM5"}) {
        ASSERT_NE(session_->Plug(name), 0xFFFFFFFFu) << name;
    }
    for (const auto& [odd, even] : {std::pair{"COM5", "COM6"}, std::pair{"COM7", "COM8"}}) {
        const auto first = backEnd->LoopsOf(odd);
        const auto second = backEnd->LoopsOf(even);
        EXPECT_EQ(first.first, second.second) << odd;
        EXPECT_EQ(second.first, first.second) << even;
    }
}

// Ends whose numbers do not pair them (COM6 and COM7) live on two loops: the peer's loop
// writes what its program sent toward the port on its own thread, also while the port's write
// loop is busy, instead of handing it over.
TEST_F(PtyDriverTest, AWriteFromAnotherPortsLoopIsTakenOnThatLoop) {
    auto backEnd = std::make_shared<LoopsByNameBackEnd>();
    session_.reset();
    session_ = std::make_unique<testing::Session>(DriverOptions{backEnd, nullptr});
    std::shared_ptr<PortClient> clients[3];
    const char* names[] = {"COM5", "COM6", "COM7"};
    for (int i = 0; i < 3; ++i) {
        clients[i] = PortClient::Open(session_->Plug(names[i]));
        ASSERT_TRUE(clients[i]) << names[i];
    }
    const auto [sevenLoop, sevenWriteLoop] = backEnd->LoopsOf("COM7");
    EventLoop* const writer = backEnd->LoopsOf("COM6").first;
    if (writer == sevenLoop || writer == sevenWriteLoop) {
        GTEST_SKIP() << "too few I/O threads for a third loop";
    }
    link_ = root_.LinkPath("COM7");
    auto program = OpenAccepted(*clients[2]);

    LoopHold hold;
    ASSERT_TRUE(hold.Hold(sevenWriteLoop));
    auto started = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto wrote = std::make_shared<Gate>();
    ASSERT_TRUE(writer->Post([client = clients[2], started, wrote] {
        *started = client->WriteAhead(StreamOf("direct"), 1);
        wrote->Open();
    }));
    ASSERT_TRUE(wrote->Wait());
    ASSERT_EQ(started->load(), ERROR_IO_PENDING);
    EXPECT_EQ(program->Command("readwait 6 5000"), "data direct");
    hold.Release();
}

// A plug completes on the bus's own thread: it does not wait for the I/O thread of another port,
// which may be busy passing a stream on.
TEST_F(PtyDriverTest, APlugCompletesWhileAnotherPortsIoThreadIsBusy) {
    if (DriverSession::LoopCount() < 2) {
        GTEST_SKIP() << "one I/O thread (one for two cores): both ports share it";
    }
    auto backEnd = std::make_shared<HeldLoopBackEnd>();
    auto first = PlugOn(backEnd);
    ASSERT_TRUE(first);
    EventLoop* const firstLoop = backEnd->Loop();

    LoopHold hold;
    ASSERT_TRUE(hold.Hold(firstLoop));
    PlugCall plug;
    ASSERT_TRUE(plug.Make("COM6"));
    if (backEnd->Loop() == firstLoop) {
        // The plug's completion writes into this frame: wait for it before leaving.
        hold.Release();
        ASSERT_TRUE(session_->BusLog().WaitFor(&plug.overlapped));
        GTEST_SKIP() << "one I/O thread: both ports share it";
    }
    const auto done = session_->BusLog().WaitFor(&plug.overlapped);
    hold.Release();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->error, ERROR_SUCCESS);
    EXPECT_NE(plug.index, 0xFFFFFFFFu);
}

// A user has only a few inotify instances (fs.inotify.max_user_instances, 128 by default, shared
// with all the user's programs): the ports of one I/O thread share one (the threads are at most
// eight, however many ports), and each still sees only its own opens, also after a refusal gave
// one of them a fresh terminal.
TEST_F(PtyDriverTest, PortsShareOneInotifyInstanceAndEachSeesItsOwnOpens) {
    const int before = InotifyInstances();
    std::vector<std::shared_ptr<PortClient>> clients;
    for (const char* name : {"COM5", "COM6", "COM7", "COM8", "COM9", "COM10", "COM11", "COM12",
                             "COM13", "COM14", "COM15", "COM16"}) {
        const std::uint32_t index = session_->Plug(name);
        ASSERT_NE(index, 0xFFFFFFFFu) << name;
        clients.push_back(PortClient::Open(index));
        ASSERT_TRUE(clients.back()) << name;
    }
    EXPECT_LE(InotifyInstances() - before, 8);

    StandIn refused;
    ASSERT_EQ(refused.Command("open " + root_.LinkPath("COM6")), "ok");
    ASSERT_TRUE(clients[1]->NextOfType(PortDataType_Open));
    ASSERT_TRUE(QmZelOpenStatus(clients[1]->Handle(), ERROR_OPERATION_ABORTED));
    EXPECT_EQ(refused.Command("readeof 2000"), "eof");

    for (std::size_t opened : {std::size_t{2}, std::size_t{1}}) {
        StandIn program;
        const std::string link = root_.LinkPath("COM" + std::to_string(5 + opened));
        ASSERT_EQ(program.Command("open " + link), "ok");
        auto open = clients[opened]->NextOfType(PortDataType_Open);
        ASSERT_TRUE(open) << link;
        EXPECT_EQ(ProcessIdOf(*open), program.Pid());
        for (std::size_t other = 0; other < clients.size(); ++other) {
            if (other != opened) {
                EXPECT_TRUE(clients[other]->Quiet(50)) << "port " << other << " after " << link;
            }
        }
        ASSERT_TRUE(QmZelOpenStatus(clients[opened]->Handle(), ERROR_OPERATION_ABORTED));
        EXPECT_EQ(program.Command("readeof 2000"), "eof");
    }
}

TEST_F(PtyDriverTest, CloseApiRemovesTheLinksAndANewSessionSweepsStaleOnes) {
    const std::uint32_t five = session_->Plug("COM5");
    const std::uint32_t six = session_->Plug("COM6");
    ASSERT_NE(five, 0xFFFFFFFFu);
    ASSERT_NE(six, 0xFFFFFFFFu);
    auto fiveClient = PortClient::Open(five);
    auto sixClient = PortClient::Open(six);
    ASSERT_TRUE(fiveClient && sixClient);
    EXPECT_TRUE(platform::PathExists(link_));
    EXPECT_TRUE(platform::PathExists(root_.LinkPath("COM6")));
    session_.reset();
    EXPECT_FALSE(platform::PathExists(link_));
    EXPECT_FALSE(platform::PathExists(root_.LinkPath("COM6")));

    ASSERT_EQ(symlink("/dev/pts/4242", root_.LinkPath("COM7").c_str()), 0);
    session_ = std::make_unique<testing::Session>();
    EXPECT_FALSE(platform::PathExists(root_.LinkPath("COM7")));
}

// Records what the layer publishes.
class RecordingPublisher : public IPortPublisher {
public:
    void Publish(const PublishedPort& port) override {
        std::lock_guard guard(lock_);
        events_.push_back("publish " + port.comName + " " + std::to_string(port.driverIndex) + " " +
                          port.devicePath + " " + port.linkPath);
    }
    void Unpublish(const PublishedPort& port) override {
        std::lock_guard guard(lock_);
        events_.push_back("unpublish " + port.comName);
    }
    void Note(const std::string& comName, const std::string& text) override {
        std::lock_guard guard(lock_);
        events_.push_back("note " + comName + " " + text);
    }
    std::vector<std::string> Events() {
        std::lock_guard guard(lock_);
        return events_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> events_;
};

TEST(PtyDriverPublishing, PlugRefusalAndUnplugArePublished) {
    testing::TemporaryRoot root;
    auto publisher = std::make_shared<RecordingPublisher>();
    testing::Session session(DriverOptions{nullptr, publisher});
    const std::uint32_t index = session.Plug("COM5");
    const std::string link = root.LinkPath("COM5");
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    const std::string first = LinkTarget(link);
    StandIn refused;
    ASSERT_EQ(refused.Command("open " + link), "ok");
    ASSERT_TRUE(client->NextOfType(PortDataType_Open));
    ASSERT_TRUE(QmZelOpenStatus(client->Handle(), ERROR_ACCESS_DENIED));
    const std::string second = LinkTarget(link);
    ASSERT_TRUE(QmZelUnplugPortEx(index, "ZELK", 0));
    const std::string prefix = "publish COM5 " + std::to_string(index) + " ";
    EXPECT_EQ(publisher->Events(),
              (std::vector<std::string>{prefix + first + " " + link, prefix + second + " " + link,
                                        "unpublish COM5"}));
}

TEST_F(PtyDriverTest, ClosingTheDeviceLocksTheTerminalOnceTheProgramIsGone) {
    const std::uint32_t index = session_->Plug("COM5");
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    auto program = OpenAccepted(*client);
    const std::string pts = LinkTarget(link_);
    client->Close();
    // The link goes at once, since an open of it would not be served; the program that has the
    // port keeps it, and the terminal is locked after it leaves.
    ASSERT_TRUE(tandemix::testing::Eventually([&] { return !platform::PathExists(link_); }));
    ASSERT_EQ(program->Command("write still here"), "ok");
    ASSERT_EQ(program->Command("close"), "ok");
    // The hang-up is pending when close returns, but the I/O thread may still be running tasks
    // posted before it: a late program that got in first leaves again and tries once more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string answer;
    for (;;) {
        DroppedBytes("COM5");  // a round trip through the I/O thread
        StandIn late;
        answer = late.Command("open " + pts);
        if (answer == "error 5" || std::chrono::steady_clock::now() > deadline) {
            break;
        }
        late.Command("close");
    }
    EXPECT_EQ(answer, "error 5");
}

TEST_F(PtyDriverTest, AProgramThatDoesNotReadGetsABoundedQueueThenDrops) {
    const std::uint32_t index = session_->Plug("COM5");
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    auto program = OpenAccepted(*client);
    std::string chunk(60000, 'q');
    std::vector<std::uint8_t> stream;
    for (const Record& record : DataRecords(std::span<const std::uint8_t>(
             reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()))) {
        stream.insert(stream.end(), record.begin(), record.end());
    }
    constexpr int kWrites = 40;  // 2.4 MB, far more than the queue holds
    for (int i = 0; i < kWrites; ++i) {
        ASSERT_EQ(client->WriteAhead(stream, kWrites), ERROR_IO_PENDING);
    }
    // The writes past the held limit complete at once, their data dropped and counted.
    std::uint64_t dropped = 0;
    for (int i = 0; i < 500 && dropped == 0; ++i) {
        ASSERT_TRUE(QmZelRequestState(client->Handle()));  // a round trip through the I/O thread
        dropped = DroppedBytes("COM5");
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, 60000u * kWrites);
    // What was queued still reaches the program when it reads.
    EXPECT_EQ(program->Command("readwait 1000 5000").substr(0, 9), "data qqqq");
}

// The machine's supply is read at each plug: a port whose terminal would eat into the reserve
// is refused with the error the kernel gives for its own limit (112), and the next plug with room
// to spare goes through. The counts are a test folder's, so no real terminal runs short.
TEST_F(PtyDriverTest, APlugStopsShortOfThePseudoTerminalReserve) {
    const std::string counts = root_.Path() + "/pty";
    ASSERT_TRUE(std::filesystem::create_directory(counts));
    const auto write = [&counts](std::uint32_t inUse) {
        std::ofstream(counts + "/nr") << inUse << "\n";
        std::ofstream(counts + "/max") << "1000\n";  // 125 kept
    };
    session_.reset();
    session_ = std::make_unique<testing::Session>(
        DriverOptions{std::make_shared<PtyBackEnd>(PtySupply(counts)), nullptr});
    write(874);
    EXPECT_NE(session_->Plug("COM5"), 0xFFFFFFFFu);

    write(875);
    PlugCall plug;
    EXPECT_FALSE(plug.Make("COM6"));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(QmZelGetPortIndex(6), 0xFFFFFFFFu);
    EXPECT_FALSE(platform::PathExists(root_.LinkPath("COM6")));

    write(100);
    EXPECT_NE(session_->Plug("COM6"), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace platform::driver

namespace platform::driver {
namespace {

// The service writes one record at a time and does not wait: many writes reach the port in one
// turn of its loop, more than the terminal takes at once while the program does not read.
// Once the machine has no pseudo-terminal to spare, the link stays on the session's terminal:
// programs that come after share it and are not hung up, and the log is told once for the port.
// What a refused program wrote is dropped and counted there.
TEST(PtyDriverSupply, WithoutAFurtherTerminalTheLinkStaysAndTheLogIsToldOnce) {
    testing::TemporaryRoot root;
    const std::string counts = root.Path() + "/pty";
    ASSERT_TRUE(std::filesystem::create_directory(counts));
    const auto write = [&counts](std::uint32_t inUse) {
        std::ofstream(counts + "/nr") << inUse << "\n";
        std::ofstream(counts + "/max") << "1000\n";  // 125 kept
    };
    write(0);
    auto publisher = std::make_shared<RecordingPublisher>();
    testing::Session session(
        DriverOptions{std::make_shared<PtyBackEnd>(PtySupply(counts)), publisher});
    auto client = PortClient::Open(session.Plug("COM5"));
    ASSERT_TRUE(client);
    const std::string link = root.LinkPath("COM5");
    const std::string target = LinkTarget(link);
    write(1000);
    const auto notes = [&publisher] {
        std::vector<std::string> found;
        for (const std::string& event : publisher->Events()) {
            if (event.rfind("note COM5 ", 0) == 0) {
                found.push_back(event);
            }
        }
        return found;
    };
    for (int session = 0; session < 3; ++session) {
        SCOPED_TRACE(session);
        StandIn program;
        ASSERT_EQ(program.Command("open " + link), "ok");
        ASSERT_TRUE(client->NextOfType(PortDataType_Open));
        EXPECT_EQ(LinkTarget(link), target);
        ASSERT_TRUE(QmZelOpenStatus(client->Handle(), 0));
        ASSERT_EQ(program.Command("write session" + std::to_string(session)), "ok");
        std::vector<StreamRecord> records;
        ASSERT_TRUE(client->CollectRecords(
            records, [&](const auto&) { return DataText(records).size() >= 8; }));
        EXPECT_EQ(DataText(records), "session" + std::to_string(session));
        ASSERT_EQ(program.Command("close"), "ok");
        ASSERT_TRUE(client->NextOfType(PortDataType_Close));
        ASSERT_TRUE(QmZelCloseAccepted(client->Handle()));
    }
    ASSERT_EQ(notes().size(), 1u);
    EXPECT_NE(notes()[0].find("kernel.pty.max"), std::string::npos) << notes()[0];

    StandIn refused;
    ASSERT_EQ(refused.Command("open " + link), "ok");
    ASSERT_EQ(refused.Command("write twelve bytes"), "ok");
    ASSERT_TRUE(client->NextOfType(PortDataType_Open));
    ASSERT_TRUE(QmZelOpenStatus(client->Handle(), ERROR_ACCESS_DENIED));
    ASSERT_TRUE(tandemix::testing::Eventually([&] { return notes().size() == 2; }));
    EXPECT_NE(notes()[1].find("12 bytes the program wrote were dropped"), std::string::npos)
        << notes()[1];
}

TEST_F(PtyDriverTest, ManySmallWritesReachASlowReaderWholeAndInOrder) {
    const std::uint32_t index = session_->Plug("COM5");
    auto client = PortClient::Open(index);
    ASSERT_TRUE(client);
    auto program = OpenAccepted(*client);
    constexpr std::size_t kWrites = 240;
    constexpr std::size_t kWriteSize = 1000;  // 240 KB: past the queue toward the program
    const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string expected;
    for (std::size_t i = 0; i < kWrites * kWriteSize; ++i) {
        expected += digits[(i * 7 + i / 997) % 36];
    }
    for (std::size_t i = 0; i < kWrites; ++i) {
        std::vector<std::uint8_t> stream;
        const auto* piece = reinterpret_cast<const std::uint8_t*>(expected.data()) + i * kWriteSize;
        for (const Record& record : DataRecords(std::span<const std::uint8_t>(piece, kWriteSize))) {
            stream.insert(stream.end(), record.begin(), record.end());
        }
        ASSERT_EQ(client->WriteAhead(stream, kWrites), ERROR_IO_PENDING);
    }
    EXPECT_EQ(program->Command("readwait " + std::to_string(expected.size()) + " 5000", 20000),
              "data " + expected);
    EXPECT_EQ(DroppedBytes("COM5"), 0u);
}

}  // namespace
}  // namespace platform::driver
