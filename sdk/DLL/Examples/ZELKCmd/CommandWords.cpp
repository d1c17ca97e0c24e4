/*
 * Turns single command-line words into checked values. ParsePortNumber and ParseSwitchValue share
 * one scanner, ReadLeadingNumber, which reports what it saw, and each applies its own rule to
 * that: a port needs a value in range, a switch only needs to know whether some digit was
 * non-zero. ParsePinoutWord looks its word up in a table through WordIs instead. The three parsers
 * write their output only when they return true.
 */
#include "sdk/DLL/Examples/ZELKCmd/CommandWords.h"

#include <climits>

#include "platform/text.h"
#include "sdk/DLL/API/qmzelkapi.h"

namespace zelkcmd {

namespace {

bool IsBlank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// The leading number of a word as the scan formats read it: blanks, an optional sign, digits.
struct LeadingNumber {
    bool found = false;     // at least one digit
    bool negative = false;  // a minus sign stood before the digits
    bool nonZero = false;   // some digit is not 0
    bool fitsInt = true;    // the value lies within int
    long long value = 0;    // the value while it fits
};

LeadingNumber ReadLeadingNumber(std::string_view word) noexcept {
    LeadingNumber number;
    std::size_t i = 0;
    while (i < word.size() && IsBlank(word[i])) {
        ++i;
    }
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) {
        number.negative = word[i] == '-';
        ++i;
    }
    for (; i < word.size() && IsDigit(word[i]); ++i) {
        number.found = true;
        number.nonZero = number.nonZero || word[i] != '0';
        // The value stops growing once it passes INT_MAX + 1, so a long row of digits cannot
        // overflow long long, while nonZero still sees the digits that follow.
        if (number.fitsInt) {
            number.value = number.value * 10 + (word[i] - '0');
            number.fitsInt = number.value <= static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (number.negative) {
        number.value = -number.value;
    }
    // The loop lets 2147483648 through because -2147483648 is a valid int; without the minus sign
    // it is refused here.
    number.fitsInt = number.fitsInt && number.value >= INT_MIN && number.value <= INT_MAX;
    return number;
}

}  // namespace

bool WordIs(std::string_view word, std::string_view expected) noexcept {
    return platform::EqualsNoCase(word, expected);
}

bool ParsePortNumber(std::string_view word, std::uint32_t* port) noexcept {
    const LeadingNumber number = ReadLeadingNumber(word);
    // "0" and "-5" stop here, so the cast below gets a positive number.
    if (!number.found || !number.fitsInt || number.value < 1) {
        return false;
    }
    *port = static_cast<std::uint32_t>(number.value);
    return true;
}

bool ParseSwitchValue(std::string_view word, std::uint32_t* value) noexcept {
    const LeadingNumber number = ReadLeadingNumber(word);
    // The range is not checked: "99999999999" and "-1" both give 1, "-0" gives 0.
    if (!number.found) {
        return false;
    }
    *value = number.nonZero ? 1 : 0;
    return true;
}

bool ParsePinoutWord(std::string_view word, std::uint32_t* pinout) noexcept {
    static constexpr struct {
        std::string_view word;
        std::uint32_t pinout;
    } kPinouts[] = {
        {"full", qmzelkPinoutFull},
        {"partial1", qmzelkPinoutPartialDtr},
        {"partial2", qmzelkPinoutPartialRts},
        {"loopback", qmzelkPinoutLoopback},
    };
    for (const auto& entry : kPinouts) {
        if (WordIs(word, entry.word)) {
            *pinout = entry.pinout;
            return true;
        }
    }
    return false;
}

}  // namespace zelkcmd
