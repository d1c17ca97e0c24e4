/*
 * Checks the helpers that sort the subkeys of HKEY_USERS into kinds, build a subkey name from a
 * kind and a SID, test SID strings and derive a SID from a Unix uid. Tables of cases drive the
 * fixture tests. A refused input gives a neutral result (kind 0, an empty name), so several tests
 * also read the log to see why. That log is shared through log_, and a loop that judges messages
 * case by case clears it first.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/reg/HkuSubkey.h"
#include "common/reg/tests/RegFixture.h"

namespace okvlib::reg {
namespace {

using HkuTest = testing::LogFixture;

// A user name needs at least one number after S-1-5-21, so the bare prefix is no kind while
// S-1-5-21-1001 is a user. One _Classes suffix is accepted after a user's SID, not two, and not on
// its own. Letter case does not matter.
TEST_F(HkuTest, SubkeyClassificationTable) {
    const struct {
        const char* name;
        std::uint32_t kind;
        bool warned;  // the unknown-name message at level 1
    } cases[] = {
        {"S-1-5-21-1-2-3-1001", eHKUSubkeyType_User, false},
        {"s-1-5-21-1-2-3-1001", eHKUSubkeyType_User, false},
        {"S-1-5-21-1001", eHKUSubkeyType_User, false},
        {"S-1-5-21-1-2-3-1001_Classes", eHKUSubkeyType_UserClasses, false},
        {"S-1-5-21-1-2-3-1001_classes", eHKUSubkeyType_UserClasses, false},
        {".DEFAULT", eHKUSubkeyType_Default, false},
        {".default", eHKUSubkeyType_Default, false},
        {"S-1-5-18", eHKUSubkeyType_LocalSystem, false},
        {"S-1-5-19", eHKUSubkeyType_LocalService, false},
        {"S-1-5-20", eHKUSubkeyType_NetworkService, false},
        {"S-1-5-18_Classes", eHKUSubkeyType_LocalSystem, false},  // a longer name with the prefix
        {"S-1-5-21", eHKUSubkeyType_None, true},
        {"S-1-5-21-", eHKUSubkeyType_None, true},
        {"S-1-5-32-544", eHKUSubkeyType_None, true},
        {"S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", eHKUSubkeyType_None, true},  // too long
        {"Software", eHKUSubkeyType_None, true},
        {"S-1-5-21-1--2", eHKUSubkeyType_None, true},
        {"S-1-5-21-1-2_Classes_Classes", eHKUSubkeyType_None, true},
        {"_Classes", eHKUSubkeyType_None, true},
        // A Unix user's SID, the name of that user's store here.
        {"S-1-22-1-1000", eHKUSubkeyType_User, false},
        {"S-1-22-1-0_Classes", eHKUSubkeyType_UserClasses, false},
        {"S-1-22-2-1000", eHKUSubkeyType_None, true},  // a group
        {"S-1-22-1-01", eHKUSubkeyType_None, true},
    };
    for (const auto& c : cases) {
        // Without this, the entries of an earlier unknown name would be taken for those of the
        // current case. Both overloads run before the log is read, so one case can leave more than
        // one entry and the text is checked in a loop.
        log_.Clear();
        EXPECT_EQ(get_hku_subkey_type(c.name), c.kind) << c.name;
        EXPECT_EQ(get_hku_subkey_type(std::string(c.name)), c.kind) << c.name;
        const auto entries = log_.Entries();
        EXPECT_EQ(!entries.empty(), c.warned) << c.name;
        for (const auto& entry : entries) {
            EXPECT_EQ(entry.level, 1u);
            EXPECT_EQ(entry.text, std::string("okvlib::reg::get_hku_subkey_type: Unknown HKU "
                                              "subkey type. Subkey=\"") +
                                      c.name + "\"");
        }
    }
    log_.Clear();
    // A null or empty name also yields kind 0, but with a message of its own. The null case is
    // logged at level 0, whereas a name that is merely unknown is logged at level 1.
    EXPECT_EQ(get_hku_subkey_type(static_cast<const char*>(nullptr)), 0u);
    EXPECT_EQ(get_hku_subkey_type(""), 0u);
    const auto entries = log_.Entries();
    // This has to be an ASSERT: the lines below index the entries and would read past the end if
    // one were absent.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, 0u);
    EXPECT_EQ(entries[0].text, "okvlib::reg::get_hku_subkey_type: Pointer to szSubkeyName is NULL");
    EXPECT_EQ(entries[1].text, "okvlib::reg::get_hku_subkey_type: szSubkeyName is empty");
    // Length alone changes nothing.
    EXPECT_EQ(get_hku_subkey_type("S-1-5-21-" + std::string(100000, '1')), eHKUSubkeyType_User);
}

// The SID counts for the two user kinds alone: LocalSystem accepts "anything" and still gives
// S-1-5-18. A user kind wants a real user's SID, so the valid service SID S-1-5-18 is refused. The
// value 0x4 lies between the defined bits and names no kind.
TEST_F(HkuTest, SubkeyNameTable) {
    const char* const sid = "S-1-5-21-1-2-3-1001";
    const struct {
        std::uint32_t kind;
        const char* sid;
        const char* name;
        const char* message;  // a fragment of the message logged, or null
    } cases[] = {
        {eHKUSubkeyType_User, sid, "S-1-5-21-1-2-3-1001", nullptr},
        {eHKUSubkeyType_UserClasses, sid, "S-1-5-21-1-2-3-1001_Classes", nullptr},
        {eHKUSubkeyType_Default, nullptr, ".DEFAULT", nullptr},
        {eHKUSubkeyType_LocalSystem, "anything", "S-1-5-18", nullptr},
        {eHKUSubkeyType_LocalService, nullptr, "S-1-5-19", nullptr},
        {eHKUSubkeyType_NetworkService, nullptr, "S-1-5-20", nullptr},
        {eHKUSubkeyType_None, nullptr, "", "HKU subkey type is not specified. UserSid=\"NULL\""},
        {eHKUSubkeyType_User, "S-1-5-18", "",
         "This is not valid user sid string. eType=eHKUSubkeyType_User, UserSid=\"S-1-5-18\""},
        {eHKUSubkeyType_User, nullptr, "", "Pointer to UserSid is NULL. eType=eHKUSubkeyType_User"},
        {eHKUSubkeyType_UserClasses, "", "", "UserSid is empty. eType=eHKUSubkeyType_UserClasses"},
        {0x4, sid, "", "Unknown HKU subkey type. eType=Unknown(4)"},
    };
    for (const auto& c : cases) {
        log_.Clear();
        // An empty name is the failure result, so a caller must test for it before using the name
        // as a path.
        EXPECT_EQ(get_hku_subkey_name(c.kind, c.sid), c.name) << c.kind;
        if (c.message != nullptr) {
            EXPECT_TRUE(
                log_.Contains(std::string("okvlib::reg::get_hku_subkey_name: ") + c.message))
                << c.message;
        } else {
            // A name that was built successfully must leave the log empty.
            EXPECT_EQ(log_.Count(), 0u) << c.kind;
        }
    }
    EXPECT_EQ(get_hku_subkey_name(eHKUSubkeyType_User, std::string(sid)), sid);
}

// A valid string has the S, a revision, an authority and 1 to 15 sub-authorities. S-1-5 has none
// of the last; 21 followed by 1 to 14 makes exactly 15, and one more number is refused. The whole
// text must fit, so a trailing dash or a path after the SID fails.
TEST_F(HkuTest, SidStrings) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"S-1-5-18", true},
        {"S-1-5-21-1-2-3-1001", true},
        {"s-1-5-32-544", true},
        {"S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14", true},  // 15 sub-authorities
        {"S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", false},
        {".DEFAULT", false},
        {"S-1-5", false},
        {"S-1234-5-18", false},
        {"S-1-5-18\\Software", false},
        {"", false},
        {"S-1-5-18-", false},
        {"S--5-18", false},
        {"S-1-5-1a", false},
        {"S-1-5-١٢", false},  // only the ASCII digits count
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_sid_string(c.text), c.valid) << c.text;
        EXPECT_EQ(is_valid_sid_string(std::string(c.text)), c.valid) << c.text;
    }
    EXPECT_FALSE(is_valid_sid_string(static_cast<const char*>(nullptr)));
}

// Uid 0 becomes the LocalSystem SID; another uid becomes the last number of S-1-5-21-0-0-0. The
// largest case guards the unsigned conversion: 4294967294 printed as a signed 32-bit number would
// be -2 and give "0--2", which is no valid SID.
TEST_F(HkuTest, UidsMapOntoSidsThatClassifyAsTheirAccounts) {
    const struct {
        std::uint32_t uid;
        const char* sid;
        std::uint32_t kind;
    } cases[] = {
        {0, "S-1-5-18", eHKUSubkeyType_LocalSystem},
        {1, "S-1-5-21-0-0-0-1", eHKUSubkeyType_User},
        {1000, "S-1-5-21-0-0-0-1000", eHKUSubkeyType_User},
        {4294967294u, "S-1-5-21-0-0-0-4294967294", eHKUSubkeyType_User},
    };
    for (const auto& c : cases) {
        const std::string sid = sid_string_for_uid(c.uid);
        EXPECT_EQ(sid, c.sid);
        EXPECT_TRUE(is_valid_sid_string(sid));
        EXPECT_EQ(get_hku_subkey_type(sid), c.kind) << sid;
    }
    // The loop does not clear the log, so this one check covers the classification of all four
    // SIDs.
    EXPECT_EQ(log_.Count(), 0u);
}

TEST(HkuNames, KindNames) {
    EXPECT_STREQ(hku_subkey_type_name(0x000), "eHKUSubkeyType_None");
    EXPECT_STREQ(hku_subkey_type_name(0x001), "eHKUSubkeyType_User");
    EXPECT_STREQ(hku_subkey_type_name(0x002), "eHKUSubkeyType_UserClasses");
    EXPECT_STREQ(hku_subkey_type_name(0x100), "eHKUSubkeyType_Default");
    EXPECT_STREQ(hku_subkey_type_name(0x200), "eHKUSubkeyType_LocalSystem");
    EXPECT_STREQ(hku_subkey_type_name(0x400), "eHKUSubkeyType_LocalService");
    EXPECT_STREQ(hku_subkey_type_name(0x800), "eHKUSubkeyType_NetworkService");
    // 0x201 joins the User and LocalSystem bits. The function names a single kind, so a mask of
    // several comes out as "Unknown".
    EXPECT_STREQ(hku_subkey_type_name(0x201), "Unknown");
}

}  // namespace
}  // namespace okvlib::reg
