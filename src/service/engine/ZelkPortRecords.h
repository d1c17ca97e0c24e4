// The port list that the service sends its clients: the system's serial ports first, then one
// record per stored port number (both ends of every pair), each group in ascending number.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "src/service/PortsList.h"
#include "src/service/engine/ZelkPortEngine.h"

// Answers the state of the plugged port of a number; false when none is plugged.
using ZelkPortStatusReader = std::function<bool(std::uint32_t number, ZelkPlugPortStatus*)>;

std::vector<tandemix::protocol::QmZelkPortRecord> BuildZelkPortRecords(
    const ZelkPhysicalPortMap& physical, const ZelkConnectionMap& connections,
    const ZelkPortStatusReader& readStatus);
