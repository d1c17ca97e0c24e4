/*
 * Runs the command line's word parsers over tables of words, each row giving whether the word is
 * accepted and what it yields. The output variable starts at a marker, 12345 or 9, that no row
 * expects as a result. A refused word must leave that marker in place, so each parser may write
 * its output only on success.
 */
#include "sdk/DLL/Examples/ZELKCmd/CommandWords.h"

#include <gtest/gtest.h>

namespace zelkcmd {
namespace {

// A leading blank or plus and trailing text are tolerated, but zero, negatives and anything above
// 2147483647 are refused. 4294967301 is 2^32 + 5, so a parser that cut it to 32 bits would wrongly
// accept port 5.
TEST(CommandWords, PortNumbersReadAsTheLeadingDecimalNumber) {
    const struct {
        const char* word;
        bool valid;
        std::uint32_t port;
    } cases[] = {
        {"5", true, 5},           {" 6", true, 6},
        {"+7", true, 7},          {"5abc", true, 5},
        {"0255", true, 255},      {"2147483647", true, 2147483647u},
        {"0", false, 0},          {"-5", false, 0},
        {"COM5", false, 0},       {"", false, 0},
        {"+", false, 0},          {"2147483648", false, 0},
        {"4294967301", false, 0}, {"99999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        std::uint32_t port = 12345;
        EXPECT_EQ(ParsePortNumber(c.word, &port), c.valid) << c.word;
        EXPECT_EQ(port, c.valid ? c.port : 12345u) << c.word;
    }
}

// Any nonzero leading number counts as 1, so "-1" gives 1. 4294967296 is 2^32, which would become
// 0 if narrowed before the test.
TEST(CommandWords, SwitchValuesBecomeOneOrZero) {
    const struct {
        const char* word;
        bool valid;
        std::uint32_t value;
    } cases[] = {
        {"1", true, 1},  {"0", true, 0},  {"00", true, 0},         {"7", true, 1},
        {"-1", true, 1}, {"-0", true, 0}, {"4294967296", true, 1}, {" 0x", true, 0},
        {"x", false, 0}, {"", false, 0},  {"-", false, 0},
    };
    for (const auto& c : cases) {
        std::uint32_t value = 9;
        EXPECT_EQ(ParseSwitchValue(c.word, &value), c.valid) << c.word;
        EXPECT_EQ(value, c.valid ? c.value : 9u) << c.word;
    }
}

// The numbers run against the words: partial1 is 2 and partial2 is 1.
TEST(CommandWords, PinoutWordsIgnoreCase) {
    const struct {
        const char* word;
        bool valid;
        std::uint32_t pinout;
    } cases[] = {
        {"full", true, 0},     {"FULL", true, 0},     {"partial1", true, 2}, {"Partial2", true, 1},
        {"loopback", true, 3}, {"partial", false, 0}, {"", false, 0},        {"full ", false, 0},
    };
    for (const auto& c : cases) {
        std::uint32_t pinout = 9;
        EXPECT_EQ(ParsePinoutWord(c.word, &pinout), c.valid) << c.word;
        EXPECT_EQ(pinout, c.valid ? c.pinout : 9u) << c.word;
    }
}

TEST(CommandWords, CommandWordsIgnoreAsciiCaseOnly) {
    EXPECT_TRUE(WordIs("REMOVEALL", "removeall"));
    EXPECT_TRUE(WordIs("/Info", "/info"));
    EXPECT_FALSE(WordIs("remove", "removeall"));
    EXPECT_FALSE(WordIs("add ", "add"));
}

}  // namespace
}  // namespace zelkcmd
