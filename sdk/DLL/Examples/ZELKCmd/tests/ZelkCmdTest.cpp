// zelkcmd run as a child process against the stand-in library: what it prints, its exit status,
// and the calls it made into the library (the stand-in writes one line per call to standard
// error; "<pid>" in an expected call stands for the child's process id, the API context). A
// usage text, a syntax error and a refused port number are answered without the service: such a
// run makes no call at all, not even QmZelkApiInit. "<socket>" in an expected output stands for
// the service's socket under this run's TANDEMIX_ROOT.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.h"
#include "sdk/DLL/Examples/ZELKCmd/tests/ProgramRun.h"

namespace zelkcmd::testing {
namespace {

enum class Folder { Stub, PartialStub, Alone };

struct Case {
    const char* name;
    Folder folder;
    std::vector<std::string> args;  // after the program name
    std::vector<std::string> environment;
    std::string output;
    int status;
    // The calls between QmZelkApiInit and QmZelkApiUninit; the stand-in is bound in every run
    // that names a command, and initialised in every run that reaches for the service.
    std::vector<std::string> calls;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

constexpr int kFailed = 255;  // exit code -1

const char kBanner[] =
    "Tandemix console utility\n\nUse 'zelkcmd help [command]' for more information.\n";
const char kLoadError[] = "Error. Unable to load ZELK API module.\n";
const char kSyntaxError[] = "Syntax error\n";
const char kUsage[] =
    "Usage: zelkcmd COMMAND [OPTION]\n\nadd\t\tAdd virtual serial port pair\nremove\t\tRemove "
    "virtual serial port pair\nremoveall\tRemove all virtual ports\nlist\t\tLists serial ports\n"
    "enable\t\tEnable all virtual ports\ndisable\t\tDisable all virtual ports\nhelp\t\tShow this "
    "help\n";
const char kOutOfRange[] =
    "Error. COM65536 is out of range: COM port numbers go from 1 to 65535.\n";
const char kAddUsage[] =
    "Usage:\nzelkcmd add <COM-port> <COM-port> [/pinout full|partial1|partial2|loopback] "
    "[/dcd 1|0] [/ring 1|0] [/bitrate 1|0]\n";

// A pair 5-6 lying over a physical port, a pair 7-8 with the other crossing and DTR to RI, a
// pair 10-11 with the pinout of value 2 and both DTR options, a pair with an unknown pinout and
// a loopback with bitrate emulation.
const char kPorts[] = "ZELKSTUB_PHYSICAL=1,2";
const char kPairs[] =
    "ZELKSTUB_PAIRS=5,6,0,0,1,0,1,0;7,8,1,1,0,1,0,1;10,11,0,2,1,1;12,13,0,7;9,9,1,3";
const std::vector<std::string> kListCalls = {
    "QmZelkEnumPhysical",      "QmZelkGetPhysical 0",   "QmZelkGetPhysical 1",
    "QmZelkEnumPairs",         "QmZelkGetPair 0",       "QmZelkGetPairInfo 5 6",
    "QmZelkGetPair 1",         "QmZelkGetPairInfo 7 8", "QmZelkGetPair 2",
    "QmZelkGetPairInfo 10 11", "QmZelkGetPair 3",       "QmZelkGetPairInfo 12 13",
    "QmZelkGetPair 4",         "QmZelkGetPairInfo 9 9",
};
const std::vector<std::string> kPairCalls(kListCalls.begin() + 3, kListCalls.end());
const char kPhysicalLines[] = "COM1\nCOM2\n";
const char kPairLines[] =
    "COM5 (overlapped) <--> COM6\nCOM7 <--> COM8 (overlapped)\nCOM10 <--> COM11\n"
    "COM12 <--> COM13\nCOM9 Loopback Plug\n";
const char kPairInfoLines[] =
    "COM5 (overlapped) <--> COM6\nBitrate Emulation: Disabled\nPinout: Full, DtrToDcd\n"
    "COM7 <--> COM8 (overlapped)\nBitrate Emulation: Enabled\nPinout: PartialDtr, DtrToRi\n"
    "COM10 <--> COM11\nBitrate Emulation: Disabled\nPinout: PartialRts, DtrToDcd, DtrToRi\n"
    "COM12 <--> COM13\nBitrate Emulation: Disabled\nPinout: \n"
    "COM9 Loopback Plug\nBitrate Emulation: Enabled\n";

std::string SetPairEx(const char* fields) {
    return std::string("QmZelkSetPairEx ") + fields;
}

std::vector<std::string> ErrorCalls(std::vector<std::string> calls, const char* code) {
    calls.push_back("QmZelkGetLastError");
    calls.push_back(std::string("QmZelkGetErrorMessageW ") + code + " 200 zeroed");
    return calls;
}

const std::string kLongText(230, 'x');

// In a case's environment: the run is made as the user nobody (uid and gid 65534, no other group).
const char kAsNobody[] = "<as nobody>";
constexpr char kSetpriv[] = "/usr/bin/setpriv";

const std::vector<Case> kCases = {
    // The banner, with or without a library.
    {"NoArgumentShowsTheBanner", Folder::Stub, {}, {}, kBanner, 0, {}},
    {"NoArgumentNeedsNoLibrary", Folder::Alone, {}, {}, kBanner, 0, {}},
    {"NoArgumentWithIncompleteLibrary", Folder::PartialStub, {}, {}, kBanner, 0, {}},

    // The library is bound before any command runs, all or nothing.
    {"MissingLibrary", Folder::Alone, {"help"}, {}, kLoadError, kFailed, {}},
    {"LibraryLackingAnExport", Folder::PartialStub, {"help"}, {}, kLoadError, kFailed, {}},
    {"LibraryLackingAnExportAdd",
     Folder::PartialStub,
     {"add", "5", "6"},
     {},
     kLoadError,
     kFailed,
     {}},

    // add: ports, defaults and options.
    {"AddWithDefaults",
     Folder::Stub,
     {"add", "5", "6"},
     {},
     "OK\n",
     0,
     {SetPairEx("5 6 bitrate 0 pinout 0 dcd 1 ri 0")}},
    {"AddKeepsThePortOrder",
     Folder::Stub,
     {"add", "6", "5"},
     {},
     "OK\n",
     0,
     {SetPairEx("6 5 bitrate 0 pinout 0 dcd 1 ri 0")}},
    {"AddEqualPortsGoesOnUnchanged",
     Folder::Stub,
     {"add", "9", "9"},
     {},
     "OK\n",
     0,
     {SetPairEx("9 9 bitrate 0 pinout 0 dcd 1 ri 0")}},
    {"AddPinoutPartial1IsTwo",
     Folder::Stub,
     {"add", "5", "6", "/pinout", "partial1"},
     {},
     "OK\n",
     0,
     {SetPairEx("5 6 bitrate 0 pinout 2 dcd 1 ri 0")}},
    {"AddPinoutPartial2IsOne",
     Folder::Stub,
     {"add", "5", "6", "/pinout", "partial2"},
     {},
     "OK\n",
     0,
     {SetPairEx("5 6 bitrate 0 pinout 1 dcd 1 ri 0")}},
    {"AddPinoutLoopback",
     Folder::Stub,
     {"add", "5", "6", "/pinout", "loopback"},
     {},
     "OK\n",
     0,
     {SetPairEx("5 6 bitrate 0 pinout 3 dcd 1 ri 0")}},
    {"AddPinoutFullAfterAnother",
     Folder::Stub,
     {"add", "5", "6", "/pinout", "loopback", "/pinout", "full"},
     {},
     "OK\n",
     0,
     {SetPairEx("5 6 bitrate 0 pinout 0 dcd 1 ri 0")}},
    {"AddAllOptions",
     Folder::Stub,
     {"add", "5", "6", "/ring", "7", "/bitrate", "1", "/dcd", "0"},
     {},
     "OK\n",
     0,
     {SetPairEx("5 6 bitrate 1 pinout 0 dcd 0 ri 1")}},
    {"AddRepeatedOptionOverrides",
     Folder::Stub,
     {"add", "5", "6", "/dcd", "0", "/dcd", "1"},
     {},
     "OK\n",
     0,
     {SetPairEx("5 6 bitrate 0 pinout 0 dcd 1 ri 0")}},
    // A word after the ports that is no option is a mistake, not something to skip.
    {"AddThirdPort", Folder::Stub, {"add", "7", "8", "9"}, {}, kSyntaxError, kFailed, {}},
    {"AddUnknownWordBeforeAnOption",
     Folder::Stub,
     {"add", "5", "6", "extra", "/dcd", "0"},
     {},
     kSyntaxError,
     kFailed,
     {}},
    {"AddUnknownOptionAfterGoodOnes",
     Folder::Stub,
     {"add", "5", "6", "/bitrate", "1", "/x"},
     {},
     kSyntaxError,
     kFailed,
     {}},
    {"AddPortWithTrailingLetters",
     Folder::Stub,
     {"add", "5abc", "6"},
     {},
     "OK\n",
     0,
     {SetPairEx("5 6 bitrate 0 pinout 0 dcd 1 ri 0")}},
    {"AddInCapitals",
     Folder::Stub,
     {"ADD", "5", "6", "/PINOUT", "PARTIAL1", "/DCD", "0"},
     {},
     "OK\n",
     0,
     {SetPairEx("5 6 bitrate 0 pinout 2 dcd 0 ri 0")}},
    {"AddPinoutWithoutValue",
     Folder::Stub,
     {"add", "5", "6", "/pinout"},
     {},
     kSyntaxError,
     kFailed,
     {}},
    {"AddPinoutUnknownValue",
     Folder::Stub,
     {"add", "5", "6", "/pinout", "half"},
     {},
     kSyntaxError,
     kFailed,
     {}},
    {"AddDcdWithoutValue", Folder::Stub, {"add", "5", "6", "/dcd"}, {}, kSyntaxError, kFailed, {}},
    {"AddRingNotANumber",
     Folder::Stub,
     {"add", "5", "6", "/ring", "on"},
     {},
     kSyntaxError,
     kFailed,
     {}},
    {"AddBitrateWithoutValueAfterGoodOptions",
     Folder::Stub,
     {"add", "5", "6", "/dcd", "0", "/bitrate"},
     {},
     kSyntaxError,
     kFailed,
     {}},
    {"AddPortZero", Folder::Stub, {"add", "0", "6"}, {}, kSyntaxError, kFailed, {}},
    {"AddPortNamedCom5", Folder::Stub, {"add", "COM5", "6"}, {}, kSyntaxError, kFailed, {}},
    {"AddSecondPortZero", Folder::Stub, {"add", "5", "0"}, {}, kSyntaxError, kFailed, {}},
    {"AddNegativePort", Folder::Stub, {"add", "-5", "6"}, {}, kSyntaxError, kFailed, {}},
    {"AddPortBeyondAnInt", Folder::Stub, {"add", "4294967301", "6"}, {}, kSyntaxError, kFailed, {}},
    {"AddOnePort", Folder::Stub, {"add", "5"}, {}, kSyntaxError, kFailed, {}},
    // COM numbers go from 1 to 65535; beyond that nothing is sent.
    {"AddBeyondTheComRange", Folder::Stub, {"add", "65536", "65537"}, {}, kOutOfRange, kFailed, {}},
    {"AddSecondPortBeyondTheComRange",
     Folder::Stub,
     {"add", "5", "65536"},
     {},
     kOutOfRange,
     kFailed,
     {}},
    {"AddHighestComNumber",
     Folder::Stub,
     {"add", "65535", "1"},
     {},
     "OK\n",
     0,
     {SetPairEx("65535 1 bitrate 0 pinout 0 dcd 1 ri 0")}},
    {"AddNoPort", Folder::Stub, {"add"}, {}, kSyntaxError, kFailed, {}},
    {"AddRefused",
     Folder::Stub,
     {"add", "5", "6"},
     {"ZELKSTUB_FAIL=QmZelkSetPairEx=201",
      "ZELKSTUB_TEXT_201=This port (or ports pair) is already exists."},
     "Error 201: This port (or ports pair) is already exists.\n",
     kFailed,
     ErrorCalls({SetPairEx("5 6 bitrate 0 pinout 0 dcd 1 ri 0")}, "201")},

    // remove, removeall, enable, disable.
    {"Remove", Folder::Stub, {"remove", "5", "6"}, {}, "OK\n", 0, {"QmZelkRemovePair 5 6"}},
    {"RemoveInCapitals",
     Folder::Stub,
     {"REMOVE", "9", "9"},
     {},
     "OK\n",
     0,
     {"QmZelkRemovePair 9 9"}},
    {"RemoveOnePort", Folder::Stub, {"remove", "5"}, {}, kSyntaxError, kFailed, {}},
    {"RemoveThreePorts", Folder::Stub, {"remove", "5", "6", "7"}, {}, kSyntaxError, kFailed, {}},
    {"RemovePortZero", Folder::Stub, {"remove", "5", "0"}, {}, kSyntaxError, kFailed, {}},
    {"RemoveBeyondTheComRange",
     Folder::Stub,
     {"remove", "65536", "6"},
     {},
     kOutOfRange,
     kFailed,
     {}},
    {"RemoveNoSuchPair",
     Folder::Stub,
     {"remove", "5", "6"},
     {"ZELKSTUB_FAIL=QmZelkRemovePair=202",
      "ZELKSTUB_TEXT_202=There is no such port (or ports pair)."},
     "Error 202: There is no such port (or ports pair).\n",
     kFailed,
     ErrorCalls({"QmZelkRemovePair 5 6"}, "202")},
    {"RemoveAll", Folder::Stub, {"removeall"}, {}, "OK\n", 0, {"QmZelkRemoveAll"}},
    {"RemoveAllWithArgument", Folder::Stub, {"removeall", "5"}, {}, kSyntaxError, kFailed, {}},
    {"Enable", Folder::Stub, {"enable"}, {}, "OK\n", 0, {"QmZelkEnable 1"}},
    {"Disable", Folder::Stub, {"DISABLE"}, {}, "OK\n", 0, {"QmZelkEnable 0"}},
    {"EnableWithArgument", Folder::Stub, {"enable", "1"}, {}, kSyntaxError, kFailed, {}},
    {"DisableWithArgument", Folder::Stub, {"disable", "all"}, {}, kSyntaxError, kFailed, {}},

    // list and its selectors.
    {"ListEverything",
     Folder::Stub,
     {"list"},
     {kPorts, kPairs},
     std::string(kPhysicalLines) + kPairLines,
     0,
     kListCalls},
    {"ListPhysical",
     Folder::Stub,
     {"list", "physical"},
     {kPorts, kPairs},
     kPhysicalLines,
     0,
     {kListCalls.begin(), kListCalls.begin() + 3}},
    {"ListPairs", Folder::Stub, {"list", "pairs"}, {kPorts, kPairs}, kPairLines, 0, kPairCalls},
    {"ListPhysicalAndPairsPrintsNothing",
     Folder::Stub,
     {"list", "physical", "pairs"},
     {kPorts, kPairs},
     "",
     0,
     {}},
    {"ListInfo",
     Folder::Stub,
     {"list", "/info"},
     {kPorts, kPairs},
     std::string(kPhysicalLines) + kPairInfoLines,
     0,
     kListCalls},
    {"ListPairsInfoInCapitals",
     Folder::Stub,
     {"LIST", "/INFO", "Pairs"},
     {kPorts, kPairs},
     kPairInfoLines,
     0,
     kPairCalls},
    {"ListNothingThere",
     Folder::Stub,
     {"list"},
     {},
     "",
     0,
     {"QmZelkEnumPhysical", "QmZelkEnumPairs"}},
    {"ListUnknownSelector",
     Folder::Stub,
     {"list", "pairs", "all"},
     {kPorts, kPairs},
     kSyntaxError,
     kFailed,
     {}},
    {"ListTooManyWords",
     Folder::Stub,
     {"list", "pairs", "pairs", "/info"},
     {kPorts, kPairs},
     kSyntaxError,
     kFailed,
     {}},
    {"ListStopsAtAFailedCall",
     Folder::Stub,
     {"list"},
     {kPorts, kPairs, "ZELKSTUB_FAIL=QmZelkGetPairInfo=202",
      "ZELKSTUB_TEXT_202=There is no such port (or ports pair)."},
     std::string(kPhysicalLines) + "Error 202: There is no such port (or ports pair).\n",
     kFailed,
     ErrorCalls({kListCalls.begin(), kListCalls.begin() + 6}, "202")},
    {"ListFailsAtTheFirstCall",
     Folder::Stub,
     {"list", "physical"},
     {kPorts, "ZELKSTUB_FAIL=QmZelkEnumPhysical=1", "ZELKSTUB_TEXT_1=Service is not there."},
     "Error 1: Service is not there.\n",
     kFailed,
     ErrorCalls({"QmZelkEnumPhysical"}, "1")},

    // help and its topics.
    {"Help", Folder::Stub, {"help"}, {}, kUsage, 0, {}},
    {"HelpAsDashDashHelp", Folder::Stub, {"--help"}, {}, kUsage, 0, {}},
    {"HelpAsDashH", Folder::Stub, {"-h"}, {}, kUsage, 0, {}},
    {"HelpAsSlashQuestionMark", Folder::Stub, {"/?"}, {}, kUsage, 0, {}},
    {"HelpTopicAfterDashDashHelp", Folder::Stub, {"--help", "add"}, {}, kAddUsage, 0, {}},
    // No service is asked for a usage text, so one that is away does not hold it up.
    {"HelpNeedsNoService", Folder::Stub, {"help"}, {"ZELKSTUB_INIT_RESULT=1"}, kUsage, 0, {}},
    {"HelpAdd", Folder::Stub, {"help", "add"}, {}, kAddUsage, 0, {}},
    {"HelpRemove",
     Folder::Stub,
     {"help", "remove"},
     {},
     "Usage:\nzelkcmd remove <COM-port> <COM-port>\n",
     0,
     {}},
    {"HelpList",
     Folder::Stub,
     {"help", "list"},
     {},
     "Usage:\nzelkcmd list [physical|pairs] [/info]\n",
     0,
     {}},
    {"HelpRemoveAll",
     Folder::Stub,
     {"help", "removeall"},
     {},
     "Usage:\nzelkcmd removeall\n",
     0,
     {}},
    {"HelpEnable", Folder::Stub, {"help", "enable"}, {}, "Usage:\nzelkcmd enable\n", 0, {}},
    {"HelpDisable", Folder::Stub, {"help", "disable"}, {}, "Usage:\nzelkcmd disable\n", 0, {}},
    {"HelpHelp", Folder::Stub, {"help", "help"}, {}, "Usage:\nzelkcmd help\n", 0, {}},
    {"HelpInCapitals", Folder::Stub, {"HELP", "ENABLE"}, {}, "Usage:\nzelkcmd enable\n", 0, {}},
    {"HelpAddInCapitals", Folder::Stub, {"Help", "ADD"}, {}, kAddUsage, 0, {}},
    {"HelpUnknownTopic",
     Folder::Stub,
     {"help", "format"},
     {},
     "Error. Unknown command.\n",
     kFailed,
     {}},
    {"HelpTwoTopics", Folder::Stub, {"help", "add", "remove"}, {}, kSyntaxError, kFailed, {}},

    // Unknown commands.
    {"UnknownCommand", Folder::Stub, {"create", "5", "6"}, {}, kSyntaxError, kFailed, {}},
    {"CommandPrefixIsNotACommand", Folder::Stub, {"rem", "5", "6"}, {}, kSyntaxError, kFailed, {}},

    // A service that cannot be reached is named as such, with the socket tried; the command,
    // which could only fail, does not run.
    {"UnreachableServiceIsNamed",
     Folder::Stub,
     {"enable"},
     {"ZELKSTUB_INIT_RESULT=1"},
     "Error. The Tandemix service is not reachable at <socket>.\n",
     kFailed,
     {}},
    // Any other failed init is reported and the command still runs; the uninitialised library's
    // error.
    {"InitFailsCommandStillRuns",
     Folder::Stub,
     {"enable"},
     {"ZELKSTUB_INIT_RESULT=203", "ZELKSTUB_TEXT_3=Critical error! Internal API error."},
     "Error. Unable to Init ZELK API module.\nError 3: Critical error! Internal API error.\n",
     kFailed,
     ErrorCalls({"QmZelkEnable 1"}, "3")},
    {"SyntaxErrorNeedsNoService",
     Folder::Stub,
     {"enable", "now"},
     {"ZELKSTUB_INIT_RESULT=1"},
     kSyntaxError,
     kFailed,
     {}},

    // Error texts: a code without a text, a text that is not ASCII, a text too long for the buffer.
    {"ErrorWithoutText",
     Folder::Stub,
     {"removeall"},
     {"ZELKSTUB_FAIL=QmZelkRemoveAll=777"},
     "Error 777: \n",
     kFailed,
     ErrorCalls({"QmZelkRemoveAll"}, "777")},
    {"ErrorTextNotAscii",
     Folder::Stub,
     {"removeall"},
     {"ZELKSTUB_FAIL=QmZelkRemoveAll=2", "ZELKSTUB_TEXT_2=Fehler: Dienst läuft nicht — 服务"},
     "Error 2: Fehler: Dienst läuft nicht — 服务\n",
     kFailed,
     ErrorCalls({"QmZelkRemoveAll"}, "2")},
    {"ErrorTextCutToTheBuffer",
     Folder::Stub,
     {"removeall"},
     {"ZELKSTUB_FAIL=QmZelkRemoveAll=2", "ZELKSTUB_TEXT_2=" + kLongText},
     "Error 2: " + kLongText.substr(0, 199) + "\n",
     kFailed,
     ErrorCalls({"QmZelkRemoveAll"}, "2")},

    // A change that the service refused for want of rights (access denied, which the library
    // reports as its internal service error): after the error, who may make changes. The run
    // is made as nobody, whom the service would refuse; the same error for root has no such line.
    {"RefusedChangeNamesWhoMayMakeChanges",
     Folder::Stub,
     {"add", "5", "6"},
     {kAsNobody, "ZELKSTUB_FAIL=QmZelkSetPairEx=2",
      "ZELKSTUB_TEXT_2=Critical error! Internal service error."},
     "Error 2: Critical error! Internal service error.\n"
     "The service refused the change: only root and members of group dialout may make "
     "changes.\n",
     kFailed,
     ErrorCalls({SetPairEx("5 6 bitrate 0 pinout 0 dcd 1 ri 0")}, "2")},

    // Events from the library's thread: each printed as it comes, a null general event not at all.
    {"EventsArePrinted",
     Folder::Stub,
     {"add", "5", "6"},
     {"ZELKSTUB_EVENTS=1:5,6,1;0:102;0:null;1:9,9,1;1:3,0,0;1:1,2,7;2:0;4:1;7:0"},
     "qmzelkEventPortSettings cb func.\n Port1 : 5\n Port2 : 6\n Type : Pair\n"
     "qmzelkEventGeneral cb func. Type: 102.\n"
     "qmzelkEventPortSettings cb func.\n Port1 : 9\n Port2 : 9\n Type : Loopback\n"
     "qmzelkEventPortSettings cb func.\n Port1 : 3\n Port2 : 0\n Type : Physical\n"
     "qmzelkEventPortSettings cb func.\n Port1 : 1\n Port2 : 2\n Type : \n"
     "qmzelkEventAppState cb func.\nEnabled : 0.\n"
     "OK\n",
     0,
     {SetPairEx("5 6 bitrate 0 pinout 0 dcd 1 ri 0")}},
};

std::string ProgramIn(Folder folder) {
    switch (folder) {
        case Folder::Stub:
            return ZELKCMD_WITH_STUB;
        case Folder::PartialStub:
            return ZELKCMD_WITH_PARTIAL_STUB;
        case Folder::Alone:
            return ZELKCMD_ALONE;
    }
    return {};
}

// A run answered by zelkcmd itself, without the service.
bool AnsweredWithoutService(const Case& c) {
    const std::string_view output = c.output;
    return output == kSyntaxError || output == kOutOfRange || output.starts_with("Usage") ||
           output == "Error. Unknown command.\n";
}

// The stand-in's trace of a run: the init and uninit with the context around the command's calls.
std::string ExpectedTrace(const Case& c, pid_t pid) {
    if (c.args.empty() || c.folder != Folder::Stub || AnsweredWithoutService(c)) {
        return {};
    }
    const std::string context = std::to_string(pid);
    std::string trace = "QmZelkApiInit " + context + "\n";
    for (const std::string& call : c.calls) {
        trace += call + "\n";
    }
    return trace + "QmZelkApiUninit " + context + "\n";
}

class ZelkCmdTest : public ::testing::TestWithParam<Case> {};

TEST_P(ZelkCmdTest, PrintsAndExitsAsExpected) {
    const Case& c = GetParam();
    std::string program = ProgramIn(c.folder);
    std::vector<std::string> args = {"zelkcmd"};
    std::vector<std::string> environment;
    for (const std::string& entry : c.environment) {
        if (entry != kAsNobody) {
            environment.push_back(entry);
            continue;
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to run zelkcmd as nobody";
        }
        args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program};
        program = kSetpriv;
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult run = RunProgram(program, args, environment, 20000);
    ASSERT_GT(run.pid, 0) << "zelkcmd did not start";
    ASSERT_TRUE(run.ended) << "zelkcmd did not end";
    std::string output = c.output;
    if (const std::size_t at = output.find("<socket>"); at != std::string::npos) {
        output.replace(at, 8, platform::FolderPath(platform::Folder::Runtime) + "/qmzelksrv.sock");
    }
    EXPECT_EQ(run.output, output);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.errors, ExpectedTrace(c, run.pid));
}

INSTANTIATE_TEST_SUITE_P(Commands, ZelkCmdTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zelkcmd::testing
