// The byte image of the stored pair list: consecutive 24-byte pair records, each pair once with
// its lower number first, each loopback with PortNo2 0, in ascending order of PortNo1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "src/service/protocol/ApiRecords.h"

// The engine's configuration: every stored port number with its record, which has that number in
// PortNo1. A pair has an entry under each of its numbers (the second with the numbers
// exchanged), a loopback one entry with PortNo2 0.
using ZelkConnectionMap = std::map<std::uint32_t, tandemix::protocol::QmZelkPair>;

// A stored record that was not loaded, and why.
struct PortsListDroppedRecord {
    std::uint32_t index = 0;  // position in the stored value
    tandemix::protocol::QmZelkPair record;
    std::string reason;
};

// What a stored value holds.
struct PortsListContent {
    ZelkConnectionMap connections;
    std::uint32_t wholeRecords = 0;  // complete 24-byte records in the value
    std::uint32_t loadedRecords = 0;
    std::uint32_t strayBytes = 0;  // bytes after the last whole record
    std::vector<PortsListDroppedRecord> dropped;

    // Something stored did not make it into the map.
    bool Damaged() const { return strayBytes != 0 || !dropped.empty(); }
};

// Reads a stored value. Every whole record is looked at in stored order; a record with port
// number 0 or with the same number at both ends is dropped, and a record that shares a number
// with an earlier one replaces that earlier record entirely (the earlier one is dropped), so the
// map is always consistent: every number belongs to exactly one pair or loopback.
PortsListContent ParsePortsList(const std::uint8_t* data, std::size_t size);

// The value to store for a configuration: walking the map in ascending order, an entry is taken
// only when neither of its numbers is already taken, so each pair is written once, from the
// entry of its lower number.
std::vector<std::uint8_t> BuildPortsList(const ZelkConnectionMap& connections);
