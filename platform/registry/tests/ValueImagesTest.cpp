/*
 * Checks the byte images that registry values are encoded to and decoded from, and then that the
 * store hands the same bytes back. The ValueImagesTest cases call the encoders and decoders
 * directly, without a fixture. The StoredImagesTest case runs on RegistryFixture, writes images
 * with SetValue and compares them with what ReadValue returns.
 */
#include <gtest/gtest.h>

#include "platform/registry/tests/RegistryFixture.h"

namespace platform::registry::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ValueImagesTest, StringsAreUtf16WithTheirTerminators) {
    EXPECT_EQ(EncodeString("ab"), (Bytes{'a', 0, 'b', 0, 0, 0}));
    EXPECT_EQ(EncodeString(""), (Bytes{0, 0}));
    EXPECT_EQ(EncodeMultiString({"a", "b"}), (Bytes{'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));
    EXPECT_EQ(EncodeMultiString({}), (Bytes{0, 0}));
    // U+00E9 and U+1D11E (a surrogate pair in UTF-16).
    const std::string text = "\xC3\xA9\xF0\x9D\x84\x9E";
    // U+1D11E less 0x10000 is 0xD11E; its upper ten bits give 0xD834 and its lower ten 0xDD1E,
    // each stored low byte first.
    EXPECT_EQ(EncodeString(text), (Bytes{0xE9, 0x00, 0x34, 0xD8, 0x1E, 0xDD, 0, 0}));
    const Bytes image = EncodeString(text);
    EXPECT_EQ(DecodeString(image.data(), image.size()), text);
}

TEST(ValueImagesTest, DecodingToleratesMissingTerminators) {
    const Bytes unterminated{'a', 0, 'b', 0, 'c'};  // odd last byte dropped
    EXPECT_EQ(DecodeString(unterminated.data(), unterminated.size()), "ab");
    // The last string lacks its own terminator as well as the list's, yet it must still come out.
    const Bytes list{'a', 0, 0, 0, 'b', 0};
    EXPECT_EQ(DecodeMultiString(list.data(), list.size()), (std::vector<std::string>{"a", "b"}));
    const Bytes proper = EncodeMultiString({"a", "b"});
    EXPECT_EQ(DecodeMultiString(proper.data(), proper.size()), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(DecodeMultiString(nullptr, 0).empty());
}

TEST(ValueImagesTest, IntegersAreLittleEndian) {
    EXPECT_EQ(EncodeDword(0x01020304), (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(EncodeQword(0x0102030405060708), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    std::uint32_t dword = 99;
    // Missing high bytes count as zero: 1 + 2 * 256 + 3 * 65536 is 0x030201.
    const Bytes three{1, 2, 3};
    EXPECT_TRUE(DecodeDword(three.data(), three.size(), &dword));
    EXPECT_EQ(dword, 0x030201u);
    // Too short is accepted but too long is not: five bytes cannot fit a dword.
    const Bytes five{1, 2, 3, 4, 5};
    EXPECT_FALSE(DecodeDword(five.data(), five.size(), &dword));
    std::uint64_t qword = 0;
    const Bytes eight = EncodeQword(~std::uint64_t{0} - 1);
    EXPECT_TRUE(DecodeQword(eight.data(), eight.size(), &qword));
    EXPECT_EQ(qword, ~std::uint64_t{0} - 1);
    EXPECT_STREQ(ValueTypeName(REG_MULTI_SZ), "REG_MULTI_SZ");
    EXPECT_STREQ(ValueTypeName(99), "Unknown");
}

using StoredImagesTest = RegistryFixture;

TEST_F(StoredImagesTest, TheStoreKeepsTheImagesByteForByte) {
    Key key;
    ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Images", 0, KEY_ALL_ACCESS, key.Out()), ERROR_SUCCESS);
    const struct {
        const char* name;
        std::uint32_t type;
        Bytes image;
    } cases[] = {
        {"Sz", REG_SZ, EncodeString("ab")},
        {"Multi", REG_MULTI_SZ, EncodeMultiString({"COM5", "COM6"})},
        {"Short", REG_DWORD, Bytes{7, 0, 0}},  // stored as given, not padded
        {"Blob", REG_BINARY, Bytes{0, 0xFF, 0}},
    };
    // The values are all written before the first is read, so a write that disturbed an earlier
    // value would show.
    for (const auto& c : cases) {
        ASSERT_EQ(SetValue(key, c.name, c.type, c.image.data(), static_cast<std::uint32_t>(c.image.size())),
                  ERROR_SUCCESS);
    }
    for (const auto& c : cases) {
        std::uint32_t type = 0;
        Bytes data;
        ASSERT_EQ(ReadValue(key, c.name, &type, &data), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(data, c.image) << c.name;
    }
    // With null type and data only the length is reported: "ab" and its terminator are three units
    // of two bytes.
    std::uint32_t size = 0;
    ASSERT_EQ(QueryValue(key, "Sz", nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 6u);
}

}  // namespace
}  // namespace platform::registry::testing
