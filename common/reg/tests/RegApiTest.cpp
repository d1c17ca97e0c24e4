/*
 * Runs the api wrapper against the registry store and checks what each call reports through its
 * out-flags and through the log. A call takes a key handle, writes 0 or 1 to the flags it is
 * given, and logs failures but not ordinary answers such as a missing key or a key deleted while
 * open. Handles come from create_key or open_key, mostly into a reg_key_holder, and are then
 * passed on to the value, enumeration, deletion and notification calls. The log_ member is shared
 * within a test, so tests clear it before a step whose messages they count.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "common/Handle.h"
#include "common/reg/RegApi.h"
#include "common/reg/tests/RegFixture.h"
#include "platform/registry/Registry.h"

namespace okvlib::reg {
namespace {

namespace store = platform::registry;
using ApiTest = testing::RegFixture;

// What an operation reported.
struct Flags {
    // 9 is neither of the two values a call writes. In an expected row it marks a flag that the
    // operation is not given, so it must still be 9 afterwards.
    std::uint32_t failed = 9;
    std::uint32_t notFound = 9;
    std::uint32_t deleted = 9;
    std::uint32_t extra = 9;  // exists or no more items
};

constexpr const char* kProduct = "SOFTWARE\\Quillomark\\Tandemix";

TEST_F(ApiTest, OutcomeTable) {
    api access;
    reg_key_holder product;
    Flags f;
    // The rows below work on this key. It holds exactly one value and no subkeys, and no row
    // changes that, which is what makes the enumeration indexes in the last rows correct.
    access.create_key(HKEY_LOCAL_MACHINE, kProduct, 0, product.out(), &f.failed, &f.deleted);
    ASSERT_NE(product.get(), nullptr);
    const std::uint32_t one = 1;
    access.set_value(product.get(), "Present", store::REG_DWORD,
                     reinterpret_cast<const std::uint8_t*>(&one), 4, &f.failed, &f.deleted);
    ASSERT_EQ(f.failed, 0u);

    // Each row: an operation, and the flags it must leave (failed, not found, deleted, extra).
    const struct Row {
        const char* what;
        // The lambdas capture the api object and the product key by reference, so both must
        // outlive the table.
        std::function<void(Flags&)> call;
        Flags expected;
        // True in just the rows that expect failed to be 1; a missing key or value is an answer,
        // not an error.
        bool logged;
    } rows[] = {
        {"key exists",
         [&](Flags& r) {
             access.check_key_existence(HKEY_LOCAL_MACHINE, kProduct, 0, &r.extra, &r.failed,
                                        &r.deleted);
         },
         {0, 9, 0, 1},
         false},
        {"key missing",
         [&](Flags& r) {
             access.check_key_existence(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", 0, &r.extra,
                                        &r.failed, &r.deleted);
         },
         {0, 9, 0, 0},
         false},
        {"root exists without a call",
         [&](Flags& r) {
             // A null subkey means the root handle itself, which is reported as existing.
             access.check_key_existence(HKEY_LOCAL_MACHINE, nullptr, 0, &r.extra, &r.failed,
                                        &r.deleted);
         },
         {0, 9, 0, 1},
         false},
        {"bad mapping",
         [&](Flags& r) {
             HKEY opened = nullptr;
             // 0x300 is not an accepted mapping, so the call fails on its parameter although the
             // key exists.
             access.open_key(HKEY_LOCAL_MACHINE, kProduct, 0x300, &opened, &r.failed, &r.notFound,
                             &r.deleted);
         },
         {1, 0, 0, 9},
         true},
        {"null key",
         [&](Flags& r) {
             HKEY opened = nullptr;
             // Without a parent handle nothing can be looked up, so this is a failure and not a
             // missing key.
             access.open_key(nullptr, kProduct, 0, &opened, &r.failed, &r.notFound, &r.deleted);
         },
         {1, 0, 0, 9},
         true},
        {"open missing",
         [&](Flags& r) {
             HKEY opened = nullptr;
             // The same call with a valid but absent path sets only the not-found flag and leaves
             // the log empty.
             access.open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", 0, &opened, &r.failed,
                             &r.notFound, &r.deleted);
         },
         {0, 1, 0, 9},
         false},
        {"open a bad path",
         [&](Flags& r) {
             HKEY opened = nullptr;
             // The path reaches the call with a doubled inner backslash. It is reported as a
             // failure and not as a missing key, so a caller can tell a malformed path from an
             // absent one.
             access.open_key_rw(HKEY_LOCAL_MACHINE, "A\\\\B", 0, &opened, &r.failed, &r.notFound,
                                &r.deleted);
         },
         {1, 0, 0, 9},
         true},
        {"root this store does not keep",
         [&](Flags& r) {
             HKEY opened = nullptr;
             // An unsupported root is a failure too; reporting it as not found would suggest that
             // the key could be created.
             access.open_key(HKEY_CLASSES_ROOT, "CLSID", 0, &opened, &r.failed, &r.notFound,
                             &r.deleted);
         },
         {1, 0, 0, 9},
         true},
        {"create without a subkey",
         [&](Flags& r) {
             HKEY created = nullptr;
             // Create refuses a null subkey even on a root, although open and the existence check
             // accept one there.
             access.create_key(HKEY_LOCAL_MACHINE, nullptr, 0, &created, &r.failed, &r.deleted);
         },
         {1, 9, 0, 9},
         true},
        {"delete an empty subkey",
         [&](Flags& r) {
             // An empty subkey would name the product key itself, so the call is refused instead
             // of deleting the key it was handed.
             access.delete_key(product.get(), "", 0, &r.failed, &r.notFound, &r.deleted);
         },
         {1, 0, 0, 9},
         true},
        {"delete missing",
         [&](Flags& r) {
             access.delete_key(product.get(), "Missing", 0, &r.failed, &r.notFound, &r.deleted);
         },
         {0, 1, 0, 9},
         false},
        {"delete tree missing",
         [&](Flags& r) {
             access.delete_tree(product.get(), "Missing", 0, &r.failed, &r.notFound, &r.deleted);
         },
         {0, 1, 0, 9},
         false},
        {"value exists",
         [&](Flags& r) {
             // The value was stored as "Present"; the lower-case query finds it because value
             // names ignore case.
             access.check_value_existence(product.get(), "present", &r.extra, &r.failed,
                                          &r.deleted);
         },
         {0, 9, 0, 1},
         false},
        {"value missing",
         [&](Flags& r) {
             access.check_value_existence(product.get(), "Absent", &r.extra, &r.failed, &r.deleted);
         },
         {0, 9, 0, 0},
         false},
        {"value of a null key",
         [&](Flags& r) {
             // The exists flag is still written, as 0, when the call fails, so it has to be read
             // together with failed.
             access.check_value_existence(nullptr, "Absent", &r.extra, &r.failed, &r.deleted);
         },
         {1, 9, 0, 0},
         true},
        {"query missing",
         [&](Flags& r) {
             std::uint32_t size = 0;
             // Type and data may both be null when only the size is wanted; the missing value is
             // still noticed.
             access.query_value(product.get(), "Absent", nullptr, nullptr, &size, &r.failed,
                                &r.notFound, &r.deleted);
         },
         {0, 1, 0, 9},
         false},
        {"query into a buffer too small",
         [&](Flags& r) {
             std::uint8_t byte = 0;
             std::uint32_t size = 1;
             // The value holds four bytes and the buffer offers one. A short buffer counts as a
             // plain failure and is logged, so callers must ask for the size first or bring enough
             // room.
             access.query_value(product.get(), "Present", nullptr, &byte, &size, &r.failed,
                                &r.notFound, &r.deleted);
         },
         {1, 0, 0, 9},
         true},
        {"query data without a size",
         [&](Flags& r) {
             std::uint8_t byte = 0;
             // A data buffer without a size pointer leaves the call no way to know its capacity,
             // so it is refused.
             access.query_value(product.get(), "Present", nullptr, &byte, nullptr, &r.failed,
                                &r.notFound, &r.deleted);
         },
         {1, 0, 0, 9},
         true},
        {"set null data with a size",
         [&](Flags& r) {
             // Null data is refused here because the size promises three bytes.
             access.set_value(product.get(), "X", store::REG_BINARY, nullptr, 3, &r.failed,
                              &r.deleted);
         },
         {1, 9, 0, 9},
         true},
        {"delete a missing value",
         [&](Flags& r) {
             access.delete_value(product.get(), "Absent", &r.failed, &r.notFound, &r.deleted);
         },
         {0, 1, 0, 9},
         false},
        {"enumerate past the end",
         [&](Flags& r) {
             std::string name;
             // The key has no subkeys, so index 0 is already past the end; that sets the
             // no-more-items flag and not failed.
             access.enum_key(product.get(), 0, name, &r.extra, &r.failed, &r.deleted);
         },
         {0, 9, 0, 1},
         false},
        {"enumerate values past the end",
         [&](Flags& r) {
             std::string name;
             // Index 0 is "Present", which makes 1 the first index past the end. Type, data and
             // size are optional here.
             access.enum_value(product.get(), 1, name, nullptr, nullptr, nullptr, &r.extra,
                               &r.failed, &r.deleted);
         },
         {0, 9, 0, 1},
         false},
        {"enumerate a null key",
         [&](Flags& r) {
             std::string name;
             // A null key must not look like the end of a list: no-more-items stays 0 and failed
             // is 1, so a loop that tests only the first flag would not stop.
             access.enum_key(nullptr, 0, name, &r.extra, &r.failed, &r.deleted);
         },
         {1, 9, 0, 0},
         true},
    };
    // Each row starts with an empty log and flags back at 9, so no result can leak in from the row
    // before.
    for (const Row& row : rows) {
        log_.Clear();
        Flags got;
        row.call(got);
        EXPECT_EQ(got.failed, row.expected.failed) << row.what;
        EXPECT_EQ(got.notFound, row.expected.notFound) << row.what;
        EXPECT_EQ(got.deleted, row.expected.deleted) << row.what;
        EXPECT_EQ(got.extra, row.expected.extra) << row.what;
        EXPECT_EQ(log_.Count() != 0, row.logged) << row.what;
        // Every message has level 0 and begins with the qualified name of the api class, which
        // shows where it came from.
        for (const auto& entry : log_.Entries()) {
            EXPECT_EQ(entry.level, 0u) << row.what;
            EXPECT_EQ(entry.text.rfind("okvlib::reg::api::", 0), 0u) << entry.text;
        }
    }
}

TEST_F(ApiTest, MessagesNameTheCallAndItsArguments) {
    api access;
    HKEY opened = nullptr;
    std::uint32_t failed = 0;
    // The last two out-flags are null: callers may leave out the ones they do not need.
    access.open_key(HKEY_LOCAL_MACHINE, kProduct, 0x300, &opened, &failed, nullptr, nullptr);
    EXPECT_TRUE(log_.Contains(
        "okvlib::reg::api::open_key: Invalid parameter. hKey=0000000080000002(HKEY_LOCAL_MACHINE), "
        "Subkey=\"SOFTWARE\\Quillomark\\Tandemix\", dwX64Mapping=0x300(Unknown)"));
    // Opening a root with a null subkey hands back the same root handle, so the plain variable
    // leaks nothing.
    access.open_key(HKEY_USERS, nullptr, 0, &opened, &failed, nullptr, nullptr);
    EXPECT_EQ(opened, HKEY_USERS);
    // 0x100 passes the mapping check, so this failure comes from the create call itself. Error 2
    // is the Windows code for a file or key not found, and the message carries it next to the
    // arguments.
    access.create_key(HKEY_USERS, "S-1-5-18", 0x100, &opened, &failed, nullptr);
    EXPECT_TRUE(
        log_.Contains("okvlib::reg::api::create_key: Failed to call RegCreateKeyExW(). Error=2, "
                      "hKey=0000000080000003(HKEY_USERS), Subkey=\"S-1-5-18\", "
                      "dwX64Mapping=0x100(KEY_WOW64_64KEY)"));
    // A null subkey is printed as <NULL>, which tells it apart from an empty string in the log.
    access.delete_key(HKEY_LOCAL_MACHINE, nullptr, 0, &failed, nullptr, nullptr);
    EXPECT_TRUE(
        log_.Contains("okvlib::reg::api::delete_key: Invalid parameter. "
                      "hKey=0000000080000002(HKEY_LOCAL_MACHINE), Subkey=\"<NULL>\""));
    // The key is checked first, so the message names the null handle even though the value name is
    // null as well.
    access.set_value(nullptr, nullptr, 4, nullptr, 0, &failed, nullptr);
    EXPECT_TRUE(log_.Contains("okvlib::reg::api::set_value: hKey is NULL. Value=\"<NULL>\""));
}

TEST_F(ApiTest, TheEmptySubkeyOfARootIsTheRootItself) {
    api access;
    std::uint32_t failed = 9;
    std::uint32_t notFound = 9;
    std::uint32_t deleted = 9;
    {
        reg_key_holder opened;
        access.open_key(HKEY_LOCAL_MACHINE, "", 0, opened.out(), &failed, &notFound, &deleted);
        EXPECT_EQ(opened.get(), HKEY_LOCAL_MACHINE);
        // The flags are unsigned, and a call writes 0 or 1, so a sum of 0 means that all three are
        // 0.
        EXPECT_EQ(failed + notFound + deleted, 0u);
    }  // the holder leaves the root alone
    reg_key_holder created;
    access.create_key(HKEY_LOCAL_MACHINE, "", 0, created.out(), &failed, &deleted);
    EXPECT_EQ(created.get(), HKEY_LOCAL_MACHINE);
    reg_key_holder again;
    // Creating a key below the root still works after the first holder has ended, so the root
    // handle was not closed.
    access.create_key(HKEY_LOCAL_MACHINE, "Software", 0, again.out(), &failed, &deleted);
    EXPECT_NE(again.get(), nullptr);
}

TEST_F(ApiTest, DeleteTreeRemovesAllSixKeys) {
    api access;
    std::uint32_t failed = 0;
    std::uint32_t notFound = 0;
    std::uint32_t deleted = 0;
    // Four paths make six keys: Top and Top\Two are created on the way to the deeper ones.
    const char* const keys[] = {"Top\\One", "Top\\Two\\Deep1", "Top\\Two\\Deep2", "Top\\Three"};
    for (const char* path : keys) {
        reg_key_holder created;
        access.create_key(HKEY_LOCAL_MACHINE, (std::string("Software\\") + path).c_str(), 0,
                          created.out(), &failed, &deleted);
        ASSERT_NE(created.get(), nullptr);
        const std::uint8_t byte = 1;
        // Each leaf gets a value, so the deletion has to cope with keys that are not empty.
        access.set_value(created.get(), "V", platform::registry::REG_BINARY, &byte, 1, &failed,
                         &deleted);
    }
    reg_key_holder software;
    access.open_key(HKEY_LOCAL_MACHINE, "Software", 0, software.out(), &failed, &notFound,
                    &deleted);
    // The named key goes as well as everything below it, which is why Top itself is in the list
    // checked next.
    access.delete_tree(software.get(), "Top", 0, &failed, &notFound, &deleted);
    EXPECT_EQ(failed + notFound + deleted, 0u);
    for (const char* path :
         {"Top", "Top\\One", "Top\\Two", "Top\\Two\\Deep1", "Top\\Two\\Deep2", "Top\\Three"}) {
        // Starting from 9 makes sure that the 0 expected below was written by the call.
        std::uint32_t exists = 9;
        access.check_key_existence(software.get(), path, 0, &exists, &failed, &deleted);
        EXPECT_EQ(exists, 0u) << path;
    }
    // The stale entry shows that the list is replaced and not appended to. An empty result also
    // means that nothing but Top was under Software.
    std::list<std::string> names{"stale"};
    access.enum_key_names(software.get(), names, &failed, &deleted);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(log_.Count(), 0u);
}

TEST_F(ApiTest, EnumerationsAndLongValueNames) {
    api access;
    reg_key_holder key;
    std::uint32_t failed = 0;
    std::uint32_t deleted = 0;
    access.create_key(HKEY_CURRENT_USER, "Software\\Names", 0, key.out(), &failed, &deleted);
    ASSERT_NE(key.get(), nullptr);
    // 300 characters are more than the first, short attempt at reading a name can hold, so this
    // name forces the second attempt.
    const std::string longName(300, 'n');
    // The text is 104 characters but 108 bytes in UTF-8, so a length counted in the wrong unit
    // would cut or pad the name.
    const std::string wideName = std::string(100, 'x') + "Ключ";  // more bytes than characters
    for (const std::string& name : {std::string("Short"), longName, wideName}) {
        const std::uint8_t bytes[] = {1, 2, 3};
        access.set_value(key.get(), name.c_str(), platform::registry::REG_BINARY, bytes, 3, &failed,
                         &deleted);
        ASSERT_EQ(failed, 0u);
        reg_key_holder sub;
        // Key names may have at most 255 characters on Windows, unlike value names, so the long
        // one is cut to 200 and becomes 201 with the K. The wide name has only 108 bytes, so the
        // cut never splits a character.
        access.create_key(key.get(), ("K" + name.substr(0, 200)).c_str(), 0, sub.out(), &failed,
                          &deleted);
    }
    std::string name;
    std::uint32_t type = 0;
    std::uint8_t buffer[2] = {};
    std::uint32_t size = sizeof(buffer);
    std::uint32_t noMore = 0;
    // The second value's name needs the long attempt; the caller's size must still hold then.
    access.enum_value(key.get(), 1, name, &type, buffer, &size, &noMore, &failed, &deleted);
    EXPECT_EQ(failed, 1u);  // three bytes do not fit in two
    // The size is both input and output, so it is set again after the failed call: capacity going
    // in, bytes stored coming out.
    size = 3;
    std::uint8_t three[3] = {};
    access.enum_value(key.get(), 1, name, &type, three, &size, &noMore, &failed, &deleted);
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(name, longName);
    EXPECT_EQ(type, platform::registry::REG_BINARY);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(three[2], 3);

    std::list<std::string> names;
    access.enum_value_names(key.get(), names, &failed, &deleted);
    // Values come back in the order in which they were set.
    EXPECT_EQ(names, (std::list<std::string>{"Short", longName, wideName}));
    access.enum_key_names(key.get(), names, &failed, &deleted);
    // The list still held three value names, so a count of three also shows that it was cleared
    // first.
    EXPECT_EQ(names.size(), 3u);
}

TEST_F(ApiTest, AKeyDeletedWhileOpenIsReportedAndNotLogged) {
    api access;
    reg_key_holder key;
    std::uint32_t failed = 0;
    std::uint32_t notFound = 0;
    std::uint32_t deleted = 0;
    // One call creates both Gone and Child. The handle opened next refers to the parent, and both
    // handles stay open through the deletion.
    access.create_key(HKEY_CURRENT_USER, "Software\\Gone\\Child", 0, key.out(), &failed, &deleted);
    reg_key_holder gone;
    access.open_key(HKEY_CURRENT_USER, "Software\\Gone", 0, gone.out(), &failed, &notFound,
                    &deleted);
    ASSERT_NE(gone.get(), nullptr);
    // The tree is removed through the platform layer and not through the api object, as another
    // program would do it, leaving the wrapper with handles to keys that are gone.
    ASSERT_EQ(platform::registry::DeleteTree(HKEY_CURRENT_USER, "Software\\Gone"), 0u);
    log_.Clear();

    std::list<std::string> names{"stale"};
    // The list is emptied even though nothing could be read, so a caller never mistakes old names
    // for current ones.
    access.enum_key_names(gone.get(), names, &failed, &deleted);
    EXPECT_EQ(deleted, 1u);
    EXPECT_TRUE(names.empty());
    access.query_value(gone.get(), "V", nullptr, nullptr, nullptr, &failed, &notFound, &deleted);
    EXPECT_EQ(deleted, 1u);
    HKEY child = nullptr;
    // Child is gone as well, but the call reports the deleted parent, since the handle itself is
    // no longer usable.
    access.open_key(gone.get(), "Child", 0, &child, &failed, &notFound, &deleted);
    EXPECT_EQ(deleted, 1u);
    access.delete_tree(gone.get(), "Child", 0, &failed, &notFound, &deleted);
    EXPECT_EQ(deleted, 1u);
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(log_.Count(), 0u);
}

TEST_F(ApiTest, NotifyChangeSignalsTheEvent) {
    api access;
    reg_key_holder key;
    std::uint32_t failed = 0;
    std::uint32_t deleted = 0;
    access.create_key(HKEY_CURRENT_USER, "Software\\Watched", 0, key.out(), &failed, &deleted);
    CHandle event(platform::CreateEventObject(true, false));
    // The watch has to be registered before the value is set, because a change made earlier would
    // not signal the event.
    access.notify_change(key.get(), false, platform::registry::REG_NOTIFY_CHANGE_LAST_SET,
                         event.Get(), &failed, &deleted);
    ASSERT_EQ(failed, 0u);
    const std::uint32_t value = 1;
    access.set_value(key.get(), "V", platform::registry::REG_DWORD,
                     reinterpret_cast<const std::uint8_t*>(&value), 4, &failed, &deleted);
    // The wait ends as soon as the event is signalled; the timeout only keeps a lost notification
    // from hanging the test.
    EXPECT_EQ(platform::WaitForObject(event.Get(), 10000), platform::WAIT_OBJECT_0);

    // A filter of 0 selects no kind of change, so the call is refused, and the message prints both
    // arguments.
    access.notify_change(key.get(), true, 0, event.Get(), &failed, &deleted);
    EXPECT_EQ(failed, 1u);
    EXPECT_TRUE(log_.Contains("bWatchSubtree=TRUE, dwNotifyFilter=0"));
}

TEST_F(ApiTest, ThePolicySectionIsNeverAvailable) {
    api access;
    for (int attempt = 0; attempt < 2; ++attempt) {  // tried again on each call
        log_.Clear();
        // A non-null start value shows that the call resets the handle to null when it fails.
        HANDLE section = reinterpret_cast<HANDLE>(1);
        std::uint32_t failed = 0;
        access.lock_policy_section(true, &section, &failed);
        EXPECT_EQ(section, nullptr);
        EXPECT_EQ(failed, 1u);
        // Error 126 is the Windows code for a module that could not be found. The log was cleared
        // above, so the message belongs to this attempt.
        EXPECT_TRUE(log_.Contains(
            "okvlib::reg::api::lock_policy_section: Failed to call LoadLibraryW(). Error=126"));
    }
    std::uint32_t failed = 0;
    access.unlock_policy_section(nullptr, &failed);
    EXPECT_EQ(failed, 1u);
    EXPECT_TRUE(log_.Contains("okvlib::reg::api::unlock_policy_section: Handle is NULL"));
    // A non-null handle passes the first check and stops at the missing function pointer, so the
    // made-up value is never used as a real handle.
    access.unlock_policy_section(reinterpret_cast<HANDLE>(1), &failed);
    EXPECT_EQ(failed, 1u);
    EXPECT_TRUE(log_.Contains("Pointer to LeaveCriticalPolicySection function is NULL"));
}

TEST_F(ApiTest, ConversionsKeepEveryCharacter) {
    api access;
    // The long row has 4001 UTF-16 units but 4003 UTF-8 bytes, with the euro sign last, so a
    // buffer sized in the wrong unit would lose it. The emoji needs a surrogate pair.
    const struct {
        std::string narrow;
        std::u16string wide;
    } cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"é€Ключ", u"é€Ключ"},
        {"😀x", u"😀x"},
        {std::string(4000, 'a') + "€", std::u16string(4000, u'a') + u"€"},
    };
    for (const auto& c : cases) {
        // Both outputs start with old text, so the empty row passes only if the conversion
        // overwrites its target.
        std::string narrow = "stale";
        std::u16string wide = u"stale";
        std::uint32_t failed = 9;
        access.wstring_to_string(c.wide, narrow, &failed);
        EXPECT_EQ(failed, 0u);
        EXPECT_EQ(narrow, c.narrow);
        access.string_to_wstring(c.narrow, wide, &failed);
        EXPECT_EQ(failed, 0u);
        EXPECT_EQ(wide, c.wide);
    }
    std::string narrow;
    // The explicit length keeps the NUL and "cd" in the input; without it the string would end at
    // "ab" before the call.
    access.wstring_to_string(std::u16string(u"ab\0cd", 5), narrow, nullptr);
    EXPECT_EQ(narrow, "ab");  // cut at the first NUL
    std::u16string wide;
    access.string_to_wstring("\xFF", wide, nullptr);
    EXPECT_EQ(wide, u"\uFFFD");  // ill-formed input is replaced, never fatal
}

}  // namespace
}  // namespace okvlib::reg
