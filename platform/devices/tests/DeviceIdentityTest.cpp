// Device identities: read with stat only, and different for a later node of the same path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/devices/DeviceIdentity.h"
#include "platform/errors.h"

namespace platform::devices {
namespace {

// Waits until the coarse clock that stamps new nodes has passed an old node's change time. One
// tick of it is not enough: a change time can come from a finer clock reading that another file
// system was handed (the kernel's multigrain time stamps), ahead of the coarse clock, and every
// node made until the coarse clock passes that reading gets the very same time.
void WaitForClockPast(std::int64_t changeTime) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec > changeTime) {
            return;
        }
    }
}

TEST(DeviceIdentityTest, EncodesAndDecodesExactly) {
    const DeviceIdentity identity{2049, 1234567, 0x8800, -5};
    DeviceIdentity read;
    ASSERT_TRUE(DeviceIdentity::Decode(identity.Encode(), read));
    EXPECT_EQ(read, identity);
    EXPECT_FALSE(DeviceIdentity::Decode("1:2:3", read));
    EXPECT_FALSE(DeviceIdentity::Decode("1:2:3:4x", read));
    EXPECT_FALSE(DeviceIdentity::Decode("", read));
    EXPECT_EQ(read, identity);  // untouched by the failures
}

TEST(DeviceIdentityTest, LaterFileOfThePathIsAnotherDeviceAndNothingIsOpened) {
    char folder[] = "/tmp/tandemix-identity-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/ttyA";
    std::ofstream(path) << "x";
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);

    DeviceIdentity first;
    ASSERT_EQ(IdentifyDevice(path, first), ERROR_SUCCESS);
    DeviceIdentity again;
    ASSERT_EQ(IdentifyDevice(path, again), ERROR_SUCCESS);
    EXPECT_EQ(first, again);
    char events[4096];
    EXPECT_LT(read(watch, events, sizeof(events)), 0);  // no open was seen
    close(watch);

    std::filesystem::remove(path);
    DeviceIdentity gone;
    EXPECT_EQ(IdentifyDevice(path, gone), ERROR_FILE_NOT_FOUND);
    WaitForClockPast(first.changeTime);
    std::ofstream(path) << "y";
    DeviceIdentity later;
    ASSERT_EQ(IdentifyDevice(path, later), ERROR_SUCCESS);
    EXPECT_NE(later, first);
    std::filesystem::remove_all(folder);
}

int OpenTerminal(std::string& name) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return -1;
    }
    name = ptsname(master);
    return master;
}

// One round: a terminal is opened, identified and closed; new ones are held until its number is
// handed out again. False when it was not (another process took the number meanwhile).
bool ReuseRound(bool& opened) {
    std::string name;
    const int first = OpenTerminal(name);
    opened = first >= 0;
    if (!opened) {
        return false;
    }
    DeviceIdentity before;
    EXPECT_EQ(IdentifyDevice(name, before), ERROR_SUCCESS);
    close(first);
    WaitForClockPast(before.changeTime);
    // Terminal numbers are handed out lowest first: hold new ones until the old number is back.
    std::vector<int> held;
    bool reused = false;
    for (int attempt = 0; attempt < 32 && !reused; ++attempt) {
        std::string next;
        const int master = OpenTerminal(next);
        if (master < 0) {
            break;
        }
        held.push_back(master);
        if (next == name) {
            DeviceIdentity after;
            EXPECT_EQ(IdentifyDevice(next, after), ERROR_SUCCESS);
            EXPECT_EQ(after.deviceNumber, before.deviceNumber);
            EXPECT_NE(after, before);
            reused = true;
        }
    }
    for (int master : held) {
        close(master);
    }
    return reused;
}

TEST(DeviceIdentityTest, ReusedTerminalNumberIsAnotherDevice) {
    // Other tests open terminals too; a round they spoil is tried again.
    bool opened = false;
    for (int round = 0; round < 20; ++round) {
        if (ReuseRound(opened)) {
            return;
        }
        if (!opened) {
            GTEST_SKIP() << "no pseudo-terminals here";
        }
    }
    GTEST_SKIP() << "the terminal number was not handed out again";
}

}  // namespace
}  // namespace platform::devices
