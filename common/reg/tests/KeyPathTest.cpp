/*
 * Checks how registry paths are cleaned up, compared, joined and split, working on strings alone.
 * Text takes its normal form when a key_path is built or assigned, and the helpers then see paths
 * without stray outer backslashes. The larger cases run over tables of inputs and expected
 * results, and the input is streamed as the failure message so that a failing row names itself.
 */
#include <gtest/gtest.h>

#include <map>

#include "common/reg/KeyPath.h"

namespace okvlib::reg {
namespace {

TEST(key_path, NormalisationTable) {
    // Outer backslashes vanish, and an inner run of n shrinks to half of n, rounded up: two leave
    // one, five leave three. A longer run is therefore not reduced to a single separator.
    const struct {
        const char* text;
        const char* normal;
    } cases[] = {
        {"", ""},
        {"\\", ""},
        {"\\\\\\", ""},
        {"Software", "Software"},
        {"\\Software\\\\Quillomark\\", "Software\\Quillomark"},
        {"A\\\\\\B", "A\\\\B"},        // three leave two
        {"A\\\\\\\\B", "A\\\\B"},      // four leave two
        {"A\\\\\\\\\\B", "A\\\\\\B"},  // five leave three
        {"\\\\A\\B\\\\", "A\\B"},
        {"Ünïcode\\Ключ", "Ünïcode\\Ключ"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key_path(c.text).str(), c.normal) << c.text;
        EXPECT_EQ(key_path(std::string(c.text)).str(), c.normal) << c.text;
        key_path assigned;
        assigned = c.text;
        EXPECT_EQ(assigned.str(), c.normal) << c.text;
    }
    // The cast selects the C string constructor; a null pointer counts as the empty path.
    EXPECT_EQ(key_path(static_cast<const char*>(nullptr)).str(), "");
}

TEST(key_path, ComparisonIgnoresAsciiCase) {
    const key_path upper("SOFTWARE\\Quillomark");
    EXPECT_TRUE(upper == key_path("software\\QUILLOMARK"));
    EXPECT_TRUE(upper == "Software\\quillomark");
    EXPECT_TRUE(upper != "Software\\Other");
    EXPECT_TRUE(upper == upper);
    EXPECT_TRUE(key_path("a") < key_path("B"));
    EXPECT_TRUE(key_path("B") > "a");
    EXPECT_TRUE(key_path("a") <= "A");
    EXPECT_TRUE(key_path("a") >= "A");
    EXPECT_TRUE(key_path("a") < "ab");
    // Letters fold to lower case: '_' sorts before any letter.
    EXPECT_TRUE(key_path("_") < "a");
    // '_' is 0x5F, 'A' 0x41 and 'a' 0x61, so comparing raw bytes would put 'A' first and fail
    // here.
    EXPECT_TRUE(key_path("_") < "A");
    // Non-ASCII letters are compared as they are.
    EXPECT_FALSE(key_path("Ä") == "ä");

    std::map<std::string, int, name_less> names;
    // Both spellings reach one entry: the first fixes the stored key, the second only overwrites
    // the value.
    names["Name"] = 1;
    names["NAME"] = 2;
    EXPECT_EQ(names.size(), 1u);
    EXPECT_EQ(names.begin()->first, "Name");
    EXPECT_EQ(names.begin()->second, 2);
}

TEST(key_path, SubkeyAndSuffixTests) {
    const key_path policies("Software\\Policies");
    const struct {
        const char* path;
        bool subkey;
    } subkeys[] = {
        {"Software\\Policies", true},         {"software\\policies\\Quillomark", true},
        {"Software\\PoliciesX", false},       {"Software", false},
        {"Other\\Software\\Policies", false},
    };
    // A path counts as its own subkey; otherwise a backslash must follow the prefix, which rules
    // out PoliciesX.
    for (const auto& c : subkeys) {
        EXPECT_EQ(is_subkey_path_of(c.path, policies), c.subkey) << c.path;
    }
    EXPECT_FALSE(is_subkey_path_of("Anything", ""));  // the next character is no backslash

    const struct {
        const char* path;
        bool ends;
    } suffixes[] = {
        {"Software\\Policies", true},
        {"HKU\\S-1\\software\\POLICIES", true},
        {"Software\\XPolicies", false},
        {"Policies", false},
    };
    // The suffix must start at a component boundary, so XPolicies does not match.
    for (const auto& c : suffixes) {
        EXPECT_EQ(ends_with_path(c.path, policies), c.ends) << c.path;
    }
}

TEST(key_path, JoinAndSplit) {
    EXPECT_EQ((key_path("A") / "B").str(), "A\\B");
    // The right side is normalised before joining, and an empty side adds no separator.
    EXPECT_EQ((key_path("") / "\\B\\").str(), "B");
    EXPECT_EQ((key_path("A") / "").str(), "A");
    EXPECT_EQ((key_path("A") / std::string("\\\\B\\\\C")).str(), "A\\B\\C");
    key_path joined("A");
    joined /= key_path("B");
    joined /= "C";
    EXPECT_EQ(joined.str(), "A\\B\\C");

    std::string part;
    // The return value is what remains after the split, and the removed component goes to the
    // out-argument. The source path stays whole for the next call.
    EXPECT_EQ(split_first(joined, &part).str(), "B\\C");
    EXPECT_EQ(part, "A");
    EXPECT_EQ(split_last(joined, &part).str(), "A\\B");
    EXPECT_EQ(part, "C");
    EXPECT_EQ(split_first("Only", &part).str(), "");
    EXPECT_EQ(part, "Only");
    EXPECT_EQ(split_last("Only", &part).str(), "");
    EXPECT_EQ(part, "Only");
    EXPECT_EQ(split_last("A\\B").str(), "A");  // the out-argument is optional
}

}  // namespace
}  // namespace okvlib::reg
