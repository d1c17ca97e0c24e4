// zelkcmd run as a child process beside the real libqmzelkapi.so, against the library's fake
// service: what it prints, its exit status and the request it made of the service.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/folders.h"
#include "sdk/DLL/API/tests/FakeService.h"
#include "sdk/DLL/Examples/ZELKCmd/tests/ProgramRun.h"
#include "src/service/protocol/ApiCommands.h"

namespace zelkcmd::testing {
namespace {

namespace protocol = tandemix::protocol;
using zelkapi::testing::FakeService;
using zelkapi::testing::PhysicalRecord;
using zelkapi::testing::VirtualRecord;

// The program returns -1 on failure, and the system keeps only the low eight bits of an exit code:
// 255.
constexpr int kFailed = 255;
constexpr int kDeadlineMs = 20000;

// The one product request a command sends: its code and words at byte offsets.
struct Request {
    // Only the offsets listed in words are compared, so a case can leave the rest of the request
    // open.
    std::uint8_t code;
    std::vector<std::pair<std::size_t, std::uint32_t>> words;
};

// One run of the program: prepare sets up the fake service before the child starts, args leaves
// out the program's name, and output must match standard output in full.
struct LibraryCase {
    const char* name;
    std::function<void(FakeService&)> prepare;
    std::vector<std::string> args;
    std::string output;
    int status;
    std::optional<Request> request;  // none: no product command reaches the service
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in its messages
// instead of a dump of the object's bytes.
void PrintTo(const LibraryCase& c, std::ostream* os) {
    *os << c.name;
}

// Reads a 32-bit little-endian word whatever the host's byte order: 05 02 00 00 gives 5 + 2 * 256
// = 517. An offset too near the end gives 0 instead of reading past the buffer, which then differs
// from any nonzero expectation.
std::uint32_t WordAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    if (offset + 4 > bytes.size()) {
        return 0;
    }
    return static_cast<std::uint32_t>(bytes[offset]) |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

void Nothing(FakeService&) {}

// Ports 5 and 6 name each other as partners and 9 has none. The flags differ on purpose between
// the records: the ListInfo case expects the overlapped mark on 5 only, no trace of the DtrToRi
// set on 6 alone, and bitrate emulation enabled on 9 only.
void TwoPhysicalPortsAPairAndALoopback(FakeService& service) {
    auto five = VirtualRecord(5, 6, 2);
    five.Overlapped = 1;
    auto six = VirtualRecord(6, 5, 2);
    six.Pair.DtrToRi = 1;
    auto nine = VirtualRecord(9, 0, 3);
    nine.Pair.BitrateEmulation = 1;
    service.SetPorts({PhysicalRecord(1), PhysicalRecord(3), five, six, nine});
}

// In an add request the ports stand at 672 and 676, then bitrate at 680, pinout at 684, /dcd at
// 688 and /ring at 692. Thus "/pinout partial1 /dcd 0 /ring 1" expects 2, 0 and 1 in the last
// three, while an add without options expects 0, 1 and 0. A remove carries its first port at 20
// and its second at 672; enable and disable differ only in the word at 20. Refusals set a service
// status first: 52 is shown as error 201, 1168 as 202 and 1359 as 2.
const std::vector<LibraryCase> kLibraryCases = {
    {"AddWithOptions",
     Nothing,
     {"add", "5", "6", "/pinout", "partial1", "/dcd", "0", "/ring", "1"},
     "OK\n",
     0,
     Request{protocol::ZelkServiceApi::nServiceAddPair,
             {{672, 5}, {676, 6}, {680, 0}, {684, 2}, {688, 0}, {692, 1}}}},
    {"AddDefaults",
     Nothing,
     {"ADD", "6", "5"},
     "OK\n",
     0,
     Request{protocol::ZelkServiceApi::nServiceAddPair,
             {{672, 6}, {676, 5}, {680, 0}, {684, 0}, {688, 1}, {692, 0}}}},
    {"AddLoopback",
     Nothing,
     {"add", "9", "9", "/bitrate", "1"},
     "OK\n",
     0,
     Request{protocol::ZelkServiceApi::nServiceAddPair, {{672, 9}, {680, 1}}}},
    {"AddRefused",
     [](FakeService& s) { s.SetStatus(protocol::ZelkServiceApi::nServiceAddPair, 52); },
     {"add", "5", "6"},
     "Error 201: This port (or ports pair) is already exists.\n",
     kFailed,
     Request{protocol::ZelkServiceApi::nServiceAddPair, {{672, 5}, {676, 6}}}},
    {"AddSyntaxErrorSendsNothing",
     Nothing,
     {"add", "COM5", "6"},
     "Syntax error\n",
     kFailed,
     std::nullopt},
    {"Remove",
     Nothing,
     {"remove", "5", "6"},
     "OK\n",
     0,
     Request{protocol::ZelkServiceApi::nServiceRemovePair, {{20, 5}, {672, 6}}}},
    {"RemoveNoSuchPair",
     [](FakeService& s) { s.SetStatus(protocol::ZelkServiceApi::nServiceRemovePair, 1168); },
     {"remove", "5", "6"},
     "Error 202: There is no such port (or ports pair).\n",
     kFailed,
     Request{protocol::ZelkServiceApi::nServiceRemovePair, {{20, 5}, {672, 6}}}},
    {"RemoveAll",
     Nothing,
     {"removeall"},
     "OK\n",
     0,
     Request{protocol::ZelkServiceApi::nServiceRemoveAll, {}}},
    {"Enable",
     Nothing,
     {"enable"},
     "OK\n",
     0,
     Request{protocol::ZelkServiceApi::nServiceEnablePorts, {{20, 1}}}},
    {"Disable",
     Nothing,
     {"disable"},
     "OK\n",
     0,
     Request{protocol::ZelkServiceApi::nServiceEnablePorts, {{20, 0}}}},
    {"DisableRefused",
     [](FakeService& s) { s.SetStatus(protocol::ZelkServiceApi::nServiceEnablePorts, 1359); },
     {"disable"},
     "Error 2: Critical error! Internal service error.\n",
     kFailed,
     Request{protocol::ZelkServiceApi::nServiceEnablePorts, {{20, 0}}}},
    {"ListInfo",
     TwoPhysicalPortsAPairAndALoopback,
     {"list", "/info"},
     "COM1\nCOM3\nCOM5 (overlapped) <--> COM6\nBitrate Emulation: Disabled\n"
     "Pinout: PartialRts, DtrToDcd\nCOM9 Loopback Plug\nBitrate Emulation: Enabled\n",
     0,
     Request{protocol::ZelkServiceApi::nServiceGetPorts, {}}},
    {"ListPhysical",
     TwoPhysicalPortsAPairAndALoopback,
     {"list", "physical"},
     "COM1\nCOM3\n",
     0,
     Request{protocol::ZelkServiceApi::nServiceGetPorts, {}}},
    {"ListNothing",
     Nothing,
     {"list", "pairs"},
     "",
     0,
     Request{protocol::ZelkServiceApi::nServiceGetPorts, {}}},
    {"Help",
     Nothing,
     {"help", "remove"},
     "Usage:\nzelkcmd remove <COM-port> <COM-port>\n",
     0,
     std::nullopt},
};

// The codes whose requests are counted after each run. A request with another code is not looked
// at and cannot fail a case.
constexpr std::uint8_t kProductCodes[] = {
    protocol::ZelkServiceApi::nServiceGetPorts, protocol::ZelkServiceApi::nServiceEnablePorts,
    protocol::ZelkServiceApi::nServiceAddPair, protocol::ZelkServiceApi::nServiceRemovePair,
    protocol::ZelkServiceApi::nServiceRemoveAll};

// Starts the built program as a process of its own, putting its name in front of the arguments. It
// adds no variables, so the child sees just the inherited environment as RunProgram filters it.
ProgramResult RunZelkCmd(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"zelkcmd"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(ZELKCMD_BESIDE_LIBRARY, argv, {}, kDeadlineMs);
}

class ZelkCmdLibraryTest : public ::testing::TestWithParam<LibraryCase> {
protected:
    // The service must be listening before the child starts. A fatal failure here keeps the test
    // body from running.
    void SetUp() override { ASSERT_EQ(service.Start(), 0u); }

    // GoogleTest builds a new fixture for each case, so no request or prepared status carries over
    // from the one before.
    FakeService service;
};

TEST_P(ZelkCmdLibraryTest, PrintsAndAsksTheServiceAsExpected) {
    const LibraryCase& c = GetParam();
    c.prepare(service);
    const ProgramResult run = RunZelkCmd(c.args);
    // Checked before the end of the run, because a failed start also leaves ended false and would
    // otherwise be reported as a time-out.
    ASSERT_GT(run.pid, 0) << "zelkcmd did not start";
    ASSERT_TRUE(run.ended) << "zelkcmd did not end";
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.errors, "");
    for (const std::uint8_t code : kProductCodes) {
        const auto requests = service.Requests(code);
        // Codes the case does not name must have no requests at all: Remove expects one remove
        // request and none of the other four kinds, and Help expects none of the five.
        if (!c.request || c.request->code != code) {
            EXPECT_TRUE(requests.empty()) << "request " << int{code};
            continue;
        }
        // Exactly one is required, so a command sent twice fails too; stopping here also keeps
        // requests[0] below from reading an empty list.
        ASSERT_EQ(requests.size(), 1u) << "request " << int{code};
        for (const auto& [offset, value] : c.request->words) {
            EXPECT_EQ(WordAt(requests[0], offset), value) << "at " << offset;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, ZelkCmdLibraryTest, ::testing::ValuesIn(kLibraryCases),
                         [](const ::testing::TestParamInfo<LibraryCase>& info) {
                             // The case name becomes part of the test's name, so it must be unique
                             // in the table and made of letters and digits.
                             return std::string(info.param.name);
                         });

TEST(ZelkCmdWithoutService, TheServiceIsNamedAsUnreachableWithItsSocket) {
    zelkapi::testing::UseTestRoot();  // a fresh root: no service listens there
    const ProgramResult run = RunZelkCmd({"enable"});
    ASSERT_TRUE(run.ended);
    // The socket path is worked out after the root has changed, so the text matches only if the
    // child arrives at the same runtime folder. The message is expected on standard output.
    EXPECT_EQ(run.output, "Error. The Tandemix service is not reachable at " +
                              platform::FolderPath(platform::Folder::Runtime) +
                              "/qmzelksrv.sock.\n");
    EXPECT_EQ(run.status, kFailed);
}

}  // namespace
}  // namespace zelkcmd::testing
