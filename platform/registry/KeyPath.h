// Checks of key paths and value names as callers pass them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform::registry {

// Splits a subkey path at its backslashes. A trailing backslash is ignored and the empty path
// gives no components; an empty component, a NUL or a component longer than kMaxKeyNameUnits
// gives ERROR_INVALID_PARAMETER.
std::uint32_t SplitKeyPath(std::string_view path, std::vector<std::string_view>* components);

// ERROR_INVALID_PARAMETER for a value name with a NUL or longer than kMaxValueNameUnits.
std::uint32_t CheckValueName(std::string_view name);

}  // namespace platform::registry
