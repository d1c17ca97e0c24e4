// Key paths and value data as the command line writes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/RegistryTypes.h"

namespace platform::registry::tool {

// "HKLM\SOFTWARE\..." (or HKEY_LOCAL_MACHINE, HKCU, HKEY_CURRENT_USER, HKU, HKCR) into the root
// and the path below it; false for an unknown root.
bool ParseKeyName(std::string_view text, HKEY* root, std::string* subkey);

// The value type a command-line type word names (dword, qword, sz, multi_sz, binary).
bool ParseTypeWord(std::string_view word, std::uint32_t* type);

// Builds the byte image from the data arguments; false with a reason when they do not fit.
bool ParseData(std::uint32_t type, const std::vector<std::string>& args,
               std::vector<std::uint8_t>* bytes, std::string* reason);

// The data as `get` prints it; multi-string items separated by `separator`.
std::string DataText(std::uint32_t type, const std::vector<std::uint8_t>& bytes,
                     std::string_view separator);

// A short text for a Windows error number.
std::string ErrorText(std::uint32_t error);

}  // namespace platform::registry::tool
