// Moves a port's link the moment a program opens the terminal it leads to, ahead of the port's
// loop. The loop moves the link too, once it has heard of the open, but it may be busy with other
// ports or wait for a processor meanwhile, and a program that closes and opens again within that
// time (pyserial does both in a fraction of a millisecond) would land on the terminal of the
// session before. This thread does nothing else: it waits for the opens of the terminals the
// links lead to, and renames the link the loop made ready for the next terminal (LinkFolder::
// Stage) over the port's link, in one step. The loop stays the owner of every decision: it arms
// the relay with the one next terminal it would take itself, and disarms it before any other
// change of the link, learning whether the relay moved it already.
//
// One thread and one inotify instance serve every port of the driver layer.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/descriptor.h"

namespace platform::driver {

class LinkRelay {
public:
    LinkRelay();
    ~LinkRelay();
    LinkRelay(const LinkRelay&) = delete;
    LinkRelay& operator=(const LinkRelay&) = delete;

    // When a program opens watched, staged is renamed over link. Replaces the owner's arming.
    // Does nothing where the relay could not be set up (the loop then moves the link alone).
    void Arm(const void* owner, const std::string& watched, const std::string& staged,
             const std::string& link);
    // Ends the owner's arming: true when the relay has moved the link already.
    bool Disarm(const void* owner);

private:
    struct Armed {
        int watch = -1;
        std::string staged;
        std::string link;
        bool moved = false;
    };

    void Run();
    void OnOpened(int watch);
    // The lock is held.
    bool DisarmLocked(const void* owner);

    Descriptor events_;  // the inotify instance
    Descriptor stop_;    // an eventfd: the thread ends once it is readable
    std::mutex lock_;
    std::map<const void*, Armed> armed_;
    std::thread thread_;
};

}  // namespace platform::driver
