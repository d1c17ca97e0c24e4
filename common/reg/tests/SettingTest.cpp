/*
 * Checks how a setting finds its value among four sources, numbered 1, 2, 4 and 8 from the
 * strongest to the weakest: machine policy, user policy, local machine and local user. Most tests
 * store values directly through keys, read them through the setting, and compare the value, the
 * source it came from and the failure output. Others cover what a setting refuses to do, access to
 * a user's store through a SID, seeding of user values from machine defaults, and items that are
 * found by their values. The source argument of get is both input and output, so tests that use it
 * again set it first when they need a search over all the sources.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/reg/HkuSubkey.h"
#include "common/reg/Setting.h"
#include "common/reg/tests/Locators.h"
#include "common/reg/tests/RegFixture.h"
#include "platform/folders.h"
#include "platform/registry/UserSid.h"

namespace okvlib::reg {
namespace {

using SettingTest = testing::RegFixture;
using testing::ValuesLocator;

const char* const kPath = "Quillomark\\Tandemix";
const char* const kName = "LogLevel";
// Has the form of a user SID but names no user of the machine, so it serves to check how paths are
// built and how a stranger's store behaves.
const char* const kUserSid = "S-1-5-21-1-2-3-1001";

// The default is 99, which differs from the numbers Fill stores, so reading 99 shows that no
// source supplied the value.
setting Dword(std::uint32_t srcFlags, const char* defaultKey = nullptr,
              std::uint32_t mask = eHKUSubkeyType_User) {
    return setting(srcFlags, 0, kPath, nullptr, kName, data(std::uint32_t{99}), defaultKey, mask);
}

// The key of a source without SID, as the table of sources gives it.
key SourceKey(std::uint32_t source) {
    switch (source) {
        case eSource_Policy_HKLM:
            return key(HKEY_LOCAL_MACHINE, 0, "Software\\Policies\\Quillomark\\Tandemix");
        case eSource_Policy_HKCU:
            return key(HKEY_CURRENT_USER, 0, "Software\\Policies\\Quillomark\\Tandemix");
        case eSource_Local_HKLM:
            return key(HKEY_LOCAL_MACHINE, 0, "Software\\Quillomark\\Tandemix");
        default:
            return key(HKEY_CURRENT_USER, 0, "Software\\Quillomark\\Tandemix");
    }
}

// Each source present in `mask` holds the setting with its own number as the value.
void Fill(std::uint32_t mask) {
    for (const std::uint32_t source : {1u, 2u, 4u, 8u}) {
        if ((mask & source) != 0) {
            ASSERT_TRUE(SourceKey(source).set_value(kName, data(source), nullptr));
        }
    }
}

// Removes the values but leaves the keys in place. Results are ignored because a source without
// the value is an expected case.
void Empty() {
    for (const std::uint32_t source : {1u, 2u, 4u, 8u}) {
        SourceKey(source).delete_value(kName, nullptr, nullptr, nullptr);
    }
}

TEST_F(SettingTest, PrecedenceTable) {
    // The affect column holds the setting's sources from the strongest down to the one that
    // supplied the value. With 0xE present and flags 0xF, source 2 wins and affect is 1 + 2 = 0x3;
    // with 0x4 present and flags 0x5, source 4 wins and affect is 0x5. When the default is used,
    // it is all the setting's flags.
    const struct {
        std::uint32_t present;    // sources that hold a value
        std::uint32_t srcFlags;   // sources the setting comes from
        std::uint32_t requested;  // *peSrc on entry
        std::uint32_t source;     // *peSrc on return
        std::uint32_t value;
        std::uint32_t affect;
    } cases[] = {
        {0xF, 0xF, 0, 1, 1, 0x1},  {0xE, 0xF, 0, 2, 2, 0x3},
        {0xC, 0xF, 0, 4, 4, 0x7},  {0x8, 0xF, 0, 8, 8, 0xF},
        {0x0, 0xF, 0, 0, 99, 0xF}, {0xA, 0x5, 0, 0, 99, 0x5},  // never HKEY_CURRENT_USER
        {0x5, 0x5, 0, 1, 1, 0x1},  {0x4, 0x5, 0, 4, 4, 0x5},
        {0xC, 0xC, 0, 4, 4, 0x4},   // local HKLM before local HKCU
        {0x3, 0xC, 0, 0, 99, 0xC},  // policies not among the sources: not read
        {0xF, 0xF, 8, 8, 8, 0xF},   // a requested source only; affect as for none
        {0xF, 0xF, 4, 4, 4, 0xF},  {0x1, 0xF, 2, 0, 99, 0xF},
    };
    for (const auto& c : cases) {
        // The rows share one store, since the fixture is set up once for the whole test; without
        // this, values from the row before would still be found.
        Empty();
        Fill(c.present);
        const setting s = Dword(c.srcFlags);
        // A copy is passed because get overwrites it with the source that was used, or with 0 for
        // the default.
        std::uint32_t source = c.requested;
        std::uint32_t affect = 0;
        std::uint32_t failed = 9;
        const data value = s.get(&source, nullptr, nullptr, &affect, &failed);
        // The label gives the three masks in decimal, so the first row shows up as 15/15/0 in a
        // failure.
        const std::string row = std::to_string(c.present) + "/" + std::to_string(c.srcFlags) + "/" +
                                std::to_string(c.requested);
        EXPECT_EQ(failed, 0u) << row;
        EXPECT_EQ(source, c.source) << row;
        EXPECT_EQ(static_cast<std::uint32_t>(value), c.value) << row;
        EXPECT_EQ(affect, c.affect) << row;
    }
    // Falling back to the default is an ordinary result and must not log anything.
    EXPECT_EQ(log_.Count(), 0u);
}

TEST_F(SettingTest, SourceKeys) {
    // The mask also allows the local system account, as otherwise the last row, with S-1-5-18,
    // would be refused and yield an undefined key.
    const setting s = Dword(0xF, nullptr, eHKUSubkeyType_User | eHKUSubkeyType_LocalSystem);
    // A SID changes only the two user sources: they move from HKEY_CURRENT_USER to HKEY_USERS with
    // the SID as the first part of the path. Machine sources give the same key with or without
    // one.
    const struct {
        std::uint32_t source;
        const char* sid;
        HKEY root;
        const char* path;
    } cases[] = {
        {1, nullptr, HKEY_LOCAL_MACHINE, "Software\\Policies\\Quillomark\\Tandemix"},
        {2, nullptr, HKEY_CURRENT_USER, "Software\\Policies\\Quillomark\\Tandemix"},
        {4, nullptr, HKEY_LOCAL_MACHINE, "Software\\Quillomark\\Tandemix"},
        {8, "", HKEY_CURRENT_USER, "Software\\Quillomark\\Tandemix"},
        {1, kUserSid, HKEY_LOCAL_MACHINE, "Software\\Policies\\Quillomark\\Tandemix"},
        {2, kUserSid, HKEY_USERS, "S-1-5-21-1-2-3-1001\\Software\\Policies\\Quillomark\\Tandemix"},
        {4, kUserSid, HKEY_LOCAL_MACHINE, "Software\\Quillomark\\Tandemix"},
        {8, kUserSid, HKEY_USERS, "S-1-5-21-1-2-3-1001\\Software\\Quillomark\\Tandemix"},
        {8, "S-1-5-18", HKEY_USERS, "S-1-5-18\\Software\\Quillomark\\Tandemix"},
    };
    for (const auto& c : cases) {
        const key k = s.get_source_key(c.source, c.sid);
        EXPECT_EQ(k.get_root(), c.root) << c.source;
        EXPECT_EQ(k.get_path().str(), c.path) << c.source;
    }
    // These helpers map a source number without checking it against the setting: 0 gives no root,
    // and 0x10 still gives a machine root and a path. It is get_source_key that refuses a source
    // outside the setting's flags.
    EXPECT_EQ(s._get_source_root(0, nullptr), nullptr);
    EXPECT_EQ(s._get_source_root(0x10, nullptr), HKEY_LOCAL_MACHINE);
    EXPECT_EQ(s._get_source_path(0x10, nullptr).str(), "Software");
    EXPECT_STREQ(source_name(0x10), "Unknown");
    EXPECT_STREQ(source_name(8), "eSource_Local_HKCU");
}

// Which operations a check stops, and with which message.
enum Op : std::uint32_t { kGet = 1, kSet = 2, kDel = 4, kKey = 8, kInit = 16, kAll = 31 };

TEST_F(SettingTest, ValidationMatrix) {
    const ValuesLocator locator;
    // It has the type the settings expect, so a set in these rows can't be stopped by the type
    // check instead of the check under test.
    const data dword(std::uint32_t{5});
    // Each row breaks one rule and lists in stops the operations that must log its message. The
    // message is only the beginning of the logged text, as it is looked up as a fragment. The row
    // with stops 0 is the counterpart of the one before it: a wider mask lets the same SID
    // through, and no operation may complain.
    const struct Row {
        const char* what;
        setting s;
        std::uint32_t source;
        const char* sid;
        std::uint32_t stops;
        const char* message;
    } rows[] = {
        {"no sources", setting(0, 0, kPath, nullptr, kName, dword, nullptr, 1), 4, nullptr, kAll,
         "SrcFlags not specified. Path=\"Quillomark\\Tandemix\", ValueName=\"LogLevel\""},
        {"bad view", setting(0xF, 0x300, kPath, nullptr, kName, dword, nullptr, 1), 4, nullptr,
         kAll, "x64mapping value is incorrect. x64mapping=0x300(Unknown), Path="},
        {"undefined default", setting(0xF, 0, kPath, nullptr, kName, data(), nullptr, 1), 4,
         nullptr, kGet | kSet | kInit, "Default value is undefined. Path="},
        {"no SID kinds", setting(0xF, 0, kPath, nullptr, kName, dword, nullptr, 0), 4, nullptr,
         kAll, "HKUSubkeyTypeMask not specified."},
        {"SID kinds not allowed", setting(0xF, 0, kPath, nullptr, kName, dword, nullptr, 0x3), 4,
         nullptr, kAll, "HKUSubkeyTypeMask has not allowed fields. HKUSubkeyTypeMask=0x3,"},
        {"policy source", Dword(0xF), 1, nullptr, kSet | kDel,
         "Source must be local. eSrc=eSource_Policy_HKLM, Path="},
        {"source not among the setting's", Dword(0x4), 8, nullptr, kGet | kSet | kDel | kKey,
         "Source is not specified for this setting. eSrc=eSource_Local_HKCU, Path="},
        {"no source", Dword(0xF), 0, nullptr, kKey,
         "Source is not specified for this setting. eSrc=eSource_None,"},
        {"not a SID", Dword(0xF), 4, ".DEFAULT", kAll,
         "SID string is not valid. szSID=\".DEFAULT\", Path="},
        {"SID kind not allowed", Dword(0xF), 4, "S-1-5-18", kAll,
         "SID is not allowed by HKUSubkeyTypeMask. szSID=\"S-1-5-18\", Path="},
        {"SID kind allowed", Dword(0xF, nullptr, 0x201), 4, "S-1-5-18", 0,
         "SID is not allowed by HKUSubkeyTypeMask."},
        {"no item identifier", setting(0xF, 0, kPath, &locator, kName, dword, nullptr, 1), 4,
         nullptr, kGet | kSet | kDel, "The eitem_id parameter must be specified. Path="},
    };
    // The names must match the methods exactly, because they become part of the expected message.
    const std::pair<Op, const char*> ops[] = {{kGet, "get"},
                                              {kSet, "set"},
                                              {kDel, "del"},
                                              {kKey, "get_source_key"},
                                              {kInit, "init_default_for_user_value"}};
    for (const Row& row : rows) {
        for (const auto& [op, name] : ops) {
            // Without this, a message from an earlier operation or row could satisfy the check
            // below, or break it.
            log_.Clear();
            bool succeeded = false;
            // The order of operations matters: where a set does write a value, the del after it
            // removes it again, so a get in a later row still finds an empty store.
            switch (op) {
                case kGet: {
                    std::uint32_t source = row.source;
                    std::uint32_t failed = 9;
                    const data got = row.s.get(&source, row.sid, nullptr, nullptr, &failed);
                    // Even when a check stops it, get returns the setting's default, so success
                    // has to be judged by the failed output.
                    EXPECT_TRUE(got == row.s.get_default()) << row.what;
                    succeeded = failed == 0;
                    break;
                }
                case kSet:
                    succeeded = row.s.set(row.source, row.sid, nullptr, dword);
                    break;
                case kDel:
                    succeeded = row.s.del(row.source, row.sid, nullptr, nullptr);
                    break;
                case kKey:
                    succeeded = row.s.get_source_key(row.source, row.sid).is_defined();
                    break;
                default:
                    succeeded = row.s.init_default_for_user_value(row.sid);
                    break;
            }
            const std::string expected =
                std::string("okvlib::reg::setting::") + name + ": " + row.message;
            // An operation outside stops may still fail for some other reason. For it, only the
            // absence of this row's message is checked.
            const bool stopped = (row.stops & op) != 0;
            EXPECT_EQ(log_.Contains(expected), stopped) << row.what << " / " << name;
            if (stopped) {
                EXPECT_FALSE(succeeded) << row.what << " / " << name;
                // The last message logged by a stopped operation must have level 0.
                EXPECT_EQ(log_.Entries().back().level, 0u);
            }
        }
    }
}

// A null source pointer asks for a search over the setting's own sources, just as a source of 0
// does. The one flag here is 4, so the value 4 is found there, and no complaint about an
// unspecified source arises.
TEST_F(SettingTest, GetWithoutARequestedSourceChecksNoSource) {
    const setting s = Dword(0x4);
    Fill(0x4);
    std::uint32_t failed = 9;
    EXPECT_EQ(static_cast<std::uint32_t>(s.get(nullptr, nullptr, nullptr, nullptr, &failed)), 4u);
    EXPECT_EQ(failed, 0u);
}

TEST_F(SettingTest, WritesAndDeletesReachLocalSourcesOnly) {
    const setting s = Dword(0xF);
    EXPECT_TRUE(s.set(eSource_Local_HKCU, nullptr, nullptr, data(std::uint32_t{7})));
    std::uint32_t source = 0;
    EXPECT_EQ(static_cast<std::uint32_t>(s.get(&source, nullptr, nullptr, nullptr, nullptr)), 7u);
    EXPECT_EQ(source, 8u);

    // The setting takes its value type from its default, here a number, so the text "7" is refused
    // even though it looks like one.
    EXPECT_FALSE(s.set(eSource_Local_HKLM, nullptr, nullptr, data("7")));
    EXPECT_TRUE(log_.Contains(
        "okvlib::reg::setting::set: Passed value type does not match the setting value type. "
        "PassedValueType=REG_SZ, SettingValueType=REG_DWORD, Path=\"Quillomark\\Tandemix\", "
        "ValueName=\"LogLevel\""));
    EXPECT_FALSE(s.set(eSource_Local_HKLM, nullptr, nullptr, data()));
    EXPECT_TRUE(log_.Contains("okvlib::reg::setting::set: rData is undefined."));
    // Both refused writes stopped before reaching the registry: not even the key was created.
    EXPECT_FALSE(SourceKey(eSource_Local_HKLM).exists());  // nothing written

    std::uint32_t notFound = 9;
    EXPECT_TRUE(s.del(eSource_Local_HKCU, nullptr, nullptr, &notFound));
    EXPECT_EQ(notFound, 0u);
    EXPECT_FALSE(s.del(eSource_Local_HKCU, nullptr, nullptr, &notFound));
    EXPECT_EQ(notFound, 1u);
    // A missing key and a missing value look the same here: both return false and set notFound to
    // 1.
    EXPECT_FALSE(s.del(eSource_Local_HKLM, nullptr, nullptr, &notFound));  // no key either
    EXPECT_EQ(notFound, 1u);
}

TEST_F(SettingTest, AnUndefinedDefaultStopsReadsButNotDeletes) {
    const setting s(0xF, 0, kPath, nullptr, kName, data(), nullptr, 1);
    // The user source does hold the value 8, so the undefined result below comes from the check on
    // the default and not from an empty store.
    Fill(0x8);
    std::uint32_t failed = 0;
    const data got = s.get(nullptr, nullptr, nullptr, nullptr, &failed);
    EXPECT_FALSE(got.is_defined());
    EXPECT_EQ(failed, 1u);
    // Finding the key and deleting the value need no default, so both still work for such a
    // setting.
    EXPECT_TRUE(s.get_source_key(8, nullptr).is_defined());
    EXPECT_TRUE(s.del(8, nullptr, nullptr, nullptr));
}

TEST_F(SettingTest, AFailedReadIsToldFromAnAbsentValue) {
    // Nothing is stored yet, so this first read shows the plain case: the default, with failed
    // written to 0 and source left at 0.
    std::uint32_t failed = 9;
    std::uint32_t source = 0;
    EXPECT_EQ(
        static_cast<std::uint32_t>(Dword(0x4).get(&source, nullptr, nullptr, nullptr, &failed)),
        99u);
    EXPECT_EQ(failed, 0u);
    // The user's store is damaged: its read fails, which a caller must be able to tell apart.
    const std::string folder = platform::FolderPath(platform::Folder::UserConfig);
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/registry.db") << "not a database";
    source = 9;
    EXPECT_EQ(
        static_cast<std::uint32_t>(Dword(0xC).get(&source, nullptr, nullptr, nullptr, &failed)),
        99u);
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(source, 0u);
}

// A user's values through the user's SID: HKEY_USERS keeps each user's store under
// "S-1-22-1-<uid>", the one store that user's HKEY_CURRENT_USER is.
TEST_F(SettingTest, AUsersValuesThroughTheirSid) {
    const std::string sid = platform::registry::UserSid(geteuid());
    const setting s = Dword(0xF, "Quillomark\\Defaults");
    const key defaults(HKEY_LOCAL_MACHINE, 0, "Software\\Quillomark\\Defaults");
    ASSERT_TRUE(defaults.set_value(kName, data(std::uint32_t{3}), nullptr));

    // Seeded from the machine's default into the user's own store, and read from there.
    std::uint32_t source = 0;
    std::uint32_t failed = 9;
    EXPECT_EQ(static_cast<std::uint32_t>(s.get(&source, sid.c_str(), nullptr, nullptr, &failed)),
              3u);
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(source, std::uint32_t{eSource_Local_HKCU});
    // Reads the same value without the SID, to show that the seeded 3 went into the current user's
    // own store.
    EXPECT_EQ(static_cast<std::uint32_t>(
                  SourceKey(eSource_Local_HKCU).get_value(kName, nullptr, nullptr, nullptr)),
              3u);

    // A policy written below the SID is the user's policy, seen without it; a value written and
    // deleted through the SID is the user's own.
    const key policy(HKEY_USERS, 0, sid + "\\Software\\Policies\\Quillomark\\Tandemix");
    ASSERT_TRUE(policy.set_value(kName, data(std::uint32_t{7}), nullptr));
    // The read before left the local user source in this variable. Unless it is reset, only that
    // source would be read, and the policy value 7 would be missed.
    source = 0;
    EXPECT_EQ(static_cast<std::uint32_t>(s.get(&source, nullptr, nullptr, nullptr, &failed)), 7u);
    EXPECT_EQ(source, std::uint32_t{eSource_Policy_HKCU});
    ASSERT_TRUE(s.set(eSource_Local_HKCU, sid.c_str(), nullptr, data(std::uint32_t{5})));
    // The policy still holds 7, so the value 5 is read directly from the local key and not through
    // the setting, where the policy would win.
    EXPECT_EQ(static_cast<std::uint32_t>(
                  SourceKey(eSource_Local_HKCU).get_value(kName, nullptr, nullptr, nullptr)),
              5u);
    std::uint32_t notFound = 9;
    EXPECT_TRUE(s.del(eSource_Local_HKCU, sid.c_str(), nullptr, &notFound));
    EXPECT_EQ(notFound, 0u);
    EXPECT_FALSE(SourceKey(eSource_Local_HKCU).value_exists(kName, nullptr, nullptr));

    // A user SID that names no user of this machine holds nothing: no value and no failure on a
    // read, a failed write.
    for (const char* stranger : {kUserSid, "S-1-22-1-4000000000"}) {
        SCOPED_TRACE(stranger);
        // Set again in each round because get overwrites it with 0. As one source is named, the
        // machine's default of 3 plays no part, and the result is the setting's own 99.
        source = eSource_Local_HKCU;
        EXPECT_EQ(static_cast<std::uint32_t>(s.get(&source, stranger, nullptr, nullptr, &failed)),
                  99u);
        EXPECT_EQ(failed, 0u);
        EXPECT_EQ(source, 0u);
        EXPECT_FALSE(s.set(eSource_Local_HKCU, stranger, nullptr, data(std::uint32_t{1})));
    }
}

TEST_F(SettingTest, UserValuesAreSeededFromMachineDefaults) {
    const setting s = Dword(0xC, "Quillomark\\Defaults");
    const key defaults(HKEY_LOCAL_MACHINE, 0, "Software\\Quillomark\\Defaults");
    ASSERT_TRUE(defaults.set_value(kName, data(std::uint32_t{3}), nullptr));

    // A requested source is read alone: nothing is seeded.
    std::uint32_t source = eSource_Local_HKCU;
    EXPECT_EQ(static_cast<std::uint32_t>(s.get(&source, nullptr, nullptr, nullptr, nullptr)), 99u);
    EXPECT_FALSE(SourceKey(eSource_Local_HKCU).value_exists(kName, nullptr, nullptr));

    // Now all the sources are searched. Neither local source has the value, so the 3 from the
    // default key is copied to the user and reported as coming from source 8.
    source = 0;
    EXPECT_EQ(static_cast<std::uint32_t>(s.get(&source, nullptr, nullptr, nullptr, nullptr)), 3u);
    EXPECT_EQ(source, 8u);

    // A user who has the value keeps it.
    ASSERT_TRUE(s.set(eSource_Local_HKCU, nullptr, nullptr, data(std::uint32_t{5})));
    // Returns true although nothing is copied: the user's 5 stays, and the machine's default stays
    // at 3.
    EXPECT_TRUE(s.init_default_for_user_value(nullptr));
    EXPECT_EQ(static_cast<std::uint32_t>(
                  SourceKey(eSource_Local_HKCU).get_value(kName, nullptr, nullptr, nullptr)),
              5u);

    // The default becomes text while the setting expects a number. The call fails even though the
    // user already has a value, so the type is checked in that case too.
    ASSERT_TRUE(defaults.set_value(kName, data("3"), nullptr));
    EXPECT_FALSE(s.init_default_for_user_value(nullptr));
    EXPECT_TRUE(log_.Contains(
        "okvlib::reg::setting::init_default_for_user_value: Default value type does not match "
        "the setting value type. DefaultKey=\"Software\\Quillomark\\Defaults\", "
        "DefaultValueType=REG_SZ, SettingValueType=REG_DWORD"));
    // A setting without the local user source has nothing to seed, so it succeeds even with the
    // default of the wrong type still in place. The same holds for a setting with no default key.
    EXPECT_TRUE(Dword(0x4, "Quillomark\\Defaults").init_default_for_user_value(nullptr));
    EXPECT_TRUE(Dword(0xC).init_default_for_user_value(nullptr));
}

TEST_F(SettingTest, ItemsThroughALocator) {
    // With a locator, the path names a parent whose subkeys are the items, and each access needs
    // an identifier that tells which item is meant.
    const ValuesLocator locator;
    const setting s(0xF, 0, "Quillomark\\Servers", &locator, "Enabled", data(std::uint32_t{0}),
                    "Quillomark\\ServerDefaults", eHKUSubkeyType_User);
    value_map alpha;
    alpha["Host"] = data("alpha");
    alpha["Port"] = data(std::uint32_t{80});
    // Carries the values that identify the item, along with the subkey name used when the item has
    // to be created.
    const eitem_id_loc_values_match_pol_values alphaId(alpha, "Alpha");

    ASSERT_TRUE(s.set(eSource_Local_HKLM, nullptr, &alphaId, data(std::uint32_t{1})));
    const key item(HKEY_LOCAL_MACHINE, 0, "Software\\Quillomark\\Servers\\Alpha");
    // Writing "Enabled" created the item and stored its identifying values as well. Without them,
    // a later search by values could not find it.
    EXPECT_EQ(static_cast<std::string>(item.get_value("Host", nullptr, nullptr, nullptr)), "alpha");

    // A policy item under another subkey name, found by its values, wins.
    const key policyItem(HKEY_LOCAL_MACHINE, 0, "Software\\Policies\\Quillomark\\Servers\\P1");
    ASSERT_TRUE(policyItem.set_values(alpha, nullptr));
    // The same Host and Port under the name P1 make this the policy version of Alpha, so its 2
    // wins over the local 1.
    ASSERT_TRUE(policyItem.set_value("Enabled", data(std::uint32_t{2}), nullptr));
    std::uint32_t source = 0;
    std::uint32_t failed = 9;
    EXPECT_EQ(static_cast<std::uint32_t>(s.get(&source, nullptr, &alphaId, nullptr, &failed)), 2u);
    EXPECT_EQ(source, 1u);
    EXPECT_EQ(failed, 0u);

    // Beta shares Port 80 with Alpha and differs only in Host. A partial match is not enough: the
    // read returns the default 0, and the delete reports notFound without touching Alpha.
    value_map beta = alpha;
    beta["Host"] = data("beta");
    const eitem_id_loc_values_match_pol_values betaId(beta, "Beta");
    EXPECT_EQ(static_cast<std::uint32_t>(s.get(&source, nullptr, &betaId, nullptr, &failed)), 0u);
    EXPECT_EQ(source, 0u);
    EXPECT_EQ(failed, 0u);
    std::uint32_t notFound = 0;
    EXPECT_FALSE(s.del(eSource_Local_HKLM, nullptr, &betaId, &notFound));
    EXPECT_EQ(notFound, 1u);
    EXPECT_TRUE(s.del(eSource_Local_HKLM, nullptr, &alphaId, &notFound));
    EXPECT_FALSE(item.value_exists("Enabled", nullptr, nullptr));

    // Per-user defaults of each item are copied into the user's items.
    const key defaults(HKEY_LOCAL_MACHINE, 0, "Software\\Quillomark\\ServerDefaults\\Beta");
    ASSERT_TRUE(defaults.set_values(beta, nullptr));
    ASSERT_TRUE(defaults.set_value("Enabled", data(std::uint32_t{4}), nullptr));
    // This item has identifying values but no "Enabled", so there is nothing to copy from it, and
    // the user must not get an empty item of that name.
    ASSERT_TRUE(key(HKEY_LOCAL_MACHINE, 0, "Software\\Quillomark\\ServerDefaults\\NoValue")
                    .set_values(alpha, nullptr));
    EXPECT_TRUE(s.init_default_for_user_value(nullptr));
    const key userItem(HKEY_CURRENT_USER, 0, "Software\\Quillomark\\Servers\\Beta");
    EXPECT_EQ(static_cast<std::uint32_t>(userItem.get_value("Enabled", nullptr, nullptr, nullptr)),
              4u);
    EXPECT_FALSE(key(HKEY_CURRENT_USER, 0, "Software\\Quillomark\\Servers\\NoValue").exists());
}

TEST_F(SettingTest, Equality) {
    // One and same are separate objects built alike, while other is built from a different list of
    // names. This tells comparison by content from comparison by address.
    const ValuesLocator one;
    const ValuesLocator same;
    const ValuesLocator other({"Host"});
    auto make = [](const char* path, const char* name, const eitem* locator) {
        return setting(0xF, 0, path, locator, name, data(std::uint32_t{1}), nullptr, 1);
    };
    EXPECT_TRUE(make("A", "V", nullptr) == make("a", "v", nullptr));
    // The two differ in source flags, view, default value and its type, default key and SID mask,
    // and are still equal. Only the path, the value name and the locator count, and the first two
    // ignore case.
    EXPECT_TRUE(make("A", "V", nullptr) ==
                setting(0x1, 0x100, "A", nullptr, "V", data("x"), "D", 0x200));
    EXPECT_FALSE(make("A", "V", nullptr) == make("B", "V", nullptr));
    EXPECT_FALSE(make("A", "V", nullptr) == make("A", "W", nullptr));
    EXPECT_FALSE(make("A", "V", nullptr) == make("A", "V", &one));
    EXPECT_TRUE(make("A", "V", &one) == make("A", "V", &same));
    EXPECT_TRUE(make("A", "V", &one) != make("A", "V", &other));
}

// The message expected here comes from the helper that works out the affected sources, not from
// the check in get that ValidationMatrix covers. The affect output is still written: it goes from
// 9 to 0.
TEST_F(SettingTest, NoSourcesLogTheEmptySetOnGet) {
    const setting s(0, 0, kPath, nullptr, kName, data(std::uint32_t{1}), nullptr, 1);
    std::uint32_t affect = 9;
    s.get(nullptr, nullptr, nullptr, &affect, nullptr);
    EXPECT_EQ(affect, 0u);
    EXPECT_TRUE(
        log_.Contains("okvlib::reg::setting::_get_affect_sources: AffectSources can not "
                      "be zero. eSrc=eSource_None, SettingSrcFlags=0"));
}

}  // namespace
}  // namespace okvlib::reg
