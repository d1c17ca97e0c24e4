// Which of a session's loops each port lives on. A pair's ends are known by their numbers: COM
// 2k-1 and 2k make slot k (COM5 and COM6, COM101 and COM102), the numbering users give a pair.
//
// While loops are to spare, a slot gets two loops of its own, one for each end, so that its two
// directions are passed on at once on two threads. Once half the loops or more are taken, a new
// slot gets one loop for both ends, the one that passes the fewest directions on, as socat passes
// both directions on its one thread: many pairs streaming at once then touch each terminal from
// one thread only. A slot keeps its loops while a port of it is plugged. Not thread-safe: the
// session calls it under its lock.
//
// Ports plugged together (the stored pairs of an enable) can be announced first (Expect): their
// slots count from the first Take on, so that a batch of more pairs than half the loops shares
// loops evenly from its first pair, instead of spreading the first pairs it happens to plug and
// leaving their loops busier than the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace platform::driver {

class LoopPlan {
public:
    struct Loops {
        std::size_t own = 0;    // reads the port's program
        std::size_t write = 0;  // takes the device's writes from other threads: the peer's loop
        bool operator==(const Loops&) const = default;
    };

    explicit LoopPlan(std::size_t loops);

    // The loops of a canonical COM name ("COM" and 1 to 65535) about to be plugged.
    Loops Take(const std::string& comName);
    // The port is gone; its slot's loops are free once both ends are.
    void Release(const std::string& comName);
    // The numbers of the ports about to be plugged together; an empty list ends the
    // announcement.
    void Expect(const std::vector<std::uint32_t>& portNumbers);

private:
    struct Slot {
        std::size_t odd = 0;   // the loop of the end with the odd number
        std::size_t even = 0;  // the loop of the end with the even number
        int ports = 0;
    };

    std::size_t FreeLoops() const;
    std::size_t LeastLoaded() const;
    // The slots plugged, with those announced and not plugged yet.
    std::size_t CountedSlots() const;

    // The directions each loop passes on (a slot on two loops gives each one, on one loop two).
    std::vector<int> load_;
    std::map<unsigned, Slot> slots_;
    std::set<unsigned> expected_;  // the slots of an announced batch
};

}  // namespace platform::driver
