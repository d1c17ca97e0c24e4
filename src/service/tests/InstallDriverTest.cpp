// The Ports-class enumeration over a fake device tree.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/OkvException.h"
#include "platform/devices/testing/FakeDeviceTree.h"
#include "platform/errors.h"
#include "src/service/InstallDriver.h"

namespace {

using platform::devices::testing::FakeDeviceTree;

// An entry reduced to what the tests compare. The second field holds MatchesSkipPattern, so it
// marks own ports only when the pattern given is theirs; with another pattern it is 1 for other
// devices.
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

// Comparing vectors of Expected, in EXPECT_EQ and with != in the threaded test, needs this
// operator for the elements.
bool operator==(const Expected& a, const Expected& b) {
    return a.name == b.name && a.own == b.own;
}

// GoogleTest finds this by argument-dependent look-up and prints a failed comparison as COM3/0
// rather than as raw bytes.
void PrintTo(const Expected& e, std::ostream* out) {
    *out << e.name << "/" << e.own;
}

class InstallDriverTest : public ::testing::Test {
protected:
    // Each test starts from this tree. The two virtual terminals and the UART that is not there
    // appear in none of the expected lists, so they check that such devices are left out.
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
    // A match with the skip pattern only flags an entry and does not remove it: COM5 is still
    // listed, with 1.
    EXPECT_TRUE(
        devices.EnumerateClassDevices("Ports", "PortName", "QUILLOMARK\\", results, false, 1));
    // ttyS0 is COM1, ttyS1 keeps COM2 although it has no UART, the adapter gets the lowest
    // number left; the own port is the system's own.
    EXPECT_EQ(Listed(results), (std::vector<Expected>{{"COM1", 0}, {"COM3", 0}, {"COM5", 1}}));
}

TEST_F(InstallDriverTest, SkipPatternComparesTheFirstHardwareIdWithoutCase) {
    CInstallDriver devices(tree_.Roots());
    std::vector<ClassDeviceEntry> results;
    // Class name, value name and pattern are all in lower case here, and the last argument is 0
    // instead of 1; the result is the same as in the test above.
    ASSERT_TRUE(
        devices.EnumerateClassDevices("ports", "portname", "quillomark\\", results, false, 0));
    EXPECT_EQ(Listed(results), (std::vector<Expected>{{"COM1", 0}, {"COM3", 0}, {"COM5", 1}}));
    // An empty pattern is a prefix of any hardware ID, so all three entries are flagged.
    ASSERT_TRUE(devices.EnumerateClassDevices("Ports", "PortName", "", results, false, 1));
    EXPECT_EQ(Listed(results), (std::vector<Expected>{{"COM1", 1}, {"COM3", 1}, {"COM5", 1}}));
    // The pattern is compared as a prefix: the adapter's ID goes on after VID_0403 and still
    // matches. The flag moves from COM5 to COM3.
    ASSERT_TRUE(
        devices.EnumerateClassDevices("Ports", "PortName", "USB\\VID_0403", results, false, 1));
    EXPECT_EQ(Listed(results), (std::vector<Expected>{{"COM1", 0}, {"COM3", 1}, {"COM5", 0}}));
}

TEST_F(InstallDriverTest, ResultsAreReplacedAndKeptWhenNoClassHasTheName) {
    CInstallDriver devices(tree_.Roots());
    // COM99 is in no device tree, so finding it afterwards proves that the call left the vector
    // alone.
    std::vector<ClassDeviceEntry> results{{"COM99", 0}};
    ASSERT_TRUE(
        devices.EnumerateClassDevices("Modem", "PortName", "QUILLOMARK\\", results, false, 1));
    EXPECT_EQ(Listed(results), (std::vector<Expected>{{"COM99", 0}}));

    // The only change is the fifth argument, now true: the unknown class name no longer matters.
    // Three entries, not four, show that the old COM99 was replaced and not added to.
    ASSERT_TRUE(
        devices.EnumerateClassDevices("Modem", "PortName", "QUILLOMARK\\", results, true, 1));
    EXPECT_EQ(results.size(), 3u);  // the Ports class itself, whatever the name

    // Here the class exists but no device has the value. The call still succeeds and empties the
    // vector, unlike the unknown class above, which keeps it.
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
    // The arguments for ttyUSB2 are those of the removed ttyUSB0 apart from the terminal name, and
    // that is enough to get COM3 back. The list is not sorted by COM number: COM4 of ttyUSB1 comes
    // before COM3 of ttyUSB2.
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
        // The threads share one enumerator, but each call has its own result vector. With 4
        // threads and 25 calls each, 100 lists are compared, and the atomic counter gathers the
        // mismatches for one check after the joins.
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

// ---- look-ups by hardware ID --------------------------------------------------------------

TEST_F(InstallDriverTest, FindsDevicesByExactHardwareId) {
    CInstallDriver devices(tree_.Roots());
    platform::devices::SerialDevice found;
    ASSERT_TRUE(devices.FindDevice("USB\\VID_0403&PID_6001", found));
    EXPECT_EQ(found.kernelName, "ttyUSB0");
    EXPECT_EQ(found.portName, "COM3");
    // The adapter answers to this longer ID as well as to the one without REV; a device is found
    // by any of its hardware IDs, not just the first.
    ASSERT_TRUE(devices.FindDevice("USB\\VID_0403&PID_6001&REV_0600", found));
    EXPECT_EQ(found.kernelName, "ttyUSB0");
    ASSERT_TRUE(devices.FindDevice("*PNP0501", found));
    EXPECT_EQ(found.kernelName, "ttyS0");
    ASSERT_TRUE(devices.FindDevice(platform::devices::kOwnPortHardwareId, found));
    EXPECT_EQ(found.portName, "COM5");
    EXPECT_TRUE(found.own);

    EXPECT_FALSE(devices.FindDevice("usb\\vid_0403&pid_6001", found));  // letter case counts
    EXPECT_FALSE(devices.FindDevice("USB\\VID_0403", found));           // no prefixes either
    EXPECT_TRUE(devices.DeviceExists("USB\\VID_0403&PID_6001"));
    EXPECT_FALSE(devices.DeviceExists("USB\\VID_FFFF&PID_FFFF"));
}

// Narrows the look-up by overriding the AcceptDevice hook, while the inherited constructors and
// the search itself stay those of the base class.
class RefusingFirst : public CInstallDriver {
public:
    using CInstallDriver::CInstallDriver;

protected:
    bool AcceptDevice(const platform::devices::SerialDevice& device) override {
        return device.kernelName != "ttyUSB0";
    }
};

TEST_F(InstallDriverTest, TheFirstAcceptedDeviceIsFound) {
    // Both adapters now carry the ID searched for. The refusal of ttyUSB0 must make the search go
    // on to ttyUSB1 and not end it with false.
    tree_.AddUsbSerial("ttyUSB1", "1-3", "0403", "6001", "B0000001", "FT232R USB UART");
    RefusingFirst devices(tree_.Roots());
    platform::devices::SerialDevice found;
    ASSERT_TRUE(devices.FindDevice("USB\\VID_0403&PID_6001", found));
    EXPECT_EQ(found.kernelName, "ttyUSB1");
}

TEST_F(InstallDriverTest, PropertiesAndFriendlyNames) {
    CInstallDriver devices(tree_.Roots());
    DeviceProperties usb;
    ASSERT_TRUE(devices.GetDeviceProperties("USB\\VID_0403&PID_6001", usb));
    EXPECT_EQ(usb.Capabilities, CM_DEVCAP_REMOVABLE | CM_DEVCAP_UNIQUEID);
    EXPECT_EQ(usb.CompatibleIds,
              (std::vector<std::string>{"USB\\Class_ff&SubClass_ff&Prot_ff",
                                        "USB\\Class_ff&SubClass_ff", "USB\\Class_ff"}));
    // These two are the IDs with and without REV_0600, which the exact look-ups in the test above
    // find.
    EXPECT_EQ(usb.HardwareIds.size(), 2u);
    EXPECT_EQ(usb.DeviceDesc, "FT232R USB UART");
    EXPECT_EQ(usb.Service, "ftdi_sio");
    DeviceProperties uart;
    ASSERT_TRUE(devices.GetDeviceProperties("*PNP0501", uart));
    EXPECT_EQ(uart.Capabilities, 0u);
    EXPECT_TRUE(uart.CompatibleIds.empty());
    EXPECT_EQ(uart.Service, "serial");
    EXPECT_FALSE(devices.GetDeviceProperties("PCI\\VEN_8086", uart));

    std::string name;
    // The port name is matched without regard to case, unlike hardware IDs, and the answer carries
    // the stored spelling: com3 gives a text ending in (COM3).
    ASSERT_TRUE(devices.GetPortFriendlyName("com3", name));
    EXPECT_EQ(name, "FT232R USB UART (COM3)");
    ASSERT_TRUE(devices.GetPortFriendlyName("COM1", name));
    EXPECT_EQ(name, "Communications Port (COM1)");
    ASSERT_TRUE(devices.GetPortFriendlyName("COM5", name));
    EXPECT_EQ(name, "Quillomark Virtual Serial Port (COM5)");
    EXPECT_FALSE(devices.GetPortFriendlyName("COM2", name));  // the UART that is not there
}

TEST_F(InstallDriverTest, RescanGivesNewDevicesTheirNumbers) {
    CInstallDriver devices(tree_.Roots());
    // Added before anything has been enumerated, so ttyUSB0 has no number yet and the newcomer can
    // come before it.
    tree_.AddUsbSerial("ttyACM0", "1-5", "2341", "0043", "", "Arduino Uno");
    EXPECT_EQ(devices.RescanDevices(), CR_SUCCESS);
    // Numbered by the rescan (COM3, the lowest free, before ttyUSB0 by name) and kept: the
    // adapters seen after it take the next numbers.
    tree_.RemoveTerminal("ttyACM0");
    tree_.AddUsbSerial("ttyUSB7", "1-6", "10c4", "ea60", "0001", "CP2102");
    std::vector<ClassDeviceEntry> results;
    // COM3 stays reserved for the removed ttyACM0, COM4 is ttyUSB0's and COM5 is the own port's,
    // so ttyUSB7 gets COM6. The flags are all 1 because the pattern is empty.
    ASSERT_TRUE(devices.EnumerateClassDevices("Ports", "PortName", "", results, false, 1));
    EXPECT_EQ(Listed(results),
              (std::vector<Expected>{{"COM1", 1}, {"COM4", 1}, {"COM6", 1}, {"COM5", 1}}));

    // Without the class folder the tree cannot be scanned, and the rescan reports this by its
    // return code, where the constructor throws.
    std::filesystem::remove_all(tree_.Sys() + "/class");
    EXPECT_EQ(devices.RescanDevices(), CR_NO_SUCH_DEVNODE);
}

TEST_F(InstallDriverTest, RestartRebindsTheKernelDriver) {
    CInstallDriver devices(tree_.Roots());
    EXPECT_EQ(devices.RestartDevice("USB\\VID_0403&PID_6001"), 0u);
    // A restart writes the device's name to the driver's unbind file and then to its bind file;
    // DriverControl gives back what was written there.
    EXPECT_EQ(tree_.DriverControl("bus/usb-serial/drivers/ftdi_sio", "unbind"), "ttyUSB0");
    EXPECT_EQ(tree_.DriverControl("bus/usb-serial/drivers/ftdi_sio", "bind"), "ttyUSB0");
    // The serial driver's file is still empty, so restarting one device leaves the drivers of
    // others alone.
    EXPECT_EQ(tree_.DriverControl("bus/pnp/drivers/serial", "bind"), "");

    // The result 0 also stands for an ID that no device has, so it does not prove that something
    // was restarted.
    EXPECT_EQ(devices.RestartDevice("USB\\VID_FFFF&PID_FFFF"), 0u);  // nothing found
    try {
        devices.RestartDevice(platform::devices::kOwnPortHardwareId);
        ADD_FAILURE() << "our own port has no driver to restart";
    } catch (COkvException* e) {
        auto owned = okvlib::OwnException(e);
        EXPECT_EQ(owned->Error, platform::ERROR_NOT_SUPPORTED);
        EXPECT_EQ(owned->Line, 1842u);
    }

    EXPECT_FALSE(devices.RestartClassDevices("Modem"));
    // The class also contains COM5, whose restart on its own throws, yet restarting the whole
    // class succeeds.
    ASSERT_TRUE(devices.RestartClassDevices("Ports"));
    // A UART is rebound by its name on the pnp bus, 00:00, and not by its terminal name as the USB
    // adapter is.
    EXPECT_EQ(tree_.DriverControl("bus/pnp/drivers/serial", "unbind"), "00:00");
    EXPECT_EQ(tree_.DriverControl("bus/pnp/drivers/serial", "bind"), "00:00");
}

// Uses no fixture, since it needs a sysfs folder that does not exist. The failure must come from
// the constructor, before there is an object to call.
TEST(InstallDriverConstruction, FailsWhenTheDeviceTreeCannotBeRead) {
    platform::devices::DeviceRoots roots;
    roots.sysfs = "/nonexistent-tandemix-sysfs";
    try {
        CInstallDriver devices(roots);
        FAIL() << "constructed without a device tree";
    } catch (COkvException* e) {
        auto owned = okvlib::OwnException(e);
        // Module, line and error are compared with fixed values, so a change to what the
        // constructor reports has to be repeated here.
        EXPECT_EQ(owned->Module, "InstallDriver");
        EXPECT_EQ(owned->Line, 91u);
        EXPECT_EQ(owned->Error, platform::ERROR_PATH_NOT_FOUND);
    }
}

}  // namespace
