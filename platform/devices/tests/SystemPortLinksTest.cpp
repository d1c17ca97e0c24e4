// The COM links the device layer gives the machine's serial ports, over a fake device tree, and
// what the link guard removes of them after a crash.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "platform/devices/SystemPortLinks.h"
#include "platform/devices/testing/FakeDeviceTree.h"
#include "platform/driver/LinkGuard.h"
#include "platform/driver/PortLinks.h"
#include "platform/driver/PtyInstance.h"
#include "platform/errors.h"
#include "platform/registry/Registry.h"
#include "platform/tests/PoolTestSupport.h"

namespace platform::devices {
namespace {

using namespace std::chrono_literals;
using tandemix::testing::Eventually;
using testing::FakeDeviceTree;
namespace reg = platform::registry;

// The link's target, or "" when there is no link of that name.
std::string LinkOf(const FakeDeviceTree& tree, const std::string& name) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(tree.Links() + "/" + name, error);
    return error ? std::string() : target.string();
}

// The device map's values: name -> text.
std::map<std::string, std::string> DeviceMap() {
    std::map<std::string, std::string> values;
    reg::HKEY key = nullptr;
    if (reg::OpenKey(reg::HKEY_LOCAL_MACHINE, driver::kSerialCommKey, reg::KEY_READ, &key) != 0) {
        return values;
    }
    std::string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    for (std::uint32_t i = 0; reg::EnumerateValueEntry(key, i, &name, &type, &data) == 0; ++i) {
        values[name] = reg::DecodeString(data.data(), data.size());
    }
    reg::CloseKey(key);
    return values;
}

void SetDeviceMapValue(const std::string& name, const std::string& text) {
    reg::HKEY key = nullptr;
    ASSERT_EQ(reg::CreateKey(reg::HKEY_LOCAL_MACHINE, driver::kSerialCommKey,
                             reg::REG_OPTION_VOLATILE, reg::KEY_ALL_ACCESS, &key),
              0u);
    const auto data = reg::EncodeString(text);
    reg::SetValue(key, name, reg::REG_SZ, data.data(), static_cast<std::uint32_t>(data.size()));
    reg::CloseKey(key);
}

// At start each serial port of the machine gets its COM link and its device-map value; our own
// ports, a UART that is not there, and names that something else holds are left as they are; the
// stop removes exactly what was made.
TEST(SystemPortLinksTest, AtStartEachSerialPortGetsItsLinkAndValueAndTheStopRemovesThem) {
    FakeDeviceTree tree;
    tree.AddUart("ttyS0", 0, 4);
    tree.AddUart("ttyS1", 1, 0);  // serial-core lists it, but no UART is there
    tree.AddUart("ttyS3", 3, 4);  // COM4: its name is somebody else's link
    tree.AddLink("COM4", "/dev/null");
    tree.AddUsbSerial("ttyUSB0", "1-2", "0403", "6001", "A1", "FT232R USB UART");
    tree.AddOwnPort("COM7", 3);
    const std::string s0 = tree.Dev() + "/ttyS0";
    const std::string usb = tree.Dev() + "/ttyUSB0";
    struct stat before {};
    ASSERT_EQ(stat(s0.c_str(), &before), 0);
    {
        SystemPortLinks links(tree.Roots());
        ASSERT_EQ(links.Start(), ERROR_SUCCESS);
        EXPECT_EQ(LinkOf(tree, "COM1"), s0);
        EXPECT_EQ(LinkOf(tree, "COM3"), usb);  // the first number nobody has or keeps
        EXPECT_EQ(LinkOf(tree, "COM4"), "/dev/null");
        EXPECT_EQ(LinkOf(tree, "COM7"), tree.Dev() + "/pts/3");
        EXPECT_EQ(links.Published(),
                  (std::map<std::string, std::string>{{"COM1", s0}, {"COM3", usb}}));
        EXPECT_EQ(DeviceMap(), (std::map<std::string, std::string>{{s0, "COM1"}, {usb, "COM3"}}));
        // A second pass finds everything in place.
        links.Refresh();
        EXPECT_EQ(links.Published().size(), 2u);
    }
    EXPECT_EQ(LinkOf(tree, "COM1"), "");
    EXPECT_EQ(LinkOf(tree, "COM3"), "");
    EXPECT_EQ(LinkOf(tree, "COM4"), "/dev/null");
    EXPECT_EQ(LinkOf(tree, "COM7"), tree.Dev() + "/pts/3");
    EXPECT_TRUE(DeviceMap().empty());
    // The node itself was not touched.
    struct stat after {};
    ASSERT_EQ(stat(s0.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
}

// A USB adapter plugged in while the service runs gets its link, keeps its number when it comes
// back, and loses the link when it goes.
TEST(SystemPortLinksTest, AnAdapterThatComesAndGoesIsFollowed) {
    FakeDeviceTree tree;
    tree.AddUart("ttyS0", 0, 4);
    SystemPortLinks links(tree.Roots());
    ASSERT_EQ(links.Start(), ERROR_SUCCESS);
    const std::string node = tree.Dev() + "/ttyUSB0";
    for (int round = 0; round < 2; ++round) {
        tree.AddUsbSerial("ttyUSB0", "1-2", "0403", "6001", "A1", "FT232R USB UART");
        ASSERT_TRUE(Eventually([&] { return LinkOf(tree, "COM2") == node; })) << round;
        EXPECT_TRUE(Eventually([&] { return DeviceMap().count(node) == 1; })) << round;
        EXPECT_EQ(DeviceMap()[node], "COM2");
        tree.RemoveTerminal("ttyUSB0");
        std::filesystem::remove(node);
        ASSERT_TRUE(Eventually([&] { return LinkOf(tree, "COM2").empty(); })) << round;
        EXPECT_TRUE(Eventually([&] { return DeviceMap().count(node) == 0; })) << round;
        EXPECT_EQ(LinkOf(tree, "COM1"), tree.Dev() + "/ttyS0");
    }
}

// A name held by an overlapped port is neither made nor removed while it is held; once it is
// free again the next pass gives it back to its device. A link that somebody else put over it is
// not removed when the device goes.
TEST(SystemPortLinksTest, AHeldNameIsLeftToItsHolder) {
    FakeDeviceTree tree;
    tree.AddUart("ttyS0", 0, 4);
    std::atomic<bool> held{true};
    SystemPortLinks links(tree.Roots(),
                          [&](const std::string& name) { return held.load() && name == "COM1"; });
    links.Refresh();
    EXPECT_EQ(LinkOf(tree, "COM1"), "");
    EXPECT_TRUE(links.Published().empty());
    held = false;
    links.Refresh();
    EXPECT_EQ(LinkOf(tree, "COM1"), tree.Dev() + "/ttyS0");
    // Taken over (the name now leads to a virtual port), then the device goes.
    held = true;
    tree.AddLink("COM1", tree.Dev() + "/pts/9");
    links.Refresh();
    EXPECT_EQ(links.Published().size(), 1u);
    tree.RemoveTerminal("ttyS0");
    links.Refresh();
    EXPECT_EQ(LinkOf(tree, "COM1"), tree.Dev() + "/pts/9");
    EXPECT_TRUE(links.Published().empty());
    EXPECT_TRUE(DeviceMap().empty());
}

// After a crash the guard removes the service's links: those of its virtual ports, the aliases,
// and the links the device map records for the machine's ports while they still lead to their
// nodes. A link the map does not record, or one that leads elsewhere now, stays.
TEST(SystemPortLinksTest, TheGuardRemovesTheRecordedSystemLinksAndTheAliases) {
    FakeDeviceTree tree;
    tree.AddUart("ttyS0", 0, 4);
    tree.AddUart("ttyS1", 1, 4);
    const std::string s0 = tree.Dev() + "/ttyS0";
    const std::string s1 = tree.Dev() + "/ttyS1";
    // As a service killed with an overlapped COM1 leaves it: COM1 leads to the virtual port's
    // terminal, the alias to the UART.
    tree.AddLink("COM1", "/dev/pts/4444");
    tree.AddLink("COM1_ZELK_OVL", s0);
    tree.AddLink("COM2", s1);
    tree.AddLink("COM3", s1);  // the map records another node for COM3
    tree.AddLink("COM9", "/dev/null");
    SetDeviceMapValue(s0, "COM1");
    SetDeviceMapValue(s1, "COM2");
    SetDeviceMapValue(tree.Dev() + "/ttyS2", "COM3");
    SetDeviceMapValue("\\Device\\qmserial0", "COM9");  // the driver's own record

    driver::RemoveServiceLinks(tree.Links());
    for (const char* gone : {"COM1", "COM1_ZELK_OVL", "COM2"}) {
        EXPECT_EQ(LinkOf(tree, gone), "") << gone;
    }
    EXPECT_EQ(LinkOf(tree, "COM3"), s1);
    EXPECT_EQ(LinkOf(tree, "COM9"), "/dev/null");
    // A start after it publishes the ports again.
    SystemPortLinks links(tree.Roots());
    links.Refresh();
    EXPECT_EQ(LinkOf(tree, "COM1"), s0);
    EXPECT_EQ(LinkOf(tree, "COM2"), s1);
}

// The links of a service that had only virtual ports lead to pseudo-terminals, its own instance's
// or the system's: the guard removes them without opening the store, so a guard that outlives the
// service's root (a test's, removed at once) does not lay out a new store in it.
TEST(SystemPortLinksTest, TheGuardLeavesTheStoreUnopenedWhenOnlyVirtualPortsHadLinks) {
    FakeDeviceTree tree;
    tree.AddLink("COM1", driver::PtyInstance::Folder() + "/3");
    tree.AddLink("COM2", "/dev/pts/4444");
    const std::string store = FolderPath(platform::Folder::MachineState) + "/registry.db";

    driver::RemoveServiceLinks(tree.Links());
    EXPECT_EQ(LinkOf(tree, "COM1"), "");
    EXPECT_EQ(LinkOf(tree, "COM2"), "");
    EXPECT_FALSE(std::filesystem::exists(store)) << store;
}

}  // namespace
}  // namespace platform::devices
