// The command line of the service program: --help prints the usage on standard output and ends
// with 0; any command line it does not take prints the usage on standard error and ends with 2.
// Neither starts the service or leaves anything under its TANDEMIX_ROOT (no folder, no registry,
// no log).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sdk/DLL/Examples/ZELKCmd/tests/ProgramRun.h"
#include "src/service/testing/ServiceProcess.h"

namespace tandemix::testing {
namespace {

// Far more than a refusal takes; a program that runs the service instead is killed at this point.
constexpr int kDeadlineMs = 20000;

// The names under the root, one per line: empty when nothing was made there.
std::string Contents(const std::string& root) {
    std::string names;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error)) {
        names += entry.path().string() + "\n";
    }
    return names;
}

// Runs the built qmzelksrv with the arguments on a fresh TANDEMIX_ROOT (this process's, set by
// the ServiceProcess) and checks that it ended by itself and left the root empty.
zelkcmd::testing::ProgramResult RunOnFreshRoot(const std::vector<std::string>& arguments) {
    const ServiceProcess root;
    std::vector<std::string> argv = {root.Program()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto result = zelkcmd::testing::RunProgram(root.Program(), argv, {}, kDeadlineMs);
    EXPECT_TRUE(result.ended) << "still running after " << kDeadlineMs << " ms";
    EXPECT_EQ(Contents(root.Root()), "") << "left under " << root.Root();
    return result;
}

TEST(QmZelkSrvCommandLineTest, HelpPrintsTheUsageOnStandardOutputAndTouchesNothing) {
    const auto result = RunOnFreshRoot({"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(result.output.rfind("usage: qmzelksrv ", 0), 0u) << result.output;
    for (const char* option : {"--remove-links", "--help"}) {
        EXPECT_NE(result.output.find(option), std::string::npos) << result.output;
    }
}

TEST(QmZelkSrvCommandLineTest, AnyOtherCommandLineIsRefusedWithTheUsageOnStandardError) {
    const std::string usage = RunOnFreshRoot({"--help"}).output;
    ASSERT_NE(usage, "");
    struct Case {
        std::vector<std::string> arguments;
        std::string named;  // the argument the refusal names
    };
    const Case cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"-h"}, "-h"},
        {{"help"}, "help"},
        {{""}, ""},
        {{"--remove-links", "now"}, "now"},
        {{"--help", "--remove-links"}, "--remove-links"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE("argument \"" + each.arguments.front() + "\", " +
                     std::to_string(each.arguments.size()) + " in all");
        const auto result = RunOnFreshRoot(each.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors, "qmzelksrv: unexpected argument \"" + each.named + "\"\n" + usage);
    }
}

}  // namespace
}  // namespace tandemix::testing
