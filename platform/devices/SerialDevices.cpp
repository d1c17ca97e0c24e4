/*
 * Lists serial ports by walking sysfs and the port-link folder, and restarts a port's kernel
 * driver through sysfs control files. The listing runs in two passes: the first describes the
 * terminals and collects the COM numbers that are spoken for, the second hands out numbers,
 * because a free one can be chosen only when the whole set is known. For each terminal the code
 * climbs from its device link to the device that carries it, then looks further up for a USB
 * device, which decides how its IDs are formed. RebindDriver later works from the carrier folder
 * recorded in that description.
 */
#include "platform/devices/SerialDevices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/devices/ComNumberTable.h"
#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace platform::devices {

namespace {

namespace fs = std::filesystem;

constexpr const char* kOwnDescription = "Quillomark Virtual Serial Port";

// The first line of a sysfs attribute; empty when it cannot be read.
std::string ReadAttribute(const fs::path& path) {
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line)) {
        return {};
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

// Looks at the entry itself and not at what it leads to, so a dangling link exists; a failed
// lookup counts as absent.
bool Exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// The driver's name is the last part of the "driver" link's target; without such a link the result
// is empty.
std::string BoundDriver(const fs::path& device) {
    std::error_code error;
    const fs::path driver = fs::read_symlink(device / "driver", error);
    return error ? std::string() : driver.filename().string();
}

// The device that carries a terminal: serial-core's own port and controller devices ("port",
// "ctrl") stand for the controller above them.
fs::path CarrierOf(const fs::path& device) {
    fs::path at = device;
    // Two steps at most, one for each of the two layers: from a device bound to "port", past its
    // parent bound to "ctrl", to the controller. With neither driver bound, the device itself is
    // the carrier.
    for (int depth = 0; depth < 2; ++depth) {
        const std::string driver = BoundDriver(at);
        if (driver != "port" && driver != "ctrl") {
            break;
        }
        at = at.parent_path();
    }
    return at;
}

// n of "ttyS<n>", or -1.
long UartIndex(const std::string& name) {
    // One to five digits may follow the prefix, so the value stays below 100000 and cannot
    // overflow. "ttyS12" gives 12, "ttySAC0" gives -1.
    if (name.size() <= 4 || name.compare(0, 4, "ttyS") != 0 || name.size() > 9) {
        return -1;
    }
    long value = 0;
    for (std::size_t i = 4; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return -1;
        }
        value = value * 10 + (name[i] - '0');
    }
    return value;
}

// Compares whole path components, so /sys/ab is not below /sys/a. A path counts as below itself,
// which is why the loops that climb also test for equality with their end point.
bool IsBelow(const fs::path& path, const fs::path& root) {
    const auto [rootEnd, pathAt] =
        std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return rootEnd == root.end();
}

// The USB device a terminal hangs from: the nearest folder above it with vendor and product.
fs::path UsbDeviceOf(const fs::path& device, const fs::path& sysfs) {
    // The paths are compared as text, so both have to be canonical already; a sysfs root reached
    // through a link would end the climb at once.
    for (fs::path at = device; IsBelow(at, sysfs) && at != sysfs; at = at.parent_path()) {
        if (Exists(at / "idVendor") && Exists(at / "idProduct")) {
            return at;
        }
        if (at == at.parent_path()) {
            break;
        }
    }
    return {};
}

void DescribeUsb(SerialDevice& found, const fs::path& device, const fs::path& usb) {
    const std::string vid = ToUpperAscii(ReadAttribute(usb / "idVendor"));
    const std::string pid = ToUpperAscii(ReadAttribute(usb / "idProduct"));
    const std::string rev = ToUpperAscii(ReadAttribute(usb / "bcdDevice"));
    const std::string serial = ReadAttribute(usb / "serial");
    const std::string product = ReadAttribute(usb / "product");
    const std::string base = "USB\\VID_" + vid + "&PID_" + pid;
    // The ID with the revision goes in before the plain one, since the list runs from the most
    // specific to the least.
    if (!rev.empty()) {
        found.hardwareIds.push_back(base + "&REV_" + rev);
    }
    found.hardwareIds.push_back(base);
    // The interface ("1-2:1.0" -> "1.0") between the USB device and the terminal.
    std::string interface;
    fs::path interfaceFolder;
    // Climbs from the terminal towards the USB device and takes the nearest folder whose name is
    // the USB folder's name, a colon and a rest: below "1-2", the step "1-2:1.0" yields "1.0",
    // while "ttyUSB0" is passed over.
    for (fs::path at = device; at != usb && IsBelow(at, usb); at = at.parent_path()) {
        const std::string step = at.filename().string();
        const std::size_t colon = step.find(':');
        if (colon != std::string::npos && step.compare(0, colon, usb.filename().string()) == 0) {
            interface = step.substr(colon + 1);
            interfaceFolder = at;
            break;
        }
    }
    if (!interfaceFolder.empty()) {
        const std::string cls = ReadAttribute(interfaceFolder / "bInterfaceClass");
        const std::string sub = ReadAttribute(interfaceFolder / "bInterfaceSubClass");
        const std::string protocol = ReadAttribute(interfaceFolder / "bInterfaceProtocol");
        // The three IDs are built together or not at all, so a missing attribute does not leave a
        // half-empty ID in the list.
        if (!cls.empty() && !sub.empty() && !protocol.empty()) {
            const std::string classId = "USB\\Class_" + cls;
            found.compatibleIds = {classId + "&SubClass_" + sub + "&Prot_" + protocol,
                                   classId + "&SubClass_" + sub, classId};
        }
    }
    // With a serial number the ID follows the adapter to another socket, as in
    // USB\VID_0403&PID_6001\A1B2&1.0. Without one the folder name, such as 1-2, stands in, and the
    // ID then belongs to the socket. COM numbers are kept under this text, so a change in its form
    // would make known devices look new.
    found.instanceId = base + "\\" + (serial.empty() ? usb.filename().string() : serial);
    if (!interface.empty()) {
        found.instanceId += "&" + interface;
    }
    const std::string port = ReadAttribute(device / "port_number");
    // Tells apart several terminals on one interface. Port 0 adds nothing; port 1 adds "&1" to the
    // end.
    if (!port.empty() && port != "0") {
        found.instanceId += "&" + port;
    }
    found.description = product.empty() ? "USB Serial Device" : product;
    found.removable = true;
    found.uniqueId = !serial.empty();
}

void DescribeOther(SerialDevice& found, const fs::path& device, const fs::path& sysfs) {
    const std::string pnp = ReadAttribute(device / "id");
    // An ID attribute of PNP0501 becomes "*PNP0501". Without one the driver name is used, so
    // serial8250 becomes "TTY\SERIAL8250".
    found.hardwareIds.push_back(
        pnp.empty() ? "TTY\\" + ToUpperAscii(found.service.empty() ? "unknown" : found.service)
                    : "*" + pnp);
    // Relative to the sysfs root, so the ID does not depend on where that root lies:
    // devices/platform/serial8250 below it becomes "TTY\devices/platform/serial8250".
    found.instanceId = "TTY\\" + device.lexically_relative(sysfs).string();
    found.description = UartIndex(found.kernelName) >= 0 ? "Communications Port" : "Serial Port";
}

// A serial terminal of /sys/class/tty, or nothing for a virtual terminal or a UART that is not
// there (serial-core ports of type 0).
bool ReadTerminal(const fs::path& entry, const fs::path& sysfs, const DeviceRoots& roots,
                  SerialDevice& found) {
    const fs::path link = entry / "device";
    if (!Exists(link)) {
        return false;
    }
    std::error_code error;
    // The link is resolved to the real folder because the climbs that follow go by parent folders,
    // which would otherwise lead back into the class folder.
    const fs::path device = fs::canonical(link, error);
    if (error) {
        return false;
    }
    // The test applies only to terminals that have this attribute. One that is there but
    // unreadable is treated like type 0.
    if (Exists(entry / "type")) {
        const std::string type = ReadAttribute(entry / "type");
        if (type.empty() || type == "0") {
            return false;
        }
    }
    found.kernelName = entry.filename().string();
    found.devicePath = roots.dev + "/" + found.kernelName;
    const fs::path carrier = CarrierOf(device);
    found.sysfsDevice = carrier.string();
    // Set before the describing step: DescribeOther reads the service and the kernel name.
    found.service = BoundDriver(carrier);
    const fs::path usb = UsbDeviceOf(carrier, sysfs);
    if (!usb.empty()) {
        DescribeUsb(found, carrier, usb);
    } else {
        DescribeOther(found, carrier, sysfs);
    }
    return true;
}

std::vector<std::string> SortedNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // An error ends the walk and keeps the names gathered so far; a folder that cannot be opened
    // gives an empty list.
    for (fs::directory_iterator at(folder, error), end; !error && at != end; at.increment(error)) {
        names.push_back(at->path().filename().string());
    }
    // Directory order is arbitrary, and new devices get their numbers in list order, so sorting
    // makes the outcome repeatable. The order is textual: ttyUSB10 comes before ttyUSB2.
    std::sort(names.begin(), names.end());
    return names;
}

// COM links of the port-link folder: our own ports (links to live pseudo-terminals) are listed,
// and every COM name there counts as taken.
void ReadPortLinks(const DeviceRoots& roots, std::vector<SerialDevice>& own,
                   std::set<std::uint32_t>& taken) {
    const fs::path folder =
        roots.portLinks.empty() ? FolderPath(Folder::PortLinks) : roots.portLinks;
    const std::string terminals = roots.dev + "/pts/";
    for (const std::string& name : SortedNames(folder)) {
        const std::uint32_t number = ComNumberOf(name);
        if (number == 0) {
            continue;
        }
        std::error_code error;
        const fs::path target = fs::read_symlink(folder / name, error);
        if (error) {
            continue;
        }
        // Reserved before the target is examined: a link whose terminal is gone, or that leads
        // elsewhere, yields no port but still blocks its number.
        taken.insert(number);
        struct stat info {};
        if (target.string().rfind(terminals, 0) != 0 || stat(target.c_str(), &info) != 0) {
            continue;
        }
        SerialDevice port;
        port.kernelName = name;
        port.devicePath = target.string();
        port.instanceId = std::string(kOwnPortHardwareId) + "\\" + name;
        port.hardwareIds.push_back(kOwnPortHardwareId);
        port.description = kOwnDescription;
        port.own = true;
        port.portName = name;
        own.push_back(std::move(port));
    }
}

}  // namespace

std::uint32_t ComNumberOf(const std::string& portName) {
    // Each number has one accepted spelling: "COM1" gives 1, while "COM01" and "COM0" give 0. Five
    // digits at most keep the sum within 32 bits before the limit of 65535 is applied.
    if (portName.size() < 4 || portName.size() > 8 || portName.compare(0, 3, "COM") != 0 ||
        portName[3] == '0') {
        return 0;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 3; i < portName.size(); ++i) {
        if (portName[i] < '0' || portName[i] > '9') {
            return 0;
        }
        value = value * 10 + static_cast<std::uint32_t>(portName[i] - '0');
    }
    return value <= 65535 ? value : 0;
}

std::vector<SerialDevice> ListSerialDevices(const DeviceRoots& roots, ComNumberTable& numbers) {
    std::error_code error;
    const fs::path sysfs = fs::canonical(roots.sysfs, error);
    if (error) {
        return {};
    }
    const fs::path classFolder = sysfs / "class" / "tty";
    std::vector<SerialDevice> devices;
    std::set<std::uint32_t> taken;
    for (const std::string& name : SortedNames(classFolder)) {
        const long uart = UartIndex(name);
        if (uart >= 0) {
            // Reserved even if ReadTerminal then turns the entry down: a ttyS3 without a UART
            // still keeps COM4 from being given to an adapter.
            taken.insert(static_cast<std::uint32_t>(uart + 1));
        }
        SerialDevice found;
        if (ReadTerminal(classFolder / name, sysfs, roots, found)) {
            devices.push_back(std::move(found));
        }
    }
    std::vector<SerialDevice> own;
    // Has to run before the numbering below, or a new adapter could be given the number of an
    // existing link.
    ReadPortLinks(roots, own, taken);
    for (SerialDevice& device : devices) {
        const long uart = UartIndex(device.kernelName);
        // With ttyS0 to ttyS3 listed, a link named COM5 and an empty table, a new adapter gets
        // COM6.
        const std::uint32_t number = uart >= 0 ? static_cast<std::uint32_t>(uart + 1)
                                               : numbers.NumberFor(device.instanceId, taken);
        // 0 means that the table had no number left. The device stays in the list with an empty
        // port name.
        if (number != 0 && number <= 65535) {
            device.portName = Format("COM%u", number);
            taken.insert(number);
        }
    }
    devices.insert(devices.end(), std::make_move_iterator(own.begin()),
                   std::make_move_iterator(own.end()));
    return devices;
}

}  // namespace platform::devices

namespace platform::devices {

namespace {

std::uint32_t WriteControl(const std::string& path, const std::string& text) {
    // There is no O_CREAT, so a control file that does not exist is an error and is not created;
    // O_NOFOLLOW refuses a link in the last place of the path.
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return ErrorFromErrno(errno);
    }
    const ssize_t written = write(fd, text.data(), text.size());
    // Saved at once because close may change errno.
    const int error = errno;
    close(fd);
    if (written < 0) {
        return ErrorFromErrno(error);
    }
    // The text has to go in with a single write, so a short one is reported as a failure and the
    // rest is not sent.
    return static_cast<std::size_t>(written) == text.size() ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

}  // namespace

std::uint32_t RebindDriver(const SerialDevice& device) {
    if (device.sysfsDevice.empty()) {
        return ERROR_NOT_SUPPORTED;
    }
    std::error_code error;
    // Resolved before the unbinding, which removes the device's "driver" link; the bind file could
    // not be found through it afterwards.
    const fs::path driver = fs::canonical(fs::path(device.sysfsDevice) / "driver", error);
    if (error) {
        return ERROR_NOT_SUPPORTED;
    }
    const std::string name = fs::path(device.sysfsDevice).filename().string();
    const std::uint32_t unbound = WriteControl((driver / "unbind").string(), name);
    // If the unbinding fails, no bind is tried. If the bind fails, its error is returned and the
    // device is left without a driver.
    if (unbound != ERROR_SUCCESS) {
        return unbound;
    }
    return WriteControl((driver / "bind").string(), name);
}

}  // namespace platform::devices
