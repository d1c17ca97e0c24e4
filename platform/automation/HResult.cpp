/*
 * Writes result numbers and identifiers as upper-case hexadecimal text through fixed local
 * buffers.
 */
#include "platform/automation/HResult.h"

#include <cstdio>

#include "platform/automation/Guid.h"

namespace automation {

std::string HResultText(HResult result) {
    char text[16];
    // The unsigned cast prints a negative failure number as its eight-digit bit pattern.
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(result));
    return text;
}

std::string Guid::Text() const {
    // The registry form takes 38 characters and a terminator, which 40 holds.
    char text[40];
    const auto& b = m_bytes;
    std::snprintf(text, sizeof(text),
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

}  // namespace automation
