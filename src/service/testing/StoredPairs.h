// Pairs stored for a service that has not started yet, as a user who scripts many of them leaves
// them: the service's PortsList and EnableStatus values written into the registry of the current
// TANDEMIX_ROOT (a ServiceProcess points it at its root).
#pragma once

#include <cstdint>
#include <string>

namespace tandemix::testing {

// `count` pairs COM<first>-COM<first + 1>, COM<first + 2>-COM<first + 3> ..., full pinout with
// DTR to DCD; EnableStatus `enabled`. False when a value could not be written.
bool StorePairs(std::uint32_t count, std::uint32_t first, bool enabled);

// What "zelkcmd list pairs" prints for them, one line a pair.
std::string PairLines(std::uint32_t count, std::uint32_t first);

}  // namespace tandemix::testing
