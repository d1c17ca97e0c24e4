/*
 * Runs the registry calls against a store of its own for each case and checks both the error codes
 * and the state they leave behind. RegistryFixture points TANDEMIX_ROOT at a new temporary folder
 * before a case and removes it afterwards, so no case may count on keys made by another. A typical
 * case creates a key, changes it through one handle and reads it back through a second handle,
 * another root or another spelling of the path. The Key wrapper closes its handle at the end of
 * its scope and again whenever Out() is called, so reusing one Key gives up the handle it held.
 * Steps that later lines depend on use ASSERT, which ends the case; the others use EXPECT and let
 * it go on.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/registry/UserSid.h"
#include "platform/registry/tests/RegistryFixture.h"

namespace platform::registry::testing {
namespace {

using RegistryTest = RegistryFixture;

// Three levels deep, so the first CreateKey in an empty store also makes the two keys above it.
// The mixed case matters to the test of names below.
constexpr const char* kProduct = "SOFTWARE\\Quillomark\\Tandemix";

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirCase) {
    Key key;
    std::uint32_t disposition = 0;
    ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_ALL_ACCESS, key.Out(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    SetDword(key, "LogLevel", 3);
    SetDword(key, "LOGLEVEL", 4);  // the same value; its name keeps the first spelling

    // Other case and one trailing backslash still lead to the same key, which the disposition
    // proves: a lookup that minded either would have created a second key or failed.
    Key again;
    ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, "software\\QUILLOMARK\\tandemix\\", 0, KEY_READ,
                        again.Out(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    std::uint32_t value = 0;
    EXPECT_EQ(GetDword(again, "loglevel", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 4u);

    // One entry at index 0 and none at index 1 show that the second SetDword replaced the value
    // instead of adding a row beside it.
    std::string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    EXPECT_EQ(EnumerateValueEntry(again, 0, &name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(name, "LogLevel");
    EXPECT_EQ(EnumerateValueEntry(again, 1, &name, &type, &data), ERROR_NO_MORE_ITEMS);

    // Quillomark was made only as a step on the way to the product key, and it too keeps the
    // spelling of the path that first created it.
    Key software;
    ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "Software", KEY_READ, software.Out()), ERROR_SUCCESS);
    EXPECT_EQ(EnumerateKeyName(software, 0, &name), ERROR_SUCCESS);
    EXPECT_EQ(name, "Quillomark");
}

TEST_F(RegistryTest, MissingKeysAndValuesAnswerNotFound) {
    Key key;
    EXPECT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", KEY_READ, key.Out()),
              ERROR_FILE_NOT_FOUND);
    // Out() has already set the handle to null, so this checks that a failed open stores nothing
    // there. Anything else would be passed to CloseKey by the destructor.
    EXPECT_EQ(key.Get(), nullptr);
    // The parent must exist and be open with full rights, so that the answers below can only come
    // from the missing names.
    ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_ALL_ACCESS, key.Out()),
              ERROR_SUCCESS);
    std::uint32_t size = 0;
    EXPECT_EQ(QueryValue(key, "Nothing", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DeleteValue(key, "Nothing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DeleteKey(key, "Nothing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DeleteTree(key, "Nothing\\Deeper"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, BadPathsAndNamesAreRefused) {
    Key key;
    // In turn: a leading backslash, an empty part in the middle, a part of 256 characters (one
    // over the limit of 255) and an embedded NUL. The last needs the explicit length 3, since a
    // plain literal would end at the NUL and give the valid name "A".
    const std::string bad[] = {"\\SOFTWARE", "SOFTWARE\\\\X", std::string(256, 'k'),
                               std::string("A\0B", 3)};
    for (const std::string& path : bad) {
        EXPECT_EQ(CreateKey(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, key.Out()),
                  ERROR_INVALID_PARAMETER)
            << path;
    }
    // A single trailing backslash is allowed, unlike the doubled one above. This call also
    // supplies the open key that the value checks below need.
    EXPECT_EQ(CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\", 0, KEY_ALL_ACCESS, key.Out()),
              ERROR_SUCCESS);
    const std::uint8_t byte = 1;
    EXPECT_EQ(SetValue(key, std::string(16384, 'v'), REG_BINARY, &byte, 1),
              ERROR_INVALID_PARAMETER);
    // A null pointer is refused only because the size says there is a byte to read; null with size
    // 0 stores an empty value, as the next test does.
    EXPECT_EQ(SetValue(key, "x", REG_BINARY, nullptr, 1), ERROR_INVALID_PARAMETER);
    // An option value that the call does not know is an error, not something it ignores.
    EXPECT_EQ(CreateKey(HKEY_LOCAL_MACHINE, "X", 0x4, KEY_ALL_ACCESS, key.Out()),
              ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, QueryValueFollowsTheBufferRules) {
    Key key;
    ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_ALL_ACCESS, key.Out()), ERROR_SUCCESS);
    // Three letters and the terminator at two bytes each make the 8 bytes that the sizes below are
    // compared with.
    const std::vector<std::uint8_t> text = EncodeString("abc");  // 8 bytes
    ASSERT_EQ(SetValue(key, "Text", REG_SZ, text.data(), 8), ERROR_SUCCESS);

    // A null buffer with a size pointer asks only for the type and length. That is a success, not
    // ERROR_MORE_DATA, although no data is handed over.
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    EXPECT_EQ(QueryValue(key, "Text", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 8u);

    std::uint8_t buffer[16] = {};
    // The size goes in as the room in the buffer and comes out as the length of the value: 4 in, 8
    // out. A caller can thus grow its buffer and try again, but must set the size anew before each
    // call.
    size = 4;
    EXPECT_EQ(QueryValue(key, "Text", &type, buffer, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u);
    size = sizeof buffer;
    EXPECT_EQ(QueryValue(key, "Text", &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 8), text);
    // A buffer without a size is refused because the call could not know how much fits. With
    // neither of them, the next line is a plain test that the value exists.
    EXPECT_EQ(QueryValue(key, "Text", &type, buffer, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QueryValue(key, "Text", nullptr, nullptr, nullptr), ERROR_SUCCESS);

    // Empty values and the default value.
    ASSERT_EQ(SetValue(key, "", REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    // Set back to 16 so that the 0 expected below must have been written by the call.
    size = sizeof buffer;
    EXPECT_EQ(QueryValue(key, "", &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 0u);
}

TEST_F(RegistryTest, EnumerationByIndexWithLongNames) {
    Key key;
    ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_ALL_ACCESS, key.Out()), ERROR_SUCCESS);
    // Longer than the 255 characters a key name may have, so this also shows that value names have
    // a higher limit.
    const std::string longValue = std::string(299, 'v') + "1";  // 300 characters
    // The long name is expected at index 0 and "Short" at index 1, although "Short" sorts first by
    // name. Values are therefore not listed alphabetically as subkeys are.
    SetDword(key, longValue, 1);
    SetDword(key, "Short", 2);

    // A 256-char buffer is too small for the 300-character name; an 8192-char one does.
    char name[8192];
    std::uint32_t nameSize = 256;
    std::uint32_t type = 0;
    std::uint8_t data[4];
    std::uint32_t dataSize = sizeof data;
    EXPECT_EQ(EnumerateValue(key, 0, name, &nameSize, &type, data, &dataSize), ERROR_MORE_DATA);
    // When the name does not fit, the size stays at what the caller passed, 256, and does not say
    // that 301 are needed. A caller has to guess a larger buffer, whereas a data buffer that is
    // too small gets the needed size back, as the check at index 1 shows.
    EXPECT_EQ(nameSize, 256u);
    nameSize = sizeof name;
    // dataSize is deliberately not set again: the failed call must have left it large enough for
    // the 4 bytes read here.
    EXPECT_EQ(EnumerateValue(key, 0, name, &nameSize, &type, data, &dataSize), ERROR_SUCCESS);
    // The size going in counts the room for the terminator; the one coming out does not.
    EXPECT_EQ(nameSize, 300u);
    EXPECT_EQ(std::string(name), longValue);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(dataSize, 4u);
    nameSize = sizeof name;
    dataSize = 2;
    EXPECT_EQ(EnumerateValue(key, 1, name, &nameSize, &type, data, &dataSize), ERROR_MORE_DATA);
    EXPECT_EQ(dataSize, 4u);
    nameSize = sizeof name;
    EXPECT_EQ(EnumerateValue(key, 2, name, &nameSize, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);

    // Key names stop at 255 characters; subkeys come in name order whatever their case.
    Key child;
    EXPECT_EQ(CreateKey(key, std::string(300, 'k'), 0, KEY_READ, child.Out()),
              ERROR_INVALID_PARAMETER);
    const std::string longKey(255, 'k');
    // Created out of order on purpose. Plain byte order would list "A", "C", "b", because capitals
    // come before small letters; ignoring case gives "A", "b", "C" and then the long name at index
    // 3.
    for (const std::string& sub : {longKey, std::string("b"), std::string("A"), std::string("C")}) {
        ASSERT_EQ(CreateKey(key, sub, 0, KEY_READ, child.Out()), ERROR_SUCCESS);
    }
    const char* expected[] = {"A", "b", "C"};
    for (std::uint32_t i = 0; i < 3; ++i) {
        nameSize = sizeof name;
        ASSERT_EQ(EnumerateKey(key, i, name, &nameSize), ERROR_SUCCESS);
        EXPECT_STREQ(name, expected[i]);
    }
    // A name of 255 characters needs 256 with its terminator, so 255 is one too few and 256 fits
    // exactly.
    nameSize = 255;
    EXPECT_EQ(EnumerateKey(key, 3, name, &nameSize), ERROR_MORE_DATA);
    nameSize = 256;
    EXPECT_EQ(EnumerateKey(key, 3, name, &nameSize), ERROR_SUCCESS);
    EXPECT_EQ(nameSize, 255u);
    EXPECT_EQ(std::string(name), longKey);
    nameSize = sizeof name;
    EXPECT_EQ(EnumerateKey(key, 4, name, &nameSize), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, DeletingAKeyUnderAnOpenHandleGivesKeyDeleted) {
    Key held;
    ASSERT_EQ(
        CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Doomed\\Inner", 0, KEY_ALL_ACCESS, held.Out()),
        ERROR_SUCCESS);
    SetDword(held, "Value", 1);
    ASSERT_EQ(DeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Doomed"), ERROR_SUCCESS);
    // A new key of the same name is another key; the old handle stays dead.
    Key fresh;
    // With a key of the same name in place, a handle that was resolved again by its path would
    // reach this one, and SetValue below would succeed on it.
    ASSERT_EQ(
        CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Doomed\\Inner", 0, KEY_ALL_ACCESS, fresh.Out()),
        ERROR_SUCCESS);

    std::uint32_t size = 0;
    char name[64];
    std::uint32_t nameSize = sizeof name;
    const std::uint8_t byte = 0;
    Key other;
    EXPECT_EQ(QueryValue(held, "Value", nullptr, nullptr, &size), ERROR_KEY_DELETED);
    // The deleted key is reported ahead of the missing value: this answers ERROR_KEY_DELETED, not
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(QueryValue(held, "Missing", nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(SetValue(held, "Value", REG_BINARY, &byte, 1), ERROR_KEY_DELETED);
    EXPECT_EQ(DeleteValue(held, "Value"), ERROR_KEY_DELETED);
    EXPECT_EQ(EnumerateKey(held, 0, name, &nameSize), ERROR_KEY_DELETED);
    EXPECT_EQ(EnumerateValue(held, 0, name, &nameSize, nullptr, nullptr, nullptr),
              ERROR_KEY_DELETED);
    EXPECT_EQ(CreateKey(held, "Child", 0, KEY_ALL_ACCESS, other.Out()), ERROR_KEY_DELETED);
    EXPECT_EQ(OpenKey(held, "", KEY_READ, other.Out()), ERROR_KEY_DELETED);
    EXPECT_EQ(OpenKey(held, "Child", KEY_READ, other.Out()), ERROR_KEY_DELETED);
    EXPECT_EQ(DeleteTree(held, ""), ERROR_KEY_DELETED);
    EXPECT_EQ(FlushKey(held), ERROR_KEY_DELETED);
    // A real event is passed so that the refusal can only be about the key.
    const HANDLE event = CreateEventObject(true, false);
    EXPECT_EQ(NotifyChange(held, false, REG_NOTIFY_CHANGE_LAST_SET, event), ERROR_KEY_DELETED);
    CloseObjectHandle(event);
    // The key is gone but its handle is still open, so closing it succeeds; only a handle that was
    // already closed answers ERROR_INVALID_HANDLE.
    EXPECT_EQ(CloseKey(held.Get()), ERROR_SUCCESS);
    *held.Out() = nullptr;
}

TEST_F(RegistryTest, DeleteKeyTakesOnlyLeavesAndDeleteTreeTakesAll) {
    // Three subkeys, one with two of its own: six keys in all below Tree.
    for (const char* path : {"Tree\\A", "Tree\\B\\B1", "Tree\\B\\B2", "Tree\\C"}) {
        // Declared inside the loop so that each handle is closed before the next key is made.
        Key key;
        ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, std::string("SOFTWARE\\") + path, 0, KEY_ALL_ACCESS,
                            key.Out()),
                  ERROR_SUCCESS);
        SetDword(key, "V", 1);
    }
    // B still has B1 and B2 below it and is refused; B1 has nothing below it and goes. The empty
    // path names the root itself, which cannot be deleted.
    EXPECT_EQ(DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree\\B"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree\\B\\B1"), ERROR_SUCCESS);
    EXPECT_EQ(DeleteKey(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);

    Key tree;
    ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree", KEY_ALL_ACCESS, tree.Out()),
              ERROR_SUCCESS);
    // A value on Tree itself, so that the enumeration of values below shows that an empty path
    // clears the key's own values as well as its subkeys.
    SetDword(tree, "Kept", 1);
    ASSERT_EQ(DeleteTree(tree, ""), ERROR_SUCCESS);  // empties the key, keeps it
    std::string name;
    EXPECT_EQ(EnumerateKeyName(tree, 0, &name), ERROR_NO_MORE_ITEMS);
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    EXPECT_EQ(EnumerateValueEntry(tree, 0, &name, &type, &data), ERROR_NO_MORE_ITEMS);

    Key child;
    // Creating below the same handle proves that Tree survived being emptied. Deleted by its name
    // in the next step, it goes together with X, Y and Z.
    ASSERT_EQ(CreateKey(tree, "X\\Y\\Z", 0, KEY_ALL_ACCESS, child.Out()), ERROR_SUCCESS);
    EXPECT_EQ(DeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"), ERROR_SUCCESS);
    EXPECT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree", KEY_READ, child.Out()),
              ERROR_FILE_NOT_FOUND);

    // A key deletes itself through its own handle with an empty subkey.
    Key self;
    ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Self", 0, KEY_ALL_ACCESS, self.Out()),
              ERROR_SUCCESS);
    EXPECT_EQ(DeleteKey(self, ""), ERROR_SUCCESS);
    // REG_NONE with no data is a valid value, so the error comes from the key that deleted itself.
    EXPECT_EQ(SetValue(self, "V", REG_NONE, nullptr, 0), ERROR_KEY_DELETED);
}

// Uses plain HKEY variables because a Key would close its handle again, and this test needs the
// closed value to try it once more.
TEST_F(RegistryTest, HandlesNeverDangle) {
    HKEY key = nullptr;
    ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    ASSERT_EQ(CloseKey(key), ERROR_SUCCESS);
    std::uint32_t size = 0;
    EXPECT_EQ(CloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(QueryValue(key, "x", nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetValue(key, "x", REG_NONE, nullptr, 0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(QueryValue(nullptr, "x", nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    // A value that no call handed out. It must be looked up among the open handles and not
    // followed as a pointer, which would crash here.
    EXPECT_EQ(
        QueryValue(reinterpret_cast<HKEY>(std::uintptr_t{0x1234}), "x", nullptr, nullptr, &size),
        ERROR_INVALID_HANDLE);
    HKEY next = nullptr;
    ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, kProduct, KEY_READ, &next), ERROR_SUCCESS);
    EXPECT_NE(next, key);  // handle values are never reused
    EXPECT_EQ(CloseKey(next), ERROR_SUCCESS);
    // Closing a predefined root succeeds but does not take it out of use: the open that follows
    // still works through it.
    EXPECT_EQ(CloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(OpenKey(HKEY_LOCAL_MACHINE, kProduct, KEY_READ, &next), ERROR_SUCCESS);
    EXPECT_EQ(CloseKey(next), ERROR_SUCCESS);
}

TEST_F(RegistryTest, HandlesAllowOnlyTheRightsTheyWereOpenedWith) {
    Key key;
    ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_ALL_ACCESS, key.Out()), ERROR_SUCCESS);
    Key reader;
    // The same key is open with full rights through the other handle, so the refusals below come
    // from this handle's rights and not from the key.
    ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, kProduct, KEY_QUERY_VALUE, reader.Out()), ERROR_SUCCESS);
    const std::uint8_t byte = 0;
    char name[16];
    std::uint32_t nameSize = sizeof name;
    const HANDLE event = CreateEventObject(true, false);
    Key child;
    EXPECT_EQ(SetValue(reader, "x", REG_BINARY, &byte, 1), ERROR_ACCESS_DENIED);
    // There is no value "x" and, for the next check, no subkey either. Rights are checked first,
    // or these would answer ERROR_FILE_NOT_FOUND and ERROR_NO_MORE_ITEMS.
    EXPECT_EQ(DeleteValue(reader, "x"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(EnumerateKey(reader, 0, name, &nameSize), ERROR_ACCESS_DENIED);
    EXPECT_EQ(NotifyChange(reader, false, REG_NOTIFY_CHANGE_LAST_SET, event), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CreateKey(reader, "New", 0, KEY_READ, child.Out()), ERROR_ACCESS_DENIED);
    CloseObjectHandle(event);
}

TEST_F(RegistryTest, RootsThisSystemDoesNotKeepAreNotSupported) {
    Key key;
    // HKEY_USERS itself cannot be opened; only a path that begins with a SID leads to a store, as
    // the next test shows.
    EXPECT_EQ(OpenKey(HKEY_USERS, "", KEY_READ, key.Out()), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(CreateKey(HKEY_CLASSES_ROOT, "X", 0, KEY_READ, key.Out()), ERROR_NOT_SUPPORTED);
}

// HKEY_USERS holds each user's store under the user's SID: this process's user's is the store of
// HKEY_CURRENT_USER, named in any case.
TEST_F(RegistryTest, HkeyUsersHoldsTheUsersOwnStoreUnderTheirSid) {
    const std::string sid = UserSid(geteuid());
    Key mine;
    ASSERT_EQ(CreateKey(HKEY_CURRENT_USER, kProduct, 0, KEY_ALL_ACCESS, mine.Out()), ERROR_SUCCESS);
    SetDword(mine, "Mine", 1);
    Key through;
    ASSERT_EQ(OpenKey(HKEY_USERS, sid + "\\" + kProduct, KEY_ALL_ACCESS, through.Out()),
              ERROR_SUCCESS);
    std::uint32_t value = 0;
    EXPECT_EQ(GetDword(through, "Mine", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);
    // Written on this side and read on the other, the reverse of the value above, so the two roots
    // share one store and neither is a copy.
    SetDword(through, "Theirs", 2);
    EXPECT_EQ(GetDword(mine, "Theirs", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 2u);
    Key lower;
    EXPECT_EQ(OpenKey(HKEY_USERS, "s" + sid.substr(1) + "\\" + kProduct, KEY_READ, lower.Out()),
              ERROR_SUCCESS);

    // The SID's key is the whole store: it is neither deleted nor emptied by name.
    EXPECT_EQ(DeleteKey(HKEY_USERS, sid), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DeleteTree(HKEY_USERS, sid), ERROR_ACCESS_DENIED);
    // The value is still there, so the refused DeleteTree did not empty the store before it
    // failed.
    EXPECT_EQ(GetDword(mine, "Mine", &value), ERROR_SUCCESS);

    // Names that are no Unix user's SID, or name a user this machine does not have.
    for (const char* name :
         {"S-1-5-21-1-2-3-1001", "S-1-5-18", ".DEFAULT", "S-1-22-2-0", "S-1-22-1-", "S-1-22-1-01",
          "S-1-22-1-1x", "S-1-22-1-4294967295", "S-1-22-1-4000000000"}) {
        SCOPED_TRACE(name);
        Key key;
        // The number after S-1-22-1- must be a plain decimal user id: an empty one, the leading
        // zero of "01" and the trailing "x" of "1x" do not count as one. The id 4000000000 is well
        // formed, but is expected to have no account.
        EXPECT_EQ(OpenKey(HKEY_USERS, std::string(name) + "\\SOFTWARE", KEY_READ, key.Out()),
                  ERROR_FILE_NOT_FOUND);
        // Creating gives the same answer as opening, because there is no such user. For a user who
        // exists but has no store, the next test expects ERROR_ACCESS_DENIED.
        EXPECT_EQ(
            CreateKey(HKEY_USERS, std::string(name) + "\\SOFTWARE", 0, KEY_ALL_ACCESS, key.Out()),
            ERROR_FILE_NOT_FOUND);
    }
}

// Another user's store is opened where it exists and never made: before that user has one, a
// read finds nothing, a write is refused and no file appears. (Below a test root every user's
// folder is the one folder, which this process's user may still make its own store in.)
TEST_F(RegistryTest, AnotherUsersStoreIsNeverMade) {
    constexpr unsigned kNobody = 65534;
    // Run as this user, the store would be the process's own, which it may create.
    if (geteuid() == kNobody) {
        GTEST_SKIP() << "runs as the other user";
    }
    const std::string other = UserSid(kNobody) + "\\SOFTWARE";
    Key key;
    EXPECT_EQ(OpenKey(HKEY_USERS, other, KEY_READ, key.Out()), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CreateKey(HKEY_USERS, other, 0, KEY_ALL_ACCESS, key.Out()), ERROR_ACCESS_DENIED);
    // Checked before the process makes its own store, which would create this same folder.
    EXPECT_FALSE(std::filesystem::exists(FolderPath(Folder::UserConfig)));
    // Succeeds in the very folder the call above left alone, so that refusal was about whose store
    // it is and not about the folder.
    EXPECT_EQ(CreateKey(HKEY_CURRENT_USER, kProduct, 0, KEY_ALL_ACCESS, key.Out()), ERROR_SUCCESS);
}

TEST_F(RegistryTest, TheUserStoreIsSeparateAndPrivate) {
    Key user;
    ASSERT_EQ(CreateKey(HKEY_CURRENT_USER, kProduct, 0, KEY_ALL_ACCESS, user.Out()), ERROR_SUCCESS);
    SetDword(user, "Mine", 1);
    Key machine;
    EXPECT_EQ(OpenKey(HKEY_LOCAL_MACHINE, kProduct, KEY_READ, machine.Out()), ERROR_FILE_NOT_FOUND);
    struct stat info {};
    ASSERT_EQ(stat((FolderPath(Folder::UserConfig) + "/registry.db").c_str(), &info), 0);
    // The mask keeps only the permission bits, since st_mode also holds the file type. Group and
    // others get nothing, on the file or on its folder.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(FolderPath(Folder::UserConfig).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(RegistryTest, VolatileKeysAreClearedAtServiceStart) {
    // Every key a call creates gets its option, so SOFTWARE itself is made first.
    Key kept;
    ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_ALL_ACCESS, kept.Out()),
              ERROR_SUCCESS);
    SetDword(kept, "LogLevel", 2);
    Key key;
    ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Session", REG_OPTION_VOLATILE,
                        KEY_ALL_ACCESS, key.Out()),
              ERROR_SUCCESS);
    Key child;
    // A lasting key below a volatile one would lose its parent at the next clearing, so it is
    // refused and not silently made volatile.
    EXPECT_EQ(CreateKey(key, "Kept", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, child.Out()),
              ERROR_CHILD_MUST_BE_VOLATILE);
    ASSERT_EQ(CreateKey(key, "Inner", REG_OPTION_VOLATILE, KEY_ALL_ACCESS, child.Out()),
              ERROR_SUCCESS);
    // The HARDWARE tree is volatile whatever the caller asks.
    Key serial;
    ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM",
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, serial.Out()),
              ERROR_SUCCESS);
    // Backslashes are ordinary characters in a value's name; only key paths are split at them.
    SetDword(serial, "\\Device\\Serial0", 1);

    // Runs while handles to volatile keys are still open; the check on serial below shows what
    // becomes of such a handle.
    ASSERT_EQ(ClearVolatileKeys(), ERROR_SUCCESS);

    Key probe;
    EXPECT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Session", KEY_READ, probe.Out()),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", KEY_READ, probe.Out()),
              ERROR_FILE_NOT_FOUND);
    // SERIALCOMM is gone, yet its parent DEVICEMAP can be opened and is empty once the clearing is
    // done.
    ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP", KEY_READ, probe.Out()),
              ERROR_SUCCESS);
    std::string name;
    EXPECT_EQ(EnumerateKeyName(probe, 0, &name), ERROR_NO_MORE_ITEMS);
    std::uint32_t size = 0;
    EXPECT_EQ(QueryValue(serial, "\\Device\\Serial0", nullptr, nullptr, &size), ERROR_KEY_DELETED);
    std::uint32_t level = 0;
    EXPECT_EQ(GetDword(kept, "LogLevel", &level), ERROR_SUCCESS);
    EXPECT_EQ(level, 2u);
}

TEST_F(RegistryTest, ThreadsShareTheStore) {
    constexpr int kThreads = 6;
    constexpr std::uint32_t kValues = 40;
    // The threads only count their failures, and the main thread checks the total after joining
    // them. An ASSERT inside a thread would leave just that thread's function.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread runs; failures is
        // shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([t, &failures] {
            HKEY key = nullptr;
            const std::string path = "SOFTWARE\\Threads\\T" + std::to_string(t);
            if (CreateKey(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
                ++failures;
                return;
            }
            for (std::uint32_t i = 0; i < kValues; ++i) {
                const std::vector<std::uint8_t> data = EncodeDword(i);
                std::uint32_t read = 0;
                std::uint32_t size = 4;
                // Written as "V" and read as "v", so each round also looks the name up without
                // regard to case. A failed write skips the read and counts once.
                if (SetValue(key, "V" + std::to_string(i), REG_DWORD, data.data(), 4) !=
                        ERROR_SUCCESS ||
                    QueryValue(key, "v" + std::to_string(i), nullptr,
                               reinterpret_cast<std::uint8_t*>(&read), &size) != ERROR_SUCCESS ||
                    read != i) {
                    ++failures;
                }
            }
            CloseKey(key);
        });
    }
    threads.emplace_back([&failures] {
        // A reader enumerating while the others write.
        for (int round = 0; round < 50; ++round) {
            HKEY key = nullptr;
            // Creates the key instead of opening it, since this thread may get here before a
            // writer has made the parent.
            if (CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Threads", 0, KEY_READ, &key) !=
                ERROR_SUCCESS) {
                continue;  // a writer may be creating it just now
            }
            std::string name;
            std::uint32_t index = 0;
            std::uint32_t error = ERROR_SUCCESS;
            // Subkeys are listed in name order, so a T0 that arrives after T3 moves the later
            // indexes along and a name may show up twice. Only the way the loop ends is checked,
            // not the names it saw.
            while ((error = EnumerateKeyName(key, index++, &name)) == ERROR_SUCCESS) {
            }
            failures += error == ERROR_NO_MORE_ITEMS ? 0 : 1;
            CloseKey(key);
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace platform::registry::testing
