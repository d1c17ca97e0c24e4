// The machine's pseudo-terminal supply as the driver layer reads it: the reserve, the answer to
// "may one more be taken" for counts on either side of it, and what it says when it refuses.
#include "platform/driver/PtySupply.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace platform::driver {
namespace {

class PtySupplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tandemix-pty-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    void Write(const char* name, const std::string& text) {
        std::ofstream(folder_ + "/" + name) << text;
    }
    void Counts(std::uint32_t inUse, std::uint32_t max) {
        Write("nr", std::to_string(inUse) + "\n");
        Write("max", std::to_string(max) + "\n");
    }

    std::string folder_;
};

TEST_F(PtySupplyTest, OneMoreIsTakenOnlyWhileTheReserveStaysFree) {
    struct Case {
        std::uint32_t inUse;
        std::uint32_t max;
        std::uint32_t reserve;
        bool mayTake;
    };
    const Case cases[] = {
        {0, 4096, 512, true},     {3583, 4096, 512, true}, {3584, 4096, 512, false},
        {4096, 4096, 512, false}, {874, 1000, 125, true},  {875, 1000, 125, false},
        {0, 100, 64, true},       {35, 100, 64, true},     {36, 100, 64, false},
        {0, 64, 64, false},       {0, 0, 64, false},       {5000, 4096, 512, false},
    };
    const PtySupply supply(folder_);
    for (const Case& c : cases) {
        Counts(c.inUse, c.max);
        EXPECT_EQ(PtySupply::Reserve(c.max), c.reserve) << c.max;
        const auto read = supply.Read();
        ASSERT_TRUE(read);
        EXPECT_EQ(read->inUse, c.inUse);
        EXPECT_EQ(read->max, c.max);
        EXPECT_EQ(supply.MayTakeOne(), c.mayTake) << c.inUse << " of " << c.max;
    }
}

// A spare is kept only while at most half of what the reserve leaves is in use, so that spares
// give way long before a port would be refused.
TEST_F(PtySupplyTest, SparesAreKeptOnlyWhileHalfOfTheSupplyIsFree) {
    struct Case {
        std::uint32_t inUse;
        std::uint32_t max;
        bool mayKeep;
    };
    const Case cases[] = {
        {0, 4096, true}, {1791, 4096, true}, {1792, 4096, false}, {3583, 4096, false},
        {0, 1000, true}, {436, 1000, true},  {437, 1000, false},  {0, 64, false},
    };
    const PtySupply supply(folder_);
    for (const Case& c : cases) {
        Counts(c.inUse, c.max);
        EXPECT_EQ(supply.MayKeepSpare(), c.mayKeep) << c.inUse << " of " << c.max;
    }
}

// Without counts to read (no such files, or not numbers) nothing is refused here: the kernel's
// own limit still stands.
TEST_F(PtySupplyTest, CountsThatCannotBeReadRefuseNothing) {
    const PtySupply supply(folder_);
    EXPECT_FALSE(supply.Read());
    EXPECT_TRUE(supply.MayTakeOne());
    Write("nr", "many\n");
    Write("max", "4096\n");
    EXPECT_FALSE(supply.Read());
    EXPECT_TRUE(supply.MayTakeOne());
    EXPECT_NE(supply.RefusalText("COM7").find("kernel.pty.max"), std::string::npos);
}

TEST_F(PtySupplyTest, TheRefusalNamesTheCountsTheLimitAndHowToRaiseIt) {
    Counts(3584, 4096);
    EXPECT_EQ(PtySupply(folder_).RefusalText("COM7"),
              "COM7 not plugged: 3584 of the machine's 4096 pseudo-terminals (kernel.pty.max) "
              "are in use, and the last 512 are kept for its own terminals; raise the limit with "
              "\"sysctl -w kernel.pty.max=<number>\" (the service keeps an eighth of it, at least "
              "64).");
}

// The kernel's counts unless the test variable names another folder.
TEST_F(PtySupplyTest, TheFolderIsTheKernelsUnlessTheVariableNamesOne) {
    unsetenv(PtySupply::kFolderVariable);
    EXPECT_EQ(PtySupply().Folder(), "/proc/sys/kernel/pty");
    setenv(PtySupply::kFolderVariable, folder_.c_str(), 1);
    EXPECT_EQ(PtySupply().Folder(), folder_);
    EXPECT_EQ(PtySupply("/elsewhere").Folder(), "/elsewhere");
    unsetenv(PtySupply::kFolderVariable);
}

}  // namespace
}  // namespace platform::driver
