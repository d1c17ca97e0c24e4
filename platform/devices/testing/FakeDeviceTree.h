// A fake device tree for tests: a sysfs with serial terminals as the kernel lays them out, a /dev
// folder, and the port-link folder, all below a private TANDEMIX_ROOT (which also holds the
// registry store).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/devices/SerialDevices.h"
#include "platform/folders.h"

namespace platform::devices::testing {

// The tree lives as long as the object, and TANDEMIX_ROOT points at it for that time. The variable
// belongs to the whole process, so trees should not overlap unless they are strictly nested: each
// destructor puts back the value its constructor found.
class FakeDeviceTree {
public:
    FakeDeviceTree() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/tandemix-devices-XXXXXX";
        const char* made = mkdtemp(pattern);
        root_ = made != nullptr ? made : "/tmp/tandemix-devices-unmade";
        // mkdtemp creates the folder for its owner alone; this lets other users read and enter it
        // too.
        chmod(root_.c_str(), 0755);
        // The text is copied because setenv may invalidate the pointer from getenv. hadSaved_
        // tells a variable that was unset from one that was set but empty.
        if (const char* old = getenv("TANDEMIX_ROOT")) {
            saved_ = old;
            hadSaved_ = true;
        }
        setenv("TANDEMIX_ROOT", root_.c_str(), 1);
        Folder(Sys() + "/class/tty");
        Folder(Dev() + "/pts");
        // FolderPath must come after setenv so that the link folder falls below the new root. The
        // enum needs its full name because the member function Folder hides it here.
        Folder(FolderPath(platform::Folder::PortLinks));
    }
    ~FakeDeviceTree() {
        if (hadSaved_) {
            setenv("TANDEMIX_ROOT", saved_.c_str(), 1);
        } else {
            unsetenv("TANDEMIX_ROOT");
        }
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    FakeDeviceTree(const FakeDeviceTree&) = delete;
    FakeDeviceTree& operator=(const FakeDeviceTree&) = delete;

    std::string Root() const { return root_; }
    std::string Sys() const { return root_ + "/sys"; }
    std::string Dev() const { return root_ + "/devnodes"; }
    std::string Links() const { return FolderPath(platform::Folder::PortLinks); }
    DeviceRoots Roots() const { return DeviceRoots{Sys(), Dev(), Links()}; }

    // A terminal with no device behind it (tty0, console, ptmx).
    void AddVirtualTerminal(const std::string& name) {
        const std::string at = Sys() + "/devices/virtual/tty/" + name;
        Folder(at);
        ClassEntry(name, "../../devices/virtual/tty/" + name);
    }

    // An 8250 UART on a PnP controller, through serial-core's controller and port devices.
    void AddUart(const std::string& name, int index, int type) {
        // The index becomes the last digit of the names, so it should be a single digit: 0 gives
        // devices/pnp0/00:00/00:00:0/00:00:0.0.
        const std::string n = std::to_string(index);
        const std::string controller = "devices/pnp0/00:0" + n;
        const std::string port = controller + "/00:0" + n + ":0/00:0" + n + ":0.0";
        Folder(Sys() + "/" + port);
        Write(Sys() + "/" + controller + "/id", "PNP0501");
        // Each of the three levels has a driver link, but only the controller has an id file and
        // the driver that the tests expect as the port's service.
        Driver(controller, "bus/pnp/drivers/serial");
        Driver(controller + "/00:0" + n + ":0", "bus/serial-base/drivers/ctrl");
        Driver(port, "bus/serial-base/drivers/port");
        const std::string tty = port + "/tty/" + name;
        Folder(Sys() + "/" + tty);
        // The link lies in port/tty/ttyS0, so three steps up reach the parent of the port folder,
        // and the last part leads back down to the port.
        Link(Sys() + "/" + tty + "/device", "../../../00:0" + n + ":0.0");
        Write(Sys() + "/" + tty + "/type", std::to_string(type));
        ClassEntry(name, "../../" + tty);
        // The node comes last: a watcher woken by it finds the sysfs side complete, and one woken
        // earlier by the class entry finds no node yet. It is a plain file, enough for code that
        // only looks at it with stat.
        Write(Dev() + "/" + name, "");
    }

    // A USB serial adapter (usb-serial: the terminal hangs from a port device named like it).
    void AddUsbSerial(const std::string& name, const std::string& usbPort, const std::string& vid,
                      const std::string& pid, const std::string& serial,
                      const std::string& product) {
        const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1/" + usbPort;
        Folder(Sys() + "/" + usb);
        Write(Sys() + "/" + usb + "/idVendor", vid);
        Write(Sys() + "/" + usb + "/idProduct", pid);
        Write(Sys() + "/" + usb + "/bcdDevice", "0600");
        // An adapter without a serial number has no such file at all, rather than an empty one.
        if (!serial.empty()) {
            Write(Sys() + "/" + usb + "/serial", serial);
        }
        Write(Sys() + "/" + usb + "/product", product);
        const std::string interface = usb + "/" + usbPort + ":1.0";
        Folder(Sys() + "/" + interface);
        Write(Sys() + "/" + interface + "/bInterfaceClass", "ff");
        Write(Sys() + "/" + interface + "/bInterfaceSubClass", "ff");
        Write(Sys() + "/" + interface + "/bInterfaceProtocol", "ff");
        const std::string port = interface + "/" + name;
        Folder(Sys() + "/" + port);
        Driver(port, "bus/usb-serial/drivers/ftdi_sio");
        Write(Sys() + "/" + port + "/port_number", "0");
        const std::string tty = port + "/tty/" + name;
        Folder(Sys() + "/" + tty);
        Link(Sys() + "/" + tty + "/device", "../../../" + name);
        ClassEntry(name, "../../" + tty);
        Write(Dev() + "/" + name, "");
    }

    // A port of our own driver layer: its COM link to a live pseudo-terminal.
    void AddOwnPort(const std::string& comName, int terminal) {
        // With terminal 3 and COM7 this makes devnodes/pts/3 first and then the link to it, so the
        // link does not dangle in between.
        const std::string pts = Dev() + "/pts/" + std::to_string(terminal);
        Write(pts, "");
        Link(Links() + "/" + comName, pts);
    }
    // Any other COM link.
    void AddLink(const std::string& name, const std::string& target) {
        Link(Links() + "/" + name, target);
    }

    // What was last written to a driver's control file ("bind", "unbind").
    std::string DriverControl(const std::string& driver, const std::string& file) const {
        // The driver is given as its path below the sysfs root, such as bus/pnp/drivers/serial. A
        // missing or unwritten file gives an empty string.
        std::ifstream in(Sys() + "/" + driver + "/" + file);
        std::string text;
        std::getline(in, text);
        return text;
    }

    // Only the class entry goes; the device folders and the node stay. A test that needs the node
    // gone removes it itself, and the same name can be added again afterwards.
    void RemoveTerminal(const std::string& name) {
        std::error_code ignored;
        std::filesystem::remove(Sys() + "/class/tty/" + name, ignored);
    }

private:
    static void Folder(const std::string& path) {
        std::error_code ignored;
        std::filesystem::create_directories(path, ignored);
    }
    static void Write(const std::string& path, const std::string& text) {
        // An existing file is replaced, and the text ends in a newline as sysfs attributes usually
        // do. The parent folder must exist already, since a failed open goes unreported.
        std::ofstream(path) << text << "\n";
    }
    static void Link(const std::string& path, const std::string& target) {
        std::error_code ignored;
        // create_symlink fails on a name that exists, so the old entry goes first. This lets
        // AddLink take over a COM name; remove deletes the link itself, not its target.
        std::filesystem::remove(path, ignored);
        std::filesystem::create_symlink(target, path, ignored);
    }
    void Driver(const std::string& device, const std::string& driver) {
        Folder(Sys() + "/" + driver);
        // Opening empties the file, so adding another device with the same driver clears what
        // DriverControl would have returned.
        std::ofstream(Sys() + "/" + driver + "/bind");  // what sysfs offers to write to
        std::ofstream(Sys() + "/" + driver + "/unbind");
        Link(Sys() + "/" + device + "/driver", Sys() + "/" + driver);
    }
    void ClassEntry(const std::string& name, const std::string& target) {
        Link(Sys() + "/class/tty/" + name, target);
    }

    std::string root_;
    std::string saved_;
    bool hadSaved_ = false;
};

}  // namespace platform::devices::testing
