/*
 * Checks that a log text holds at most 4095 bytes, cuts longer input before a UTF-8 character that
 * would not fit, and counts characters rather than bytes.
 */
#include "common/LogText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// 4094 letters and a two-byte character make 4096 bytes, so the character goes as a whole and 4094
// bytes stay; 4091 letters and a four-byte character make exactly 4095 and are kept.
TEST(CLogText, LongTextsAreCutAtACharacterBoundary) {
    const struct {
        const char* name;
        std::string text;
        std::size_t kept;
        bool cut;
    } cases[] = {
        {"fits", std::string(4095, 'a'), 4095, false},
        {"one byte over", std::string(4096, 'a'), 4095, true},
        {"two-byte character across the limit", std::string(4094, 'a') + "\xC3\xA9", 4094, true},
        {"three-byte character across the limit", std::string(4093, 'a') + "\xE2\x82\xAC", 4093,
         true},
        {"four-byte character ending at the limit", std::string(4091, 'a') + "\xF0\x9F\x98\x80",
         4095, false},
        {"far too long", std::string(10000, 'a'), 4095, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLogText text;
        EXPECT_TRUE(text.Append("%s", c.text.c_str()));
        EXPECT_EQ(text.Size(), c.kept);
        EXPECT_EQ(text.View(), std::string_view(c.text).substr(0, c.kept));
        EXPECT_EQ(text.WasCut(), c.cut);
    }
}

TEST(CLogText, AppendsLineUpAndCountCharacters) {
    CLogText text;
    text.Append("[%u] ", 42u);
    text.AppendText("\xC3\xA9: ");
    text.AppendBlanks(3);
    EXPECT_EQ(text.View(), "[42] \xC3\xA9:    ");
    // Five for "[42] ", one for the two-byte character, two for the colon and blank, and three
    // blanks: 11 characters in 12 bytes.
    EXPECT_EQ(text.Characters(), 11u);
    text.Clear();
    EXPECT_TRUE(text.Empty());
    text.AppendText(std::string(5000, 'b'));
    EXPECT_EQ(text.Size(), 4095u);
    text.AppendBlanks(10);
    EXPECT_EQ(text.Size(), 4095u);
}

}  // namespace
