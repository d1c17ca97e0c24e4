#include "sdk/DLL/Examples/ZELKCmd/ZelkCmd.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/folders.h"
#include "platform/process.h"
#include "platform/rights.h"
#include "platform/system.h"
#include "platform/text.h"
#include "sdk/DLL/API/qmzelkapi.h"
#include "sdk/DLL/Binding/ZelkApiModule.h"
#include "sdk/DLL/Examples/ZELKCmd/CommandWords.h"
#include "sdk/DLL/Examples/ZELKCmd/ConsoleOutput.h"
#include "sdk/DLL/Examples/ZELKCmd/ServiceRefusal.h"
#include "src/service/pipe/PipeName.h"

namespace zelkcmd {

namespace {

using Args = std::vector<std::string>;

// The name that the banner and the usage texts give the program, whatever its file is called.
constexpr char kProgramName[] = "zelkcmd";

constexpr int kSuccess = 0;
constexpr int kFailure = -1;

int SyntaxError() {
    Print("Syntax error\n");
    return kFailure;
}

int Succeeded() {
    Print("OK\n");
    return kSuccess;
}

// The socket the client library reaches the service through.
std::string ServiceSocketPath() {
    return platform::FolderPath(platform::Folder::Runtime) + "/" + okvlib::kServiceSocketName;
}

std::string UserName(uid_t user) {
    const std::optional<platform::UserRecord> entry = platform::FindUser(user);
    return entry ? entry->name : std::to_string(user);
}

std::string GroupName(gid_t id) {
    const struct group* entry = getgrgid(id);
    return entry != nullptr ? entry->gr_name : std::to_string(id);
}

// The service answers a change from a user without the right with access denied, which reaches
// this program as the library's internal service error; the service decides by the same rule
// (its own user is the owner of its socket).
void ExplainRefusedChange(std::uint32_t code) {
    if (code != qmzelkErrorServiceInternalError) {
        return;
    }
    struct stat info {};
    const uid_t serviceUser = stat(ServiceSocketPath().c_str(), &info) == 0 ? info.st_uid : 0;
    const platform::UserIdentity self{static_cast<std::uint32_t>(geteuid()),
                                      static_cast<std::uint32_t>(getegid())};
    if (platform::MayChangePorts(self, serviceUser)) {
        return;
    }
    std::string who = "root";
    if (serviceUser != 0) {
        who += ", user " + UserName(serviceUser);
    }
    if (const std::optional<std::uint32_t> group = platform::PortDeviceGroup()) {
        who += " and members of group " + GroupName(*group);
    } else if (serviceUser != 0) {
        who.replace(who.find(", "), 2, " and ");
    }
    Print(platform::Format("The service refused the change: only %s may make changes.\n",
                           who.c_str()));
}

// A command that changes ports: a refusal for want of rights is explained after the error.
int FinishChange(QmZelkBool result) {
    if (result) {
        return Succeeded();
    }
    const std::uint32_t code = ZelkApi().QmZelkGetLastError();
    const int failed = ReportApiError(code);
    ExplainRefusedChange(code);
    return failed;
}

void PrintBanner() {
    Print(platform::Format(
        "Tandemix console utility\n\nUse '%s help [command]' for more information.\n",
        kProgramName));
}

// The options after the two ports of "add"; false on a syntax error.
bool ReadAddOptions(const Args& args, QmZelkPair* pair) {
    for (std::size_t i = 4; i < args.size();) {
        const std::string& word = args[i];
        std::uint32_t* flag = nullptr;
        if (WordIs(word, "/pinout")) {
            if (i + 1 >= args.size() || !ParsePinoutWord(args[i + 1], &pair->Pinout)) {
                return false;
            }
            i += 2;
            continue;
        }
        if (WordIs(word, "/dcd")) {
            flag = &pair->DtrToDcd;
        } else if (WordIs(word, "/ring")) {
            flag = &pair->DtrToRi;
        } else if (WordIs(word, "/bitrate")) {
            flag = &pair->BitrateEmulation;
        }
        if (flag == nullptr) {
            return false;  // a third port or any other word the command does not know
        }
        if (i + 1 >= args.size() || !ParseSwitchValue(args[i + 1], flag)) {
            return false;
        }
        i += 2;
    }
    return true;
}

// A command as the command line gives it, read and checked before the service is asked.
struct ListSelection {
    bool physical = true;
    bool pairs = true;
    bool info = false;
};

struct Request {
    int (*run)(const Request&) = nullptr;
    QmZelkPair pair{};  // add: the ports and options; remove: the two ports
    ListSelection list;
};

// Answered without the service: a syntax error, or a port number that no port can have.
using Reading = std::optional<int>;

// The two ports after the command word; the answer when they are not valid.
Reading ReadPorts(const Args& args, QmZelkPair* pair) {
    if (!ParsePortNumber(args[2], &pair->PortNo1) || !ParsePortNumber(args[3], &pair->PortNo2)) {
        return SyntaxError();
    }
    for (const std::uint32_t port : {pair->PortNo1, pair->PortNo2}) {
        if (port > kHighestComNumber) {
            Print(platform::Format(
                "Error. COM%u is out of range: COM port numbers go from 1 to %u.\n", port,
                kHighestComNumber));
            return kFailure;
        }
    }
    return std::nullopt;
}

int RunAdd(const Request& request) {
    QmZelkPair pair = request.pair;
    // Equal numbers go to the service as they are: it makes a loopback of them.
    return FinishChange(ZelkApi().QmZelkSetPairEx(&pair));
}

Reading ReadAdd(const Args& args, Request* request) {
    if (args.size() < 4) {
        return SyntaxError();
    }
    QmZelkPair& pair = request->pair;
    if (const Reading answered = ReadPorts(args, &pair)) {
        return answered;
    }
    pair.BitrateEmulation = 0;
    pair.Pinout = qmzelkPinoutFull;
    pair.DtrToDcd = 1;
    pair.DtrToRi = 0;
    if (!ReadAddOptions(args, &pair)) {
        return SyntaxError();
    }
    request->run = RunAdd;
    return std::nullopt;
}

int RunRemove(const Request& request) {
    return FinishChange(ZelkApi().QmZelkRemovePair(request.pair.PortNo1, request.pair.PortNo2));
}

Reading ReadRemove(const Args& args, Request* request) {
    if (args.size() != 4) {
        return SyntaxError();
    }
    if (const Reading answered = ReadPorts(args, &request->pair)) {
        return answered;
    }
    request->run = RunRemove;
    return std::nullopt;
}

int RunRemoveAll(const Request&) {
    return FinishChange(ZelkApi().QmZelkRemoveAll());
}

int RunEnable(const Request&) {
    return FinishChange(ZelkApi().QmZelkEnable(1));
}

int RunDisable(const Request&) {
    return FinishChange(ZelkApi().QmZelkEnable(0));
}

// removeall, enable and disable take no argument.
Reading ReadBare(const Args& args, Request* request, int (*run)(const Request&)) {
    if (args.size() != 2) {
        return SyntaxError();
    }
    request->run = run;
    return std::nullopt;
}

int ListPhysical() {
    std::uint32_t count = 0;
    if (!ZelkApi().QmZelkEnumPhysical(&count)) {
        return ReportApiError();
    }
    for (std::uint32_t index = 0; index < count; ++index) {
        std::uint32_t port = 0;
        if (!ZelkApi().QmZelkGetPhysical(index, &port)) {
            return ReportApiError();
        }
        Print(platform::Format("COM%u\n", port));
    }
    return kSuccess;
}

// The listing's pinout words go by value: 1 is shown as "PartialDtr" and 2 as "PartialRts", the
// same crossing as the "/pinout" words partial1 (2) and partial2 (1).
const char* PinoutWord(std::uint32_t pinout) {
    switch (pinout) {
        case 0:
            return "Full";
        case 1:
            return "PartialDtr";
        case 2:
            return "PartialRts";
        case 3:
            return "Loopback";
        default:
            return "";
    }
}

void PrintPairLine(const QmZelkPairInfo& info) {
    std::string line = platform::Format("COM%u", info.PortNo1);
    if (info.Overlapped1) {
        line += " (overlapped)";
    }
    line += platform::Format(" <--> COM%u", info.PortNo2);
    if (info.Overlapped2) {
        line += " (overlapped)";
    }
    Print(line + "\n");
}

void PrintSettings(const QmZelkPairInfo& info, bool loopback) {
    Print(info.BitrateEmulation ? "Bitrate Emulation: Enabled\n" : "Bitrate Emulation: Disabled\n");
    if (loopback) {
        return;
    }
    std::string line = "Pinout: ";
    line += PinoutWord(info.Pinout);
    if (info.DtrToDcd) {
        line += ", DtrToDcd";
    }
    if (info.DtrToRi) {
        line += ", DtrToRi";
    }
    Print(line + "\n");
}

int ListPairs(bool withInfo) {
    std::uint32_t count = 0;
    if (!ZelkApi().QmZelkEnumPairs(&count)) {
        return ReportApiError();
    }
    for (std::uint32_t index = 0; index < count; ++index) {
        std::uint32_t portNo1 = 0;
        std::uint32_t portNo2 = 0;
        QmZelkPairInfo info{};
        if (!ZelkApi().QmZelkGetPair(index, &portNo1, &portNo2) ||
            !ZelkApi().QmZelkGetPairInfo(portNo1, portNo2, &info)) {
            return ReportApiError();
        }
        const bool loopback = portNo1 == portNo2;
        if (loopback) {
            Print(platform::Format("COM%u Loopback Plug\n", portNo1));
        } else {
            PrintPairLine(info);
        }
        if (withInfo) {
            PrintSettings(info, loopback);
        }
    }
    return kSuccess;
}

int RunList(const Request& request) {
    if (request.list.physical && ListPhysical() != kSuccess) {
        return kFailure;
    }
    if (request.list.pairs && ListPairs(request.list.info) != kSuccess) {
        return kFailure;
    }
    return kSuccess;
}

Reading ReadList(const Args& args, Request* request) {
    if (args.size() > 4) {
        return SyntaxError();
    }
    ListSelection& selection = request->list;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (WordIs(args[i], "physical")) {
            selection.pairs = false;
        } else if (WordIs(args[i], "pairs")) {
            selection.physical = false;
        } else if (WordIs(args[i], "/info")) {
            selection.info = true;
        } else {
            return SyntaxError();
        }
    }
    request->run = RunList;
    return std::nullopt;
}

void PrintGeneralUsage() {
    Print(platform::Format(
        "Usage: %s COMMAND [OPTION]\n\n%s\t\tAdd virtual serial port pair\n%s\t\tRemove virtual "
        "serial port pair\n%s\tRemove all virtual ports\n%s\t\tLists serial ports\n%s\t\tEnable "
        "all virtual ports\n%s\t\tDisable all virtual ports\n%s\t\tShow this help\n",
        kProgramName, "add", "remove", "removeall", "list", "enable", "disable", "help"));
}

int CommandHelp(const Args& args) {
    if (args.size() > 3) {
        return SyntaxError();
    }
    if (args.size() == 2) {
        PrintGeneralUsage();
        return kSuccess;
    }
    const std::string& topic = args[2];
    if (WordIs(topic, "add")) {
        Print(platform::Format(
            "Usage:\n%s %s <COM-port> <COM-port> [%s %s|%s|%s|%s] [%s 1|0] [%s 1|0] [%s 1|0]\n",
            kProgramName, "add", "/pinout", "full", "partial1", "partial2", "loopback", "/dcd",
            "/ring", "/bitrate"));
        return kSuccess;
    }
    if (WordIs(topic, "remove")) {
        Print(platform::Format("Usage:\n%s %s <COM-port> <COM-port>\n", kProgramName, "remove"));
        return kSuccess;
    }
    if (WordIs(topic, "list")) {
        Print(platform::Format("Usage:\n%s %s [%s|%s] [%s]\n", kProgramName, "list", "physical",
                               "pairs", "/info"));
        return kSuccess;
    }
    for (const char* word : {"removeall", "enable", "disable", "help"}) {
        if (WordIs(topic, word)) {
            Print(platform::Format("Usage:\n%s %s\n", kProgramName, word));
            return kSuccess;
        }
    }
    Print("Error. Unknown command.\n");
    return kFailure;
}

// "help" and the words that programs commonly take for it.
bool IsHelpWord(std::string_view word) {
    return WordIs(word, "help") || word == "--help" || word == "-h" || word == "/?";
}

// Reads the command; a usage text, a syntax error or a refused port number is answered here,
// before the service is reached.
Reading ReadCommand(const Args& args, Request* request) {
    const std::string& word = args[1];
    if (IsHelpWord(word)) {
        return CommandHelp(args);
    }
    if (WordIs(word, "add")) {
        return ReadAdd(args, request);
    }
    if (WordIs(word, "remove")) {
        return ReadRemove(args, request);
    }
    if (WordIs(word, "removeall")) {
        return ReadBare(args, request, RunRemoveAll);
    }
    if (WordIs(word, "list")) {
        return ReadList(args, request);
    }
    if (WordIs(word, "enable")) {
        return ReadBare(args, request, RunEnable);
    }
    if (WordIs(word, "disable")) {
        return ReadBare(args, request, RunDisable);
    }
    return SyntaxError();
}

// The service cannot be reached: where it was looked for and, when it turns this user away for
// its connection limits, that cause.
void PrintUnreachable(const std::optional<Refusal>& refusal) {
    const std::string socket = ServiceSocketPath();
    if (!refusal) {
        Print(platform::Format("Error. The Tandemix service is not reachable at %s.\n",
                               socket.c_str()));
        return;
    }
    Print(platform::Format(
        "Error. The Tandemix service is not reachable at %s: it refused the connection because "
        "%s.\n",
        socket.c_str(),
        *refusal == Refusal::UserLimit ? "this user has too many connections open"
                                       : "it has too many connections open"));
}

}  // namespace

int RunZelkCmd(const std::vector<std::string>& args) {
    using namespace std::chrono_literals;
    if (args.size() < 2) {
        PrintBanner();
        return kSuccess;
    }
    if (!LoadApiModule()) {
        Print("Error. Unable to load ZELK API module.\n");
        return kFailure;
    }
    Request request;
    if (const Reading answered = ReadCommand(args, &request)) {
        UnloadApiModule();
        return *answered;
    }
    const std::uint64_t context = platform::ProcessId();
    const std::uint32_t init = ZelkApi().QmZelkApiInit(OnApiEvent, context);
    int result = kFailure;
    // A refusal for the connection limits can also reach the library as a lost connection.
    const auto refusal =
        init != qmzelkErrorOk ? ConnectionRefusal(ServiceSocketPath(), 500ms) : std::nullopt;
    if (init == qmzelkErrorServiceUnavailable || refusal) {
        // The command could only fail with the uninitialised library's error: say what is wrong.
        PrintUnreachable(refusal);
    } else {
        if (init != qmzelkErrorOk) {
            Print("Error. Unable to Init ZELK API module.\n");
        }
        result = request.run(request);
    }
    ZelkApi().QmZelkApiUninit(context);
    UnloadApiModule();
    return result;
}

}  // namespace zelkcmd
