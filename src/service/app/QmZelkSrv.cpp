// The service program qmzelksrv. Its command line: no argument runs the service,
// --remove-links sweeps the links a service killed together with its guard left behind, --help
// prints the usage. Any other command line prints the usage on standard error and ends with 2;
// neither it nor --help touches anything (no folder, no registry, no log).
#include <cstdio>
#include <cstring>
#include <memory>

#include "src/service/ServiceMain.h"
#include "src/service/app/LeftLinks.h"
#include "src/service/app/ZelkServiceObjects.h"

namespace {

constexpr const char* kHelpOption = "--help";
constexpr int kUsageError = 2;

constexpr char kUsage[] =
    "usage: qmzelksrv                 run the service on TANDEMIX_ROOT (/ when unset)\n"
    "       qmzelksrv --remove-links  remove the COM links a killed service left behind\n"
    "       qmzelksrv --help          print this text\n";

bool IsOnlyArgument(int argc, char** argv, const char* option) {
    return argc == 2 && std::strcmp(argv[1], option) == 0;
}

// 0 once the usage is written out; 1 when standard output refused it.
int PrintUsage() {
    return std::fputs(kUsage, stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
}

// Names the first argument not taken (an unknown one, or one after an option that stands alone),
// then the usage, on standard error.
int RefuseCommandLine(char** argv) {
    const bool known =
        std::strcmp(argv[1], kRemoveLinksOption) == 0 || std::strcmp(argv[1], kHelpOption) == 0;
    std::fprintf(stderr, "qmzelksrv: unexpected argument \"%s\"\n", known ? argv[2] : argv[1]);
    std::fputs(kUsage, stderr);
    return kUsageError;
}

}  // namespace

std::unique_ptr<IZelkServiceObjects> CreateZelkServiceObjects() {
    return std::make_unique<CZelkServiceObjects>();
}

int main(int argc, char** argv, char** envp) {
    if (argc < 2) {
        return wmain(argc, argv, envp);
    }
    if (IsOnlyArgument(argc, argv, kRemoveLinksOption)) {
        return RemoveLinksLeftBehind();
    }
    if (IsOnlyArgument(argc, argv, kHelpOption)) {
        return PrintUsage();
    }
    return RefuseCommandLine(argv);
}
