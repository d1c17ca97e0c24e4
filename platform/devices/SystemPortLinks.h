// The COM names of the machine's own serial ports. The system gives each of its serial ports a COM
// name; here each serial port that the device layer lists (a UART, a USB adapter, a modem) gets a
// link COM<n> in the port-link folder to its device node, and its value in the serial-port device
// map (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM: "<node>" = "COM<n>"). The links are made at Start,
// follow the devices as they come and go, and are removed at Stop.
//
// Only its own links are made or removed: a name that something else holds (another link, or an
// overlapped virtual port that has taken the name over) is left as it is, and a link is removed
// only while it still leads to the node it was made for. Device nodes are only looked at (stat):
// never opened, changed or renamed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/devices/ComNumberTable.h"
#include "platform/devices/SerialDevices.h"
#include "platform/driver/PortLinks.h"

namespace platform::devices {

class SystemPortLinks {
public:
    // True while the COM name is held by someone else for a while (an overlapped virtual port
    // that takes the name over or gives it back): such a name is neither made nor removed.
    using NameHeld = std::function<bool(const std::string& comName)>;

    explicit SystemPortLinks(DeviceRoots roots, NameHeld held = {},
                             std::string comNumberTableKey = kComNumberTableKey);
    // Stops and removes what it made.
    ~SystemPortLinks();
    SystemPortLinks(const SystemPortLinks&) = delete;
    SystemPortLinks& operator=(const SystemPortLinks&) = delete;

    // Publishes the ports there are now, then follows the device folders on a thread of its own.
    // ERROR_SUCCESS, or the error that keeps it from following (the ports found are published
    // all the same).
    std::uint32_t Start();
    // Ends the following and removes every link and device-map value this object made.
    void Stop();
    // One pass: publishes the ports that came (and names that became free), withdraws the ones
    // that went.
    void Refresh();
    // COM name -> device node, of what is published now.
    std::map<std::string, std::string> Published() const;

private:
    bool Publish(const std::string& comName, const std::string& node);
    void Withdraw(const std::string& comName, const std::string& node);
    void Follow(int changes, int stop);

    const DeviceRoots roots_;
    const NameHeld held_;
    const driver::LinkFolder links_;
    ComNumberTable numbers_;
    mutable std::mutex lock_;  // one pass at a time; guards published_
    std::map<std::string, std::string> published_;
    int stopFd_ = -1;
    std::thread follower_;
};

}  // namespace platform::devices
