// The serial ports of a fake device tree, and the COM numbers the registry store keeps for them.
#include <gtest/gtest.h>

#include <vector>

#include "platform/devices/ComNumberTable.h"
#include "platform/devices/SerialDevices.h"
#include "platform/devices/testing/FakeDeviceTree.h"
#include "platform/errors.h"
#include "platform/registry/Registry.h"

namespace platform::devices {
namespace {

using testing::FakeDeviceTree;

// The pointer leads into the vector passed in and is valid only as long as that vector; null means
// no match. Own ports are found by their COM name, which is their kernelName.
const SerialDevice* Find(const std::vector<SerialDevice>& devices, const std::string& name) {
    for (const SerialDevice& device : devices) {
        if (device.kernelName == name) {
            return &device;
        }
    }
    return nullptr;
}

// One device of each kind goes in, and every field a caller would show or match on is checked
// against the attributes the tree wrote.
TEST(SerialDevicesTest, DescribesUartsUsbAdaptersAndOwnPorts) {
    FakeDeviceTree tree;
    tree.AddUart("ttyS0", 0, 4);
    tree.AddUsbSerial("ttyUSB0", "1-2", "0403", "6001", "A50285BI", "FT232R USB UART");
    tree.AddOwnPort("COM7", 3);
    ComNumberTable numbers;
    const std::vector<SerialDevice> devices = ListSerialDevices(tree.Roots(), numbers);
    ASSERT_EQ(devices.size(), 3u);

    const SerialDevice* uart = Find(devices, "ttyS0");
    ASSERT_NE(uart, nullptr);
    EXPECT_EQ(uart->portName, "COM1");
    EXPECT_EQ(uart->devicePath, tree.Dev() + "/ttyS0");
    EXPECT_EQ(uart->hardwareIds, std::vector<std::string>{"*PNP0501"});
    EXPECT_EQ(uart->service, "serial");
    EXPECT_EQ(uart->description, "Communications Port");
    // The instance is named after the controller, not the two serial-base devices below it, just
    // as the service and hardware id come from the controller.
    EXPECT_EQ(uart->instanceId, "TTY\\devices/pnp0/00:00");
    EXPECT_FALSE(uart->removable);

    const SerialDevice* usb = Find(devices, "ttyUSB0");
    ASSERT_NE(usb, nullptr);
    // The most specific id comes first: REV_0600 is the bcdDevice text, and the second id drops
    // it.
    EXPECT_EQ(usb->hardwareIds, (std::vector<std::string>{"USB\\VID_0403&PID_6001&REV_0600",
                                                          "USB\\VID_0403&PID_6001"}));
    // The tail is the serial number plus 1.0, the part of the interface folder 1-2:1.0 after the
    // colon.
    EXPECT_EQ(usb->instanceId, "USB\\VID_0403&PID_6001\\A50285BI&1.0");
    EXPECT_EQ(usb->service, "ftdi_sio");
    EXPECT_EQ(usb->description, "FT232R USB UART");
    EXPECT_TRUE(usb->removable);
    EXPECT_TRUE(usb->uniqueId);
    EXPECT_FALSE(usb->own);

    const SerialDevice* own = Find(devices, "COM7");
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(own->own);
    EXPECT_EQ(own->portName, "COM7");
    // The path is the link's target, the terminal itself, and not the COM link.
    EXPECT_EQ(own->devicePath, tree.Dev() + "/pts/3");
    EXPECT_EQ(own->hardwareIds, std::vector<std::string>{kOwnPortHardwareId});
}

TEST(SerialDevicesTest, AdapterWithoutSerialIsKnownByItsUsbPort) {
    FakeDeviceTree tree;
    tree.AddUsbSerial("ttyUSB0", "1-4", "1a86", "7523", "", "");
    ComNumberTable numbers;
    const std::vector<SerialDevice> devices = ListSerialDevices(tree.Roots(), numbers);
    ASSERT_EQ(devices.size(), 1u);
    // With no serial number the USB port 1-4 takes its place, so the id depends on where the
    // adapter is plugged in and uniqueId is false. The letters of the vendor id are raised to
    // upper case.
    EXPECT_EQ(devices[0].instanceId, "USB\\VID_1A86&PID_7523\\1-4&1.0");
    EXPECT_EQ(devices[0].description, "USB Serial Device");
    EXPECT_FALSE(devices[0].uniqueId);
}

TEST(SerialDevicesTest, NumbersAvoidUartsAndLinksAndStayWithTheDevice) {
    FakeDeviceTree tree;
    tree.AddUart("ttyS0", 0, 4);
    tree.AddUart("ttyS1", 1, 0);  // no UART there, but COM2 stays its number
    tree.AddLink("COM3", "/dev/null");
    tree.AddUsbSerial("ttyUSB0", "1-2", "0403", "6001", "AAA", "one");
    ComNumberTable numbers;
    // COM1 belongs to ttyS0, COM2 stays reserved for ttyS1 and COM3 is taken by a link, which
    // leaves 4. The pointer from Find is good here because the temporary vector lives until the
    // end of the full expression.
    EXPECT_EQ(Find(ListSerialDevices(tree.Roots(), numbers), "ttyUSB0")->portName, "COM4");

    // A second adapter gets the next number; the first keeps its own when it comes back under
    // another kernel name.
    tree.AddUsbSerial("ttyUSB1", "1-3", "0403", "6001", "BBB", "two");
    EXPECT_EQ(Find(ListSerialDevices(tree.Roots(), numbers), "ttyUSB1")->portName, "COM5");
    // Both adapters return with their kernel names swapped. The number must follow the serial: BBB
    // keeps COM5 as ttyUSB0 and AAA keeps COM4 as ttyUSB1.
    tree.RemoveTerminal("ttyUSB0");
    tree.RemoveTerminal("ttyUSB1");
    tree.AddUsbSerial("ttyUSB0", "1-3", "0403", "6001", "BBB", "two");
    tree.AddUsbSerial("ttyUSB1", "1-2", "0403", "6001", "AAA", "one");
    const std::vector<SerialDevice> again = ListSerialDevices(tree.Roots(), numbers);
    EXPECT_EQ(Find(again, "ttyUSB0")->portName, "COM5");
    EXPECT_EQ(Find(again, "ttyUSB1")->portName, "COM4");
}

// The entry is planted under the exact id the listing will build for this adapter, so the lookup
// has to meet the damaged text.
TEST(SerialDevicesTest, DamagedTableEntryIsKeptAndNotWrittenOver) {
    FakeDeviceTree tree;
    tree.AddUsbSerial("ttyUSB0", "1-2", "0403", "6001", "AAA", "one");
    using namespace platform::registry;
    HKEY key = nullptr;
    ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, kComNumberTableKey, 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    const std::vector<std::uint8_t> junk = EncodeString("not a number");
    const std::string id = "USB\\VID_0403&PID_6001\\AAA&1.0";
    ASSERT_EQ(SetValue(key, id, REG_SZ, junk.data(), static_cast<std::uint32_t>(junk.size())),
              ERROR_SUCCESS);
    ComNumberTable numbers;
    // The device still gets a usable name, the lowest free number, although its entry cannot be
    // read as one.
    EXPECT_EQ(Find(ListSerialDevices(tree.Roots(), numbers), "ttyUSB0")->portName, "COM1");
    std::uint32_t type = REG_NONE;
    std::vector<std::uint8_t> data;
    // Type and bytes are compared with what was planted, which shows that the listing did not
    // store its new number over the entry.
    ASSERT_EQ(ReadValue(key, id, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data, junk);
    CloseKey(key);
}

// Zero is the answer for anything that is not a plain name, so COM0 cannot be told from a bad one.
// The range ends at 65535, and a leading zero, lower case or a suffix is refused, so one number
// has just one spelling.
TEST(SerialDevicesTest, ComNumberOfAcceptsOnlyPlainComNames) {
    EXPECT_EQ(ComNumberOf("COM1"), 1u);
    EXPECT_EQ(ComNumberOf("COM65535"), 65535u);
    EXPECT_EQ(ComNumberOf("COM65536"), 0u);
    EXPECT_EQ(ComNumberOf("COM0"), 0u);
    EXPECT_EQ(ComNumberOf("COM05"), 0u);
    EXPECT_EQ(ComNumberOf("com5"), 0u);
    EXPECT_EQ(ComNumberOf("COM5_ZELK_OVL"), 0u);
    EXPECT_EQ(ComNumberOf("COM"), 0u);
}

}  // namespace
}  // namespace platform::devices
