/*
 * Prints a CLSID in registry form: the first two bytes of Data4 make the fourth group, the other
 * six the last.
 */
#include "common/Guid.h"

#include "platform/text.h"

namespace okvlib {

std::string ClsidToString(const CLSID& clsid) {
    const std::uint8_t* d = clsid.Data4;
    return platform::Format("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", clsid.Data1,
                            clsid.Data2, clsid.Data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6],
                            d[7]);
}

}  // namespace okvlib
