// The shared library against the real service: a C program loads it at run time, adds a pair,
// lists it, receives its events and removes it, while qmzelksrv runs under a private root.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "sdk/DLL/API/tests/ProbeSession.h"
#include "sdk/DLL/Examples/ZELKCmd/tests/HeldConnections.h"
#include "sdk/DLL/Examples/ZELKCmd/tests/ProgramRun.h"
#include "src/service/testing/ServiceProcess.h"
#include "src/service/testing/StoredPairs.h"

namespace zelkapi::testing {
namespace {

using tandemix::testing::ServiceProcess;
using zelkcmd::testing::ProgramResult;
using zelkcmd::testing::RunProgram;

// Sanitized children start slowly; the deadlines leave room for that.
constexpr int kProbeDeadlineMs = 30000;

constexpr const char* kSession = tandemix::testing::kProbeSession;

class ServiceLibrary : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.Start()) << service.OutputPath(); }

    ProgramResult RunProbe(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"qmzelkapi_probe", QMZELKAPI_LIBRARY};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProgram(QMZELKAPI_PROBE, args, {}, kProbeDeadlineMs);
    }

    ServiceProcess service;
};

TEST_F(ServiceLibrary, ACProgramAddsListsAndRemovesAPair) {
    const ProgramResult run = RunProbe();
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output, std::string(kSession) + "uninit 1\n");
    EXPECT_EQ(run.errors.find("QmZelkApiUninit() was not called"), std::string::npos) << run.errors;
    // The pair is gone again, links and all, and the service carries on.
    EXPECT_FALSE(platform::PathExists(service.PortLink(5)));
    EXPECT_FALSE(platform::PathExists(service.PortLink(6)));
    EXPECT_TRUE(service.Running());
    EXPECT_EQ(service.Stop(), 0) << service.LogText();
}

TEST_F(ServiceLibrary, TwoProgramsInTurnSeeTheSameService) {
    // The second run finds no pair left over by the first, and ending without
    // QmZelkApiUninit costs the service nothing.
    const ProgramResult first = RunProbe({"keep"});
    ASSERT_TRUE(first.ended);
    EXPECT_EQ(first.output, kSession);
    const ProgramResult second = RunProbe();
    ASSERT_TRUE(second.ended);
    EXPECT_EQ(second.output, std::string(kSession) + "uninit 1\n");
    EXPECT_EQ(service.Stop(), 0) << service.LogText();
}

// A program whose user fills the service's limit for one user (64 leaked clients, say) is told
// at once that the service is unavailable: the service's refusal reaches the library however
// the library's first request and the service's close cross.
TEST_F(ServiceLibrary, AProgramAtTheConnectionLimitIsToldTheServiceIsUnavailable) {
    std::vector<std::unique_ptr<tandemix::testing::PacketClient>> held;
    ASSERT_TRUE(zelkcmd::testing::FillTheUsersLimit(service, &held,
                                                    std::chrono::milliseconds(kProbeDeadlineMs)));
    for (int round = 0; round < 10; ++round) {
        const auto started = std::chrono::steady_clock::now();
        const ProgramResult run = RunProbe({"list"});
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        ASSERT_TRUE(run.ended);
        EXPECT_NE(run.output.find("\ninit 1\n"), std::string::npos)
            << "round " << round << " after " << took.count() << " ms:\n"
            << run.output << run.errors;
    }
}

// 6,000 pairs stored while disabled: a program lists every one. The service's port list of them
// (12,000 records) is larger than anything a client may send.
TEST(ServiceLibraryManyPairs, EveryStoredPairIsListed) {
    constexpr std::uint32_t kPairs = 6000;
    ServiceProcess service;
    ASSERT_TRUE(tandemix::testing::StorePairs(kPairs, 1, false));
    ASSERT_TRUE(service.Start()) << service.OutputPath();
    const ProgramResult run = RunProgram(
        QMZELKAPI_PROBE, {"qmzelkapi_probe", QMZELKAPI_LIBRARY, "list"}, {}, kProbeDeadlineMs);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.status, 0) << run.errors;
    std::string expected =
        "text 38 There is no such port (or ports pair).\nbefore init 3\n"
        "init 0\nlist 1 6000 0\n";
    for (std::uint32_t i = 0; i < kPairs; ++i) {
        expected += "pair " + std::to_string(1 + 2 * i) + " " + std::to_string(2 + 2 * i) + "\n";
    }
    EXPECT_EQ(run.output, expected);
    EXPECT_TRUE(service.Running());
    EXPECT_EQ(service.Stop(), 0) << service.LogText();
}

}  // namespace
}  // namespace zelkapi::testing
