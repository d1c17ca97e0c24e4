#include "sdk/DLL/Examples/ZELKCmd/ZelkCmd.h"

#include <cstdint>
#include <string_view>

#include "platform/process.h"
#include "platform/text.h"
#include "sdk/DLL/API/qmzelkapi.h"
#include "sdk/DLL/Binding/ZelkApiModule.h"
#include "sdk/DLL/Examples/ZELKCmd/CommandWords.h"
#include "sdk/DLL/Examples/ZELKCmd/ConsoleOutput.h"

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

int Finish(QmZelkBool result) {
    return result ? Succeeded() : ReportApiError();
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
            ++i;  // not an option word: skipped
            continue;
        }
        if (i + 1 >= args.size() || !ParseSwitchValue(args[i + 1], flag)) {
            return false;
        }
        i += 2;
    }
    return true;
}

int CommandAdd(const Args& args) {
    QmZelkPair pair{};
    if (args.size() < 4 || !ParsePortNumber(args[2], &pair.PortNo1) ||
        !ParsePortNumber(args[3], &pair.PortNo2)) {
        return SyntaxError();
    }
    pair.BitrateEmulation = 0;
    pair.Pinout = qmzelkPinoutFull;
    pair.DtrToDcd = 1;
    pair.DtrToRi = 0;
    if (!ReadAddOptions(args, &pair)) {
        return SyntaxError();
    }
    // Equal numbers go to the service as they are: it makes a loopback of them.
    return Finish(ZelkApi().QmZelkSetPairEx(&pair));
}

int CommandRemove(const Args& args) {
    std::uint32_t portNo1 = 0;
    std::uint32_t portNo2 = 0;
    if (args.size() != 4 || !ParsePortNumber(args[2], &portNo1) ||
        !ParsePortNumber(args[3], &portNo2)) {
        return SyntaxError();
    }
    return Finish(ZelkApi().QmZelkRemovePair(portNo1, portNo2));
}

int CommandRemoveAll(const Args& args) {
    if (args.size() != 2) {
        return SyntaxError();
    }
    return Finish(ZelkApi().QmZelkRemoveAll());
}

int CommandEnable(const Args& args) {
    if (args.size() != 2) {
        return SyntaxError();
    }
    return Finish(ZelkApi().QmZelkEnable(1));
}

int CommandDisable(const Args& args) {
    if (args.size() != 2) {
        return SyntaxError();
    }
    return Finish(ZelkApi().QmZelkEnable(0));
}

struct ListSelection {
    bool physical = true;
    bool pairs = true;
    bool info = false;
};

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

int CommandList(const Args& args) {
    if (args.size() > 4) {
        return SyntaxError();
    }
    ListSelection selection;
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
    if (selection.physical && ListPhysical() != kSuccess) {
        return kFailure;
    }
    if (selection.pairs && ListPairs(selection.info) != kSuccess) {
        return kFailure;
    }
    return kSuccess;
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

int RunCommand(const Args& args) {
    static constexpr struct {
        std::string_view word;
        int (*run)(const Args&);
    } kCommands[] = {
        {"add", CommandAdd},   {"remove", CommandRemove}, {"removeall", CommandRemoveAll},
        {"list", CommandList}, {"enable", CommandEnable}, {"disable", CommandDisable},
        {"help", CommandHelp},
    };
    for (const auto& command : kCommands) {
        if (WordIs(args[1], command.word)) {
            return command.run(args);
        }
    }
    return SyntaxError();
}

}  // namespace

int RunZelkCmd(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        PrintBanner();
        return kSuccess;
    }
    if (!LoadApiModule()) {
        Print("Error. Unable to load ZELK API module.\n");
        return kFailure;
    }
    const std::uint64_t context = platform::ProcessId();
    if (ZelkApi().QmZelkApiInit(OnApiEvent, context) != qmzelkErrorOk) {
        Print("Error. Unable to Init ZELK API module.\n");
    }
    const int result = RunCommand(args);
    ZelkApi().QmZelkApiUninit(context);
    UnloadApiModule();
    return result;
}

}  // namespace zelkcmd
