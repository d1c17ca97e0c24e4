/*
 * Parses a port name strictly from left to right, with one digit reader serving both fields; text
 * after the last field read is ignored, so "COM3x" still answers 1.
 */
#include "src/service/portengine/ComNames.h"

namespace {

// Reads up to maxDigits decimal digits at pos; false when there is none or the value overflows.
bool ReadNumber(std::string_view text, std::size_t& pos, std::size_t maxDigits,
                std::uint32_t* value) {
    std::uint64_t result = 0;
    std::size_t digits = 0;
    while (pos < text.size() && digits < maxDigits && text[pos] >= '0' && text[pos] <= '9') {
        result = result * 10 + static_cast<std::uint32_t>(text[pos] - '0');
        // Testing after each digit keeps the 64-bit sum from wrapping: 4294967295 passes,
        // 4294967296 is refused.
        if (result > 0xFFFFFFFFu) {
            return false;
        }
        ++pos;
        ++digits;
    }
    if (digits == 0) {
        return false;
    }
    *value = static_cast<std::uint32_t>(result);
    return true;
}

}  // namespace

int ScanComName(std::string_view text, std::uint32_t* number, std::uint32_t* instance) {
    if (text.substr(0, 3) != "COM") {
        return 0;
    }
    std::size_t pos = 3;
    if (!ReadNumber(text, pos, text.size(), number)) {
        return 0;
    }
    if (instance == nullptr || pos >= text.size() || text[pos] != '-') {
        return 1;
    }
    ++pos;
    // "COM7-00123" answers 2 with instance 12, as the fifth digit is not read; "COM7-" answers 1
    // and leaves the instance untouched.
    return ReadNumber(text, pos, 4, instance) ? 2 : 1;
}
