/*
 * Checks the data class, which holds a registry value as a type and raw bytes, without opening any
 * key. Setters turn integers, strings, lists and blobs into the bytes the registry would store,
 * and getters turn such bytes back, tolerating missing terminators and odd sizes. A getter that
 * does not fit the stored type returns false and leaves its output alone. The fixture supplies
 * log_, through which the refusals are checked.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "common/reg/RegData.h"
#include "common/reg/tests/RegFixture.h"
#include "platform/registry/RegistryTypes.h"

namespace okvlib::reg {
namespace {

using namespace platform::registry;
using DataTest = testing::LogFixture;

// A value without bytes may give a null pointer, so that case becomes an empty vector before any
// pointer arithmetic.
std::vector<std::uint8_t> Bytes(const data& value) {
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(value.get_data(&type, &size, nullptr));
    return bytes == nullptr ? std::vector<std::uint8_t>()
                            : std::vector<std::uint8_t>(bytes, bytes + size);
}

// UTF-16LE units of ASCII text, each character a unit; '|' stands for NUL.
std::vector<std::uint8_t> Units(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (const char c : text) {
        // ASCII fits the low byte and the high byte is 0, so "a|" becomes 61 00 00 00.
        bytes.push_back(c == '|' ? 0 : static_cast<std::uint8_t>(c));
        bytes.push_back(0);
    }
    return bytes;
}

TEST_F(DataTest, ByteImagesOfTheSetters) {
    // Integers are stored low byte first, and strings always with their closing NUL. The euro
    // sign, U+20AC, becomes AC 20, and the emoji becomes the surrogates D83D and DE00. An empty
    // list is a single NUL, not two.
    const struct {
        const char* what;
        data value;
        std::uint32_t type;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"u32", data(std::uint32_t{0x01020304}), REG_DWORD, {4, 3, 2, 1}},
        {"u64", data(std::uint64_t{0x0102030405060708}), REG_QWORD, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"wide", data(u"ab"), REG_SZ, Units("ab|")},
        {"narrow", data("ab"), REG_SZ, Units("ab|")},
        {"empty", data(""), REG_SZ, Units("|")},
        {"null", data(static_cast<const char*>(nullptr)), REG_SZ, Units("|")},
        {"non-ASCII", data("é€"), REG_SZ, {0xE9, 0x00, 0xAC, 0x20, 0, 0}},
        {"beyond the BMP", data("😀"), REG_SZ, {0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
        {"wide list", data(std::list<std::u16string>{u"a", u"b"}), REG_MULTI_SZ, Units("a|b||")},
        {"narrow list", data(std::list<std::string>{"a", "", "b"}), REG_MULTI_SZ, Units("a||b||")},
        {"empty list", data(std::list<std::string>{}), REG_MULTI_SZ, Units("|")},
        {"binary", data("\x01\x02\x03", 3u), REG_BINARY, {1, 2, 3}},
        {"no bytes", data(static_cast<const void*>(nullptr), 0u), REG_BINARY, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.get_type(), c.type) << c.what;
        EXPECT_EQ(Bytes(c.value), c.bytes) << c.what;
        // A value with no bytes is still defined; what counts is that a type has been set.
        EXPECT_TRUE(c.value.is_defined()) << c.what;
    }
}

TEST_F(DataTest, MultiStringParsingTable) {
    // One rule covers every row: split at each NUL, then drop one empty string at the very end. So
    // "||" gives two empty strings and keeps one, while "|" keeps none. In the odd-sized row the
    // lone last byte is read as a character with a zero high byte.
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::list<std::string> list;
    } cases[] = {
        {"terminated", Units("a|b||"), {"a", "b"}},
        {"last string lacks both NULs", Units("a|b"), {"a", "b"}},
        {"last string lacks the list NUL", Units("a|b|"), {"a", "b"}},
        {"size 0", {}, {}},
        {"empty list", Units("|"), {}},
        {"one empty string", Units("||"), {""}},
        {"empty strings inside", Units("a||b||"), {"a", "", "b"}},
        {"odd size", {'a', 0, 0, 0, 'b'}, {"a", "b"}},
        {"non-ASCII", {0xE9, 0, 0, 0, 0xAC, 0x20, 0, 0, 0, 0}, {"é", "€"}},
    };
    for (const auto& c : cases) {
        const data value(REG_MULTI_SZ, c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()));
        std::list<std::string> list;
        ASSERT_TRUE(value.get(list)) << c.what;
        EXPECT_EQ(list, c.list) << c.what;
        std::string joined;
        ASSERT_TRUE(value.get(joined)) << c.what;
        std::string expected;
        // Reading a list as one string puts a newline after each item, the last one included, so
        // one empty string gives "\n" and an empty list gives "".
        for (const std::string& item : c.list) {
            expected += item + "\n";
        }
        EXPECT_EQ(joined, expected) << c.what;
    }
}

TEST_F(DataTest, StringReadsStopAtTheFirstNulOrTheEnd) {
    const struct {
        std::vector<std::uint8_t> bytes;
        std::u16string text;
    } cases[] = {
        {Units("ab|"), u"ab"},
        {Units("ab"), u"ab"},    // unterminated
        {Units("a|b|"), u"a"},   // stops at the first NUL
        {{'a', 0, 'b'}, u"ab"},  // an odd last byte is the low half of a character
        {{}, u""},
    };
    for (const auto& c : cases) {
        const data value(REG_SZ, c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()));
        std::u16string text;
        ASSERT_TRUE(value.get(text));
        EXPECT_EQ(text, c.text);
    }
    // A long non-ASCII text survives both conversions whole.
    std::string longText;
    // Each round adds 15 UTF-8 bytes but 7 UTF-16 units, so the text has 7500 bytes and 3500
    // units, and both directions need the right count.
    for (int i = 0; i < 500; ++i) {
        longText += "Ключ€😀";
    }
    EXPECT_EQ(static_cast<std::string>(data(longText)), longText);
    EXPECT_EQ(static_cast<std::list<std::string>>(data(std::list<std::string>{longText, "x"})),
              (std::list<std::string>{longText, "x"}));
}

TEST_F(DataTest, TypedGettersRefuseOtherTypes) {
    const data undefined;
    EXPECT_FALSE(undefined.is_defined());
    std::uint32_t dword = 7;
    EXPECT_FALSE(undefined.get(dword));
    // The 7 is still there, so a caller can set a default before the call and keep it on failure.
    EXPECT_EQ(dword, 7u);
    EXPECT_TRUE(log_.Contains(
        "okvlib::reg::data::get: Registry value type does not match. RequiredType=REG_DWORD, "
        "CurrentType=REG_NONE"));

    data five;
    ASSERT_TRUE(five.set(std::uint32_t{5}));
    std::uint64_t qword = 9;
    // There is no widening: a stored REG_DWORD cannot be read as 64 bits, even though the number
    // would fit.
    EXPECT_FALSE(five.get(qword));
    EXPECT_EQ(qword, 9u);
    ASSERT_TRUE(five.get(dword));
    EXPECT_EQ(dword, 5u);
    std::uint32_t size = 0;
    // Unlike the typed getters, get_data works for any type, and each out-argument may be null.
    five.get_data(nullptr, &size, nullptr);
    EXPECT_EQ(size, 4u);
    // The conversion operators cannot report a mismatch; they give 0 or an empty string, which
    // looks the same as a stored 0 or "".
    EXPECT_EQ(static_cast<std::uint64_t>(five), 0u);
    EXPECT_EQ(static_cast<std::string>(five), "");

    log_.Clear();
    std::string text;
    EXPECT_FALSE(five.get(text));
    EXPECT_TRUE(log_.Contains("RequiredType=[REG_SZ|REG_MULTI_SZ], CurrentType=REG_DWORD"));
    EXPECT_EQ(five.get(&size, nullptr), nullptr);
    std::list<std::string> list;
    // A single string is not read as a list, although the string getter accepts both types.
    EXPECT_FALSE(data("x").get(list));
}

TEST_F(DataTest, ShortAndLongIntegers) {
    const std::uint8_t three[] = {1, 2, 3};
    const data shortDword(REG_DWORD, three, 3);  // stored as it is
    std::uint32_t dword = 0;
    ASSERT_TRUE(shortDword.get(dword));
    // The bytes 01 02 03 are read low byte first and the missing high byte counts as 0.
    EXPECT_EQ(dword, 0x030201u);
    const std::uint8_t nine[9] = {1};
    const data longQword(REG_QWORD, nine, 9);
    std::uint64_t qword = 5;
    // Nine bytes do not fit in a 64-bit integer, so the read is refused and not cut to eight.
    EXPECT_FALSE(longQword.get(qword));
    EXPECT_EQ(qword, 5u);
    const data empty(REG_DWORD, nullptr, 0);
    ASSERT_TRUE(empty.get(dword));
    EXPECT_EQ(dword, 0u);
}

TEST_F(DataTest, SetDataAndCopies) {
    data value;
    EXPECT_FALSE(value.set_data(REG_EXPAND_SZ, "a\0", 2));
    EXPECT_TRUE(
        log_.Contains("okvlib::reg::data::set_data: Registry value type is not supported. "
                      "ValueType=REG_EXPAND_SZ"));
    EXPECT_FALSE(value.is_defined());
    // Null data is accepted only with size 0.
    EXPECT_FALSE(value.set_data(REG_BINARY, nullptr, 4));
    ASSERT_TRUE(value.set_data(REG_BINARY, "xyz", 3));

    void* copy = nullptr;
    std::uint32_t size = 0;
    // With a second argument the getter allocates a copy and returns that pointer; without one it
    // returns the internal buffer. The caller owns the copy and must release it with std::free.
    const void* got = value.get(&size, &copy);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(got, copy);
    EXPECT_NE(copy, value.get(&size, nullptr));
    EXPECT_EQ(std::memcmp(copy, "xyz", 3), 0);
    std::free(copy);

    std::uint32_t type = 0;
    // The old pointer has just been freed, so it is cleared before it is used as an output again.
    copy = nullptr;
    ASSERT_NE(value.get_data(&type, &size, &copy), nullptr);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 3u);
    std::free(copy);

    data other(value);
    EXPECT_TRUE(other == value);
    data moved(std::move(other));
    EXPECT_TRUE(moved == value);
    // Moving takes the contents away and leaves the source undefined, but it can be assigned to
    // again, as the next step does.
    EXPECT_FALSE(other.is_defined());
    other = moved;
    EXPECT_TRUE(other == value);
    other = data();
    EXPECT_FALSE(other.is_defined());  // an undefined source is copied as it is
    // REG_NONE is accepted where REG_EXPAND_SZ was refused, but it makes the value undefined
    // whatever bytes come with it.
    ASSERT_TRUE(value.set_data(REG_NONE, "abc", 3));
    EXPECT_FALSE(value.is_defined());
}

TEST_F(DataTest, Equality) {
    // Narrow and wide text are stored as the same UTF-16 bytes, so the way a value was set does
    // not matter.
    EXPECT_TRUE(data("x") == data(u"x"));
    EXPECT_TRUE(data(std::uint32_t{1}) == data(std::uint32_t{1}));
    EXPECT_FALSE(data("1") == data(std::uint32_t{1}));
    EXPECT_TRUE(data("1") != data(std::uint32_t{1}));
    // Equality needs the same type as well as the same bytes, so equal numbers of different width
    // differ.
    EXPECT_FALSE(data(std::uint32_t{1}) == data(std::uint64_t{1}));
    EXPECT_FALSE(data("x") == data("y"));
    EXPECT_TRUE(data() == data());
    EXPECT_TRUE(data(REG_BINARY, nullptr, 0) == data(static_cast<const void*>(nullptr), 0u));
}

TEST(DataNames, ValueTypeNames) {
    // The position in the array is the numeric type, so the order must not change; 12 is the first
    // number without a name.
    const char* const names[] = {"REG_NONE",
                                 "REG_SZ",
                                 "REG_EXPAND_SZ",
                                 "REG_BINARY",
                                 "REG_DWORD",
                                 "REG_DWORD_BIG_ENDIAN",
                                 "REG_LINK",
                                 "REG_MULTI_SZ",
                                 "REG_RESOURCE_LIST",
                                 "REG_FULL_RESOURCE_DESCRIPTOR",
                                 "REG_RESOURCE_REQUIREMENTS_LIST",
                                 "REG_QWORD"};
    for (std::uint32_t type = 0; type < 12; ++type) {
        EXPECT_STREQ(value_type_name(type), names[type]);
    }
    EXPECT_STREQ(value_type_name(12), "Unknown");
}

}  // namespace
}  // namespace okvlib::reg
