// The Ports-class enumeration over a fake device tree.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/OkvException.h"
#include "platform/devices/testing/FakeDeviceTree.h"
#include "platform/errors.h"
#include "src/service/InstallDriver.h"

namespace {

using platform::devices::testing::FakeDeviceTree;

struct Expected {
    std::string name;
    std::uint32_t own;
};

std::vector<Expected> Listed(const std::vector<ClassDeviceEntry>& entries) {
    std::vector<Expected> out;
    for (const ClassDeviceEntry& entry : entries) {
        out.push_back({entry.ValueText, entry.MatchesSkipPattern});
    }
    return out;
}

bool operator==(const Expected& a, const Expected& b) {
    return a.name == b.name && a.own == b.own;
}

void PrintTo(const Expected& e, std::ostream* out) {
    *out << e.name << "/" << e.own;
}

class InstallDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.AddVirtualTerminal("tty0");
        tree_.AddVirtualTerminal("console");
        tree_.AddUart("ttyS0", 0, 4);  // a 16550A
        tree_.AddUart("ttyS1", 1, 0);  // nothing there
        tree_.AddUsbSerial("ttyUSB0", "1-2", "0403", "6001", "A50285BI", "FT232R USB UART");
        tree_.AddOwnPort("COM5", 2);
    }

    FakeDeviceTree tree_;
};

TEST_F(InstallDriverTest, ListsRealPortsAndOwnPortsWithTheirComNames) {
    CInstallDriver devices(tree_.Roots());
    std::vector<ClassDeviceEntry> results;
    EXPECT_TRUE(
        devices.EnumerateClassDevices("Ports", "PortName", "QUILLOMARK\\", results, false, 1));
    // ttyS0 is COM1, ttyS1 keeps COM2 although it has no UART, the adapter gets the lowest
    // number left; the own port is the system's own.
    EXPECT_EQ(Listed(results), (std::vector<Expected>{{"COM1", 0}, {"COM3", 0}, {"COM5", 1}}));
}

TEST_F(InstallDriverTest, SkipPatternComparesTheFirstHardwareIdWithoutCase) {
    CInstallDriver devices(tree_.Roots());
    std::vector<ClassDeviceEntry> results;
    ASSERT_TRUE(
        devices.EnumerateClassDevices("ports", "portname", "quillomark\\", results, false, 0));
    EXPECT_EQ(Listed(results), (std::vector<Expected>{{"COM1", 0}, {"COM3", 0}, {"COM5", 1}}));
    ASSERT_TRUE(devices.EnumerateClassDevices("Ports", "PortName", "", results, false, 1));
    EXPECT_EQ(Listed(results), (std::vector<Expected>{{"COM1", 1}, {"COM3", 1}, {"COM5", 1}}));
    ASSERT_TRUE(
        devices.EnumerateClassDevices("Ports", "PortName", "USB\\VID_0403", results, false, 1));
    EXPECT_EQ(Listed(results), (std::vector<Expected>{{"COM1", 0}, {"COM3", 1}, {"COM5", 0}}));
}

TEST_F(InstallDriverTest, ResultsAreReplacedAndKeptWhenNoClassHasTheName) {
    CInstallDriver devices(tree_.Roots());
    std::vector<ClassDeviceEntry> results{{"COM99", 0}};
    ASSERT_TRUE(
        devices.EnumerateClassDevices("Modem", "PortName", "QUILLOMARK\\", results, false, 1));
    EXPECT_EQ(Listed(results), (std::vector<Expected>{{"COM99", 0}}));

    ASSERT_TRUE(
        devices.EnumerateClassDevices("Modem", "PortName", "QUILLOMARK\\", results, true, 1));
    EXPECT_EQ(results.size(), 3u);  // the Ports class itself, whatever the name

    ASSERT_TRUE(devices.EnumerateClassDevices("Ports", "FriendlyName", "", results, false, 1));
    EXPECT_TRUE(results.empty());  // no device has that value
}

TEST_F(InstallDriverTest, FollowsDevicesThatComeAndGo) {
    CInstallDriver devices(tree_.Roots());
    std::vector<ClassDeviceEntry> results;
    ASSERT_TRUE(
        devices.EnumerateClassDevices("Ports", "PortName", "QUILLOMARK\\", results, false, 1));
    EXPECT_EQ(Listed(results), (std::vector<Expected>{{"COM1", 0}, {"COM3", 0}, {"COM5", 1}}));

    // Another adapter while the first is away: COM3 stays the first one's.
    tree_.RemoveTerminal("ttyUSB0");
    tree_.AddUsbSerial("ttyUSB1", "1-3", "067b", "2303", "", "USB-Serial Controller");
    ASSERT_TRUE(
        devices.EnumerateClassDevices("Ports", "PortName", "QUILLOMARK\\", results, false, 1));
    EXPECT_EQ(Listed(results), (std::vector<Expected>{{"COM1", 0}, {"COM4", 0}, {"COM5", 1}}));

    // The first comes back under another name, seen by a new enumerator: the table outlives it.
    tree_.AddUsbSerial("ttyUSB2", "1-2", "0403", "6001", "A50285BI", "FT232R USB UART");
    CInstallDriver later(tree_.Roots());
    ASSERT_TRUE(
        later.EnumerateClassDevices("Ports", "PortName", "QUILLOMARK\\", results, false, 1));
    EXPECT_EQ(Listed(results),
              (std::vector<Expected>{{"COM1", 0}, {"COM4", 0}, {"COM3", 0}, {"COM5", 1}}));
}

TEST_F(InstallDriverTest, ConcurrentEnumerationsRunOneAfterAnother) {
    CInstallDriver devices(tree_.Roots());
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                std::vector<ClassDeviceEntry> results;
                devices.EnumerateClassDevices("Ports", "PortName", "QUILLOMARK\\", results, false,
                                              1);
                if (Listed(results) !=
                    std::vector<Expected>{{"COM1", 0}, {"COM3", 0}, {"COM5", 1}}) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(InstallDriverConstruction, FailsWhenTheDeviceTreeCannotBeRead) {
    platform::devices::DeviceRoots roots;
    roots.sysfs = "/nonexistent-tandemix-sysfs";
    try {
        CInstallDriver devices(roots);
        FAIL() << "constructed without a device tree";
    } catch (COkvException* e) {
        auto owned = okvlib::OwnException(e);
        EXPECT_EQ(owned->Module, "InstallDriver");
        EXPECT_EQ(owned->Line, 91u);
        EXPECT_EQ(owned->Error, platform::ERROR_PATH_NOT_FOUND);
    }
}

}  // namespace
