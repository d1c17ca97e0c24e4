// A GUID (CLSID) and its registry text form.
#pragma once

#include <cstdint>
#include <string>

namespace okvlib {

struct GUID {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};
};
using CLSID = GUID;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, 38 characters.
std::string ClsidToString(const CLSID& clsid);

}  // namespace okvlib
