/*
 * Checks the text helpers down to single bytes and code units: conversions, replacement of
 * ill-formed input, ASCII-only case folding, printf-style formatting and cuts at character
 * boundaries. The tests call the functions directly and share no state. Non-ASCII input is written
 * as escapes, so the bytes under test do not depend on the source file's encoding.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Text, Utf16RoundTripKeepsNonBmpText) {
    const std::string text = "COM5 \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF0\x9D\x84\x9E";  // é € 😀 𝄞
    const std::u16string wide = Utf8ToUtf16(text);
    ASSERT_EQ(wide.size(), 14u);  // two surrogate pairs
    // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give 0xD83D and its lower ten,
    // 0x200, give 0xDE00.
    EXPECT_EQ(wide[9], 0xD83D);
    EXPECT_EQ(wide[10], 0xDE00);
    EXPECT_EQ(Utf16ToUtf8(wide), text);
    EXPECT_EQ(WideToUtf8(Utf8ToWide(text)), text);
    EXPECT_EQ(Utf8ToWide(text).size(), 12u);
}

TEST(Text, IllFormedInputBecomesReplacementCharacters) {
    const struct {
        std::string input;
        std::u16string expected;
    } cases[] = {
        {"a\xFF" "b", u"a\uFFFDb"},
        {"\xC3", u"\uFFFD"},                 // truncated sequence
        {"\xC0\x80", u"\uFFFD"},             // overlong NUL
        {"\xED\xA0\x80", u"\uFFFD"},         // encoded surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToUtf16(c.input), c.expected);
    }
    // The x is no low surrogate, so it is not swallowed with the lone high one before it.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
}

TEST(Text, CaseInsensitiveCompareTouchesOnlyAscii) {
    EXPECT_TRUE(EqualsNoCase("PortsList", "portslist"));
    EXPECT_FALSE(EqualsNoCase("Ports", "PortsList"));
    EXPECT_LT(CompareNoCase("com5", "COM6"), 0);
    EXPECT_GT(CompareNoCase("COM10", "com1"), 0);
    EXPECT_FALSE(EqualsNoCase("\xC3\xA9", "\xC3\x89"));  // é and É stay different
    EXPECT_TRUE(StartsWithNoCase("QUILLOMARK\\ZELK", "quillomark\\"));
    EXPECT_EQ(ToUpperAscii("com5_zelk"), "COM5_ZELK");
}

TEST(Text, FormatFollowsGlibcRulesAndGrows) {
    EXPECT_EQ(Format("%s-%u-%04d", "qmzelksvc", 7u, 42), "qmzelksvc-7-0042");
    const std::string longText(2000, 'x');
    // 2000 characters and two brackets do not fit FormatV's 512-byte stack buffer, so this takes
    // its second pass.
    EXPECT_EQ(Format("[%s]", longText.c_str()).size(), 2002u);
    EXPECT_EQ(PointerText(reinterpret_cast<const void*>(0xabcdefULL)), "0000000000ABCDEF");
    EXPECT_EQ(PointerText(nullptr), "0000000000000000");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(Text, Utf8PrefixNeverSplitsACharacter) {
    const std::string text = "ab\xE2\x82\xAC" "c";  // a b € c
    const struct {
        std::size_t maxBytes;
        std::string expected;
    } cases[] = {{0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab"}, {5, "ab\xE2\x82\xAC"}, {6, text}, {100, text}};
    for (const auto& c : cases) {
        // With a limit of 3, the byte at index 3 is the continuation 0x82, so the cut moves back
        // to 2, before the euro sign.
        EXPECT_EQ(Utf8Prefix(text, c.maxBytes), c.expected) << c.maxBytes;
        std::string copy = text;
        TruncateUtf8InPlace(copy.data(), c.maxBytes);
        EXPECT_EQ(std::string(copy.c_str()), c.expected);
    }
}

}  // namespace
}  // namespace platform
