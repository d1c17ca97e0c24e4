// The client's copies of the service's port list: one ordered map per kind of port, and the pairs
// that the virtual ports form.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "src/service/protocol/ApiRecords.h"

namespace zelkapi {

// Port number to record. Looking up an absent number creates the default record (all zero except
// Pid 0xFFFFFFFF), the same default as the service's.
using QmZelkPortRecordMap = std::map<std::uint32_t, tandemix::protocol::QmZelkPortRecord>;

// The pairs of a virtual-port map: each pair once as (lower, higher), each loopback as (p, p),
// ordered by the higher number.
std::vector<std::pair<std::uint32_t, std::uint32_t>> PairsOf(const QmZelkPortRecordMap& ports);

}  // namespace zelkapi
