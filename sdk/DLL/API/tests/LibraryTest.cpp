// The shared library as its clients see it: exactly the API's names exported, and a C program
// that loads it at run time and drives it against the fake service.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "sdk/DLL/API/tests/ApiTestSupport.h"
#include "sdk/DLL/API/tests/ProbeSession.h"
#include "src/service/protocol/ApiAnswers.h"
#include "src/service/protocol/ApiCommands.h"
#include "src/service/protocol/ApiNotifications.h"

// Runs programs as child processes and judges the shared library by what they print. RunProgram
// starts a child with both output streams on pipes, and ReadAll drains them. One test passes the
// library to nm and compares the symbol names. The others start the C probe against the fake
// service, which LibraryClient scripts to send notifications ahead of its answers, and compare the
// output with the shared session text.
extern char** environ;

namespace zelkapi::testing {
namespace {

namespace protocol = tandemix::protocol;
using Answers = std::vector<std::vector<std::uint8_t>>;

// End of file comes only once every write end of the pipe is closed, so the caller must close its
// own first. A read error also ends the loop, with the text gathered so far.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

struct ProgramRun {
    // The raw status from waitpid, not an exit code: 0 means a normal exit with code 0. It stays
    // -1 when the pipes or the spawn fail, so a check for 0 fails as well.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program; its output and its error output, read to the end.
ProgramRun RunProgram(const std::vector<std::string>& arguments) {
    int out[2], err[2];
    ProgramRun run;
    if (pipe(out) != 0 || pipe(err) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child has no use for the read ends; holding them would keep the pipes readable even
    // after the parent had gone.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        // posix_spawn wants non-const pointers. They point into the caller's strings, which
        // outlive the call.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // argv[0] must be a path, since posix_spawn does not search PATH. Passing environ gives the
    // child this process's environment.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Without these two closes the parent would itself hold the pipes open and ReadAll would never
    // see their end.
    close(out[1]);
    close(err[1]);
    if (spawned == 0) {
        run.out = ReadAll(out[0]);
        run.err = ReadAll(err[0]);
        waitpid(pid, &run.status, 0);
    }
    close(out[0]);
    close(err[0]);
    return run;
}

TEST(Library, ExactlyTheApiNamesAreExported) {
    const std::set<std::string> expected = {
        "QmZelkApiInit",          "QmZelkApiUninit",
        "QmZelkGetLastError",     "QmZelkGetErrorMessageA",
        "QmZelkGetErrorMessageW", "QmZelkGetInfo",
        "QmZelkGetApiVersion",    "QmZelkGetRequiredApiVersion",
        "QmZelkEnumPhysical",     "QmZelkGetPhysical",
        "QmZelkGetPhysicalInfo",  "QmZelkEnumPairs",
        "QmZelkGetPair",          "QmZelkGetPairInfo",
        "QmZelkSetPair",          "QmZelkSetPairEx",
        "QmZelkSetLoopback",      "QmZelkRemovePair",
        "QmZelkRemoveLoopback",   "QmZelkRemoveAll",
        "QmZelkEnable",           "QmZelkIsEnabled",
        "QmZelkGetProgramState",  "QmZelkSetCheckUpdate",
    };
    // Lists only dynamic symbols that the library itself defines, so names it imports do not
    // count.
    const ProgramRun run = RunProgram({"/usr/bin/nm", "-D", "--defined-only", QMZELKAPI_LIBRARY});
    ASSERT_EQ(run.status, 0) << run.err;
    std::set<std::string> exported;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        // The name follows the last space: in "0000000000001139 T QmZelkEnable" that space is at
        // 18 and the name starts at 19.
        const std::size_t space = line.find_last_of(' ');
        exported.insert(line.substr(space + 1));
    }
    // Comparing whole sets fails both on a missing export and on an additional one.
    EXPECT_EQ(exported, expected);
}

class LibraryClient : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        // The service's course for an add and a remove: the device notification, the general
        // one, then the answer.
        service.SetScript(
            protocol::ZelkServiceApi::nServiceAddPair, [this](const protocol::ApiRequest& request) {
                // The new port list is in place before the notifications go out, so a client that
                // lists the ports on an event already finds the pair.
                service.SetPorts({VirtualRecord(5, 6), VirtualRecord(6, 5)});
                Answers answers{protocol::BuildDeviceNotification(
                                    5, true, false, {VirtualRecord(5, 6), VirtualRecord(6, 5)})
                                    .Bytes(),
                                protocol::BuildGeneralNotification(102).Bytes()};
                const auto answer = service.DefaultAnswer(request);
                answers.insert(answers.end(), answer.begin(), answer.end());
                return answers;
            });
        service.SetScript(protocol::ZelkServiceApi::nServiceRemovePair,
                          [this](const protocol::ApiRequest& request) {
                              // The list is emptied first for the same reason. The notification
                              // names only port 5, yet the session expects a single event for the
                              // pair 5 and 6.
                              service.SetPorts({});
                              Answers answers{
                                  protocol::BuildDeviceNotification(5, false, false, {}).Bytes(),
                                  protocol::BuildGeneralNotification(103).Bytes()};
                              const auto answer = service.DefaultAnswer(request);
                              answers.insert(answers.end(), answer.begin(), answer.end());
                              return answers;
                          });
    }
};

constexpr const char* kSession = tandemix::testing::kProbeSession;

TEST_F(LibraryClient, ACProgramAddsListsAndRemovesAPair) {
    const ProgramRun run = RunProgram({QMZELKAPI_PROBE, QMZELKAPI_LIBRARY});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string(kSession) + "uninit 1\n");
    EXPECT_EQ(run.err.find("QmZelkApiUninit() was not called"), std::string::npos) << run.err;
}

TEST_F(LibraryClient, EndingWithoutUninitWritesOneLineToStandardError) {
    // With "keep" the probe ends without its uninit line, so the output is the bare session.
    const ProgramRun run = RunProgram({QMZELKAPI_PROBE, QMZELKAPI_LIBRARY, "keep"});
    EXPECT_EQ(run.out, kSession);
    // The whole of standard error is compared, so one additional line would fail the test.
    EXPECT_EQ(run.err, "ZELK-DLL: QmZelkApiUninit() was not called before DLL_PROCESS_DETACH.\n");
}

}  // namespace
}  // namespace zelkapi::testing
