/*
 * Turns a Unix uid into its SID text and back: a fixed prefix followed by the uid in decimal. The
 * parser takes just the spelling the builder makes, apart from the prefix's case, so one user has
 * one number form.
 */
#include "platform/registry/UserSid.h"

#include <cstdint>
#include <limits>

#include "platform/text.h"

namespace platform::registry {

namespace {

constexpr std::string_view kPrefix = "S-1-22-1-";

}  // namespace

std::string UserSid(unsigned uid) {
    return std::string(kPrefix) + std::to_string(uid);
}

bool IsUserSid(std::string_view text, unsigned* uid) {
    if (!StartsWithNoCase(text, kPrefix)) {
        return false;
    }
    const std::string_view digits = text.substr(kPrefix.size());
    // Ten digits hold the largest 32-bit uid and cannot overflow the 64-bit sum; "0" passes, "007"
    // does not.
    if (digits.empty() || digits.size() > 10 || (digits[0] == '0' && digits.size() > 1)) {
        return false;
    }
    std::uint64_t value = 0;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(digit - '0');
    }
    // (uid_t)-1 is no user: it is what the system calls use for "unchanged".
    if (value >= std::numeric_limits<unsigned>::max()) {
        return false;
    }
    if (uid != nullptr) {
        *uid = static_cast<unsigned>(value);
    }
    return true;
}

}  // namespace platform::registry
