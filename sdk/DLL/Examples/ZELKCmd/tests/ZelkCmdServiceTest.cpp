// zelkcmd against the real service: pairs and loopbacks it adds are pseudo-terminal links that
// pyserial opens and carries bytes through; disable, enable, remove and removeall act on them; a
// user at the connection limit is told why.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "sdk/DLL/Examples/ZELKCmd/ServiceRefusal.h"
#include "sdk/DLL/Examples/ZELKCmd/tests/EventLines.h"
#include "sdk/DLL/Examples/ZELKCmd/tests/HeldConnections.h"
#include "sdk/DLL/Examples/ZELKCmd/tests/ProgramRun.h"
#include "src/service/api/tests/PacketClient.h"
#include "src/service/testing/ServiceProcess.h"
#include "src/service/testing/StoredPairs.h"

namespace zelkcmd::testing {
namespace {

using tandemix::testing::ServiceProcess;

// Sanitized children start slowly; the deadlines leave room for that.
constexpr int kDeadlineMs = 30000;
constexpr auto kLinkDeadline = std::chrono::seconds(20);
constexpr char kPython[] = "/usr/bin/python3";

// Waits (up to ten seconds each) until each direction of the pair and the loopback carry a byte,
// then writes into each end and reads at the other, and writes into the loopback and reads its
// echo. Prints what each read gave, less the bytes of the wait.
constexpr char kSerialScript[] = R"(
import serial, sys, time
a = serial.Serial(sys.argv[1], 115200, timeout=0.2)
b = serial.Serial(sys.argv[2], 115200, timeout=0.2)
loop = serial.Serial(sys.argv[3], 115200, timeout=0.2)
def settle(writer, reader):
    end = time.monotonic() + 10
    while time.monotonic() < end:
        writer.write(b"s")
        if reader.read(1) == b"s":
            return True
    return False
def carry(writer, reader, data):
    writer.write(data)
    got = b""
    end = time.monotonic() + 10
    while not got.endswith(data) and time.monotonic() < end:
        got += reader.read(1)
    print(got.lstrip(b"s").decode())
if not (settle(a, b) and settle(b, a) and settle(loop, loop)):
    sys.exit("the links carry nothing")
carry(a, b, b"tandemix pair")
carry(b, a, b"and back")
carry(loop, loop, b"echo")
)";

// Opens both ends of the pair and writes at once: the bytes must arrive. The read returns as
// soon as they have; its time-out only bounds the wait for a sanitized service on a busy machine.
constexpr char kWriteAtOnceScript[] = R"(
import serial, sys
a = serial.Serial(sys.argv[1], 115200, timeout=10)
b = serial.Serial(sys.argv[2], 115200, timeout=10)
a.write(b"at once"); print(b.read(7).decode())
)";

class ZelkCmdService : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.Start()) << service.OutputPath(); }

    void TearDown() override {
        if (service.Running()) {
            EXPECT_EQ(service.Stop(), 0) << service.LogText();
        }
    }

    ProgramResult ZelkCmd(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"zelkcmd"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(ZELKCMD_BESIDE_LIBRARY, argv, {}, kDeadlineMs);
    }

    // Runs the command and expects "OK" and status 0.
    void Ok(const std::vector<std::string>& args) {
        const ProgramResult run = ZelkCmd(args);
        ASSERT_TRUE(run.ended) << args[0];
        EXPECT_EQ(WithoutEvents(run.output), "OK\n") << args[0] << ": " << run.errors;
        EXPECT_EQ(run.status, 0) << args[0] << ": " << run.errors;
    }

    bool LinksAre(bool present, const std::vector<std::uint32_t>& ports) {
        return service.WaitUntil(
            [&] {
                for (const std::uint32_t port : ports) {
                    if (platform::PathExists(service.PortLink(port)) != present) {
                        return false;
                    }
                }
                return true;
            },
            kLinkDeadline);
    }

    ProgramResult Python(const char* script, const std::vector<std::uint32_t>& ports) {
        std::vector<std::string> args = {"python3", "-c", script};
        for (const std::uint32_t port : ports) {
            args.push_back(service.PortLink(port));
        }
        return RunProgram(kPython, args, {}, kDeadlineMs);
    }

    // Lists with the events left out.
    std::string List(const char* selector) {
        return WithoutEvents(ZelkCmd({"list", selector}).output);
    }

    void ExpectBytesCarried() {
        const ProgramResult run = Python(kSerialScript, {5, 6, 9});
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.output, "tandemix pair\nand back\necho\n") << run.errors;
        EXPECT_EQ(run.status, 0) << run.errors;
    }

    // Disable takes the links of 5, 6 and 9 away, enable brings them back and they carry bytes.
    void ExpectDisableAndEnable() {
        Ok({"disable"});
        EXPECT_TRUE(LinksAre(false, {5, 6, 9}));
        Ok({"enable"});
        ASSERT_TRUE(LinksAre(true, {5, 6, 9}));
        ExpectBytesCarried();
    }

    ServiceProcess service;
};

TEST_F(ZelkCmdService, APairAndALoopbackFromAddToRemoveAll) {
    Ok({"add", "5", "6"});
    Ok({"add", "9", "9"});
    ASSERT_TRUE(LinksAre(true, {5, 6, 9}));

    const ProgramResult listed = ZelkCmd({"list", "/info"});
    EXPECT_EQ(listed.status, 0);
    const std::string info = WithoutEvents(listed.output);
    EXPECT_NE(info.find("COM5 <--> COM6\nBitrate Emulation: Disabled\nPinout: Full, DtrToDcd\n"),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("COM9 Loopback Plug\nBitrate Emulation: Disabled\n"), std::string::npos)
        << info;
    EXPECT_EQ(List("pairs"), "COM5 <--> COM6\nCOM9 Loopback Plug\n");

    ExpectBytesCarried();
    ExpectDisableAndEnable();

    Ok({"remove", "5", "6"});
    EXPECT_TRUE(LinksAre(false, {5, 6}));
    EXPECT_TRUE(platform::PathExists(service.PortLink(9)));
    EXPECT_EQ(List("pairs"), "COM9 Loopback Plug\n");

    Ok({"removeall"});
    EXPECT_TRUE(LinksAre(false, {9}));
    EXPECT_EQ(List("pairs"), "");
}

TEST_F(ZelkCmdService, RefusalsComeFromTheService) {
    Ok({"add", "5", "6"});
    Ok({"add", "5", "6", "/bitrate", "1"});  // the same pair again: its settings change
    EXPECT_EQ(List("pairs"), "COM5 <--> COM6\n");
    const ProgramResult taken = ZelkCmd({"add", "5", "7"});
    EXPECT_EQ(WithoutEvents(taken.output),
              "Error 201: This port (or ports pair) is already exists.\n");
    EXPECT_EQ(taken.status, 255);
    const ProgramResult missing = ZelkCmd({"remove", "7", "8"});
    EXPECT_EQ(WithoutEvents(missing.output), "Error 202: There is no such port (or ports pair).\n");
    EXPECT_EQ(missing.status, 255);
    Ok({"removeall"});
    EXPECT_TRUE(LinksAre(false, {5, 6}));
}

// A user whose connections fill the service's limit for one user (64 leaked clients, say) is told
// so by zelkcmd at once, not that the service is missing after the library's retries.
TEST_F(ZelkCmdService, AUserAtTheConnectionLimitIsToldWhy) {
    std::vector<std::unique_ptr<tandemix::testing::PacketClient>> held;
    // Once the service has taken all of them, one more is turned away.
    ASSERT_TRUE(FillTheUsersLimit(
        service, &held, std::chrono::duration_cast<std::chrono::milliseconds>(kLinkDeadline)));
    const auto started = std::chrono::steady_clock::now();
    const ProgramResult run = ZelkCmd({"list"});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.output, "Error. The Tandemix service is not reachable at " +
                              service.SocketPath() +
                              ": it refused the connection because this user has too many "
                              "connections open.\n")
        << run.errors;
    EXPECT_EQ(run.status, 255);
    GTEST_LOG_(INFO) << "zelkcmd told the cause after " << took.count() << " ms";
    // The others are served as before, and one that goes makes room.
    held.pop_back();
    EXPECT_TRUE(service.WaitUntil(
        [&] {
            return ZelkCmd({"list", "pairs"}).status == 0;
        },
        kLinkDeadline));
}

// The open of a pseudo-terminal returns before the service has seen it: bytes written into one
// end at once wait at the other end until its open is taken, and arrive.
TEST_F(ZelkCmdService, BytesWrittenRightAfterTheOpensArrive) {
    for (int round = 0; round < 5; ++round) {
        Ok({"add", "5", "6"});
        ASSERT_TRUE(LinksAre(true, {5, 6}));
        const ProgramResult run = Python(kWriteAtOnceScript, {5, 6});
        EXPECT_EQ(run.output, "at once\n") << "round " << round << ": " << run.errors;
        Ok({"removeall"});
        ASSERT_TRUE(LinksAre(false, {5, 6}));
    }
}

// The log's ERROR lines as "<method>: <text>": the prefix of date, time and ids and the source
// line number left out.
std::vector<std::string> ErrorLines(const std::string& log) {
    static const std::regex kLine(R"(\[ERROR\]: *([^ :]+(?:::[^ :]+)*): +\(\d+\): *(.*?)\r?$)");
    std::vector<std::string> lines;
    std::istringstream stream(log);
    std::string line;
    while (std::getline(stream, line)) {
        std::smatch match;
        if (std::regex_search(line, match, kLine)) {
            lines.push_back(match[1].str() + ": " + match[2].str());
        } else if (line.find("[ERROR]") != std::string::npos) {
            lines.push_back(line);  // a line of another form is shown whole
        }
    }
    return lines;
}

// Ordinary use from start to Ctrl-C (the SIGTERM that scripts/run turns it into): a log that
// says ERROR only where something went wrong.
TEST_F(ZelkCmdService, OrdinaryUseWritesOnlyTheListedErrorLines) {
    // The stop unplugs the enabled ports after the API side has gone, so their notification has
    // no one to go to: once, at the end.
    const std::string stopLine = "CZelkEngine::Enable: API pipe server was not yet initialized.";
    // A port's open or close that the notification thread looks at only after the port was
    // unplugged (here by the disable or the remove right after the program closed it).
    const std::string unpluggedLine = "CZelkEngine::OnRefreshPort: IsPortOpened failed.";
    Ok({"add", "5", "6"});
    Ok({"add", "9", "9"});
    ASSERT_TRUE(LinksAre(true, {5, 6, 9}));
    EXPECT_EQ(List("pairs"), "COM5 <--> COM6\nCOM9 Loopback Plug\n");
    ExpectBytesCarried();
    ExpectDisableAndEnable();
    Ok({"remove", "5", "6"});
    EXPECT_TRUE(LinksAre(false, {5, 6}));
    EXPECT_EQ(service.Stop(), 0);
    const std::string log = service.LogText();
    ASSERT_NE(log.find("Start service."), std::string::npos) << log;
    const std::vector<std::string> lines = ErrorLines(log);
    ASSERT_FALSE(lines.empty()) << log;
    EXPECT_EQ(lines.back(), stopLine) << log;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i], unpluggedLine) << log;
    }
}

// The service keeps the machine's last pseudo-terminals for the machine: with the supply made
// small for the test (a counts folder in place of the kernel's, 1,000 terminals of which 125
// are kept), an add that would eat into the reserve fails and says so, each refused port is
// logged once with the limit and how to raise it, an enable that meets the reserve adds one
// summary line, and the service answers throughout and plugs again once there is room.
TEST(ZelkCmdPtyReserve, PortsBeyondTheReserveAreRefusedAndLogged) {
    ServiceProcess service;
    const std::string counts = service.Root() + "/pty";
    ASSERT_TRUE(std::filesystem::create_directory(counts));
    const auto inUse = [&counts](std::uint32_t count) {
        std::ofstream(counts + "/nr") << count << "\n";
        std::ofstream(counts + "/max") << "1000\n";
    };
    inUse(100);
    ASSERT_TRUE(service.Start(std::chrono::seconds(20), {"TANDEMIX_PTY_COUNTS=" + counts}))
        << service.OutputPath();
    const auto zelkcmd = [](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"zelkcmd"};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProgramResult run = RunProgram(ZELKCMD_BESIDE_LIBRARY, argv, {}, kDeadlineMs);
        EXPECT_TRUE(run.ended) << args[0];
        return run;
    };
    const auto linked = [&service](std::uint32_t port) {
        return service.WaitUntil([&] { return platform::PathExists(service.PortLink(port)); },
                                 kLinkDeadline);
    };
    const auto lines = [&service](const std::string& text) {
        const std::string log = service.LogText();
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos;
             at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_EQ(WithoutEvents(zelkcmd({"add", "5", "6"}).output), "OK\n");
    EXPECT_TRUE(linked(5) && linked(6));

    inUse(875);  // one more would leave 124 free
    const ProgramResult refused = zelkcmd({"add", "7", "8"});
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(WithoutEvents(refused.output), "Error 2: Critical error! Internal service error.\n");
    EXPECT_FALSE(platform::PathExists(service.PortLink(7)));
    EXPECT_EQ(WithoutEvents(zelkcmd({"list", "pairs"}).output), "COM5 <--> COM6\n");
    const std::string refusal =
        "not plugged: 875 of the machine's 1000 pseudo-terminals (kernel.pty.max) are in use, "
        "and the last 125 are kept for its own terminals; raise the limit with \"sysctl -w "
        "kernel.pty.max=<number>\"";
    EXPECT_EQ(lines("COM7 " + refusal), 1u) << service.LogText();
    EXPECT_LE(lines("COM8 " + refusal), 1u);
    EXPECT_EQ(lines("QmZelPluginPort() failed"), 0u);
    EXPECT_EQ(lines("plug failed (plug GLE: 112)"), 0u);

    EXPECT_EQ(WithoutEvents(zelkcmd({"disable"}).output), "OK\n");
    EXPECT_EQ(WithoutEvents(zelkcmd({"enable"}).output), "OK\n");
    EXPECT_TRUE(service.WaitUntil(
        [&] { return lines("2 of 2 ports not plugged: the machine's pseudo-terminals") == 1; },
        kLinkDeadline))
        << service.LogText();
    EXPECT_EQ(lines("COM5 " + refusal), 1u);
    EXPECT_EQ(lines("COM6 " + refusal), 1u);
    EXPECT_EQ(lines("CZelkEngine::Enable:  (731)"), 0u) << service.LogText();

    inUse(100);
    EXPECT_EQ(WithoutEvents(zelkcmd({"add", "7", "8"}).output), "OK\n");
    EXPECT_TRUE(linked(7) && linked(8));
    EXPECT_TRUE(service.Running());
    EXPECT_EQ(service.Stop(), 0) << service.LogText();
}

// 6,000 pairs stored while disabled, as a script leaves them: every one is listed. Their port list
// (12,000 records, about 560 KiB) is larger than anything a client may send the service.
TEST(ZelkCmdManyPairs, EveryStoredPairIsListed) {
    constexpr std::uint32_t kPairs = 6000;
    ServiceProcess service;
    ASSERT_TRUE(tandemix::testing::StorePairs(kPairs, 1, false));
    ASSERT_TRUE(service.Start()) << service.OutputPath();
    const auto zelkcmd = [](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"zelkcmd"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(ZELKCMD_BESIDE_LIBRARY, argv, {}, kDeadlineMs);
    };
    const ProgramResult pairs = zelkcmd({"list", "pairs"});
    ASSERT_TRUE(pairs.ended);
    EXPECT_EQ(pairs.status, 0) << pairs.errors;
    EXPECT_EQ(WithoutEvents(pairs.output), tandemix::testing::PairLines(kPairs, 1));
    const ProgramResult info = zelkcmd({"list", "/info"});
    ASSERT_TRUE(info.ended);
    EXPECT_EQ(info.status, 0) << info.errors;
    const std::string last =
        "COM11999 <--> COM12000\nBitrate Emulation: Disabled\n"
        "Pinout: Full, DtrToDcd\n";
    const std::string listed = WithoutEvents(info.output);
    ASSERT_GE(listed.size(), last.size());
    EXPECT_EQ(listed.substr(listed.size() - last.size()), last);
    EXPECT_TRUE(service.Running());
    EXPECT_EQ(service.Stop(), 0) << service.LogText();
}

}  // namespace
}  // namespace zelkcmd::testing
