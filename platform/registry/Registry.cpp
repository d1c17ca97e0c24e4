/*
 * Implements the registry calls as a thin layer over the stores: a call checks its arguments,
 * finds the key and its store, and hands the work on with the key's id. Calls that take a path go
 * through UsePath, which may switch to a user's store or the hardware store and shorten the path
 * to match. Calls on an open key mostly go through Use, which compares the rights fixed when the
 * handle was opened with the one the call needs. Notifications also involve the change watcher,
 * which has to follow a store before a watch is armed on it.
 */
#include "platform/registry/Registry.h"

#include "platform/errors.h"
#include "platform/registry/ChangeWatcher.h"
#include "platform/registry/KeyPath.h"
#include "platform/registry/KeyStore.h"
#include "platform/registry/KeyTable.h"
#include "platform/registry/StoreFiles.h"
#include "platform/registry/UserSid.h"
#include "platform/text.h"

namespace platform::registry {

namespace {

constexpr std::uint32_t GENERIC_EXECUTE = 0x20000000;
// Asking for a single one of these is enough for PrepareOpen to refuse a store that cannot be
// written.
constexpr std::uint32_t kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | KEY_DELETE | WRITE_DAC | WRITE_OWNER;
constexpr std::string_view kHardwareKey = "HARDWARE";
constexpr std::uint32_t kFilters = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                   REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;

// The key rights an access mask asks for, generic rights and view flags resolved.
std::uint32_t RightsOf(std::uint32_t access, bool writable) {
    // The view flags are dropped and change nothing, so both views show the same keys. The generic
    // bits are dropped too and come back below as key rights: GENERIC_READ | KEY_WOW64_32KEY
    // leaves 0 here and ends as KEY_READ.
    std::uint32_t rights = access & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY | MAXIMUM_ALLOWED |
                                      GENERIC_ALL | GENERIC_EXECUTE | GENERIC_WRITE | GENERIC_READ);
    if ((access & (GENERIC_READ | GENERIC_EXECUTE)) != 0) {
        rights |= KEY_READ;
    }
    if ((access & GENERIC_WRITE) != 0) {
        rights |= KEY_WRITE;
    }
    if ((access & GENERIC_ALL) != 0) {
        rights |= KEY_ALL_ACCESS;
    }
    if ((access & MAXIMUM_ALLOWED) != 0) {
        // Settles for what the store can give, so MAXIMUM_ALLOWED alone opens a read-only store
        // with KEY_READ, where GENERIC_ALL would be refused by PrepareOpen.
        rights |= writable ? KEY_ALL_ACCESS : KEY_READ;
    }
    return rights;
}

// The key behind a handle that holds `right`.
std::uint32_t Use(HKEY handle, std::uint32_t right, KeyPtr* key) {
    const std::uint32_t error = ResolveKey(handle, key);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Every bit of `right` must be held. *key is filled in even when access is denied, so callers
    // must go by the error.
    return ((*key)->access & right) == right ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// A path from the machine root into HARDWARE continues in the hardware store, from its root.
std::uint32_t EnterHardware(KeyPtr* key, KeyStore::Path* path) {
    // Only the first component counts, and only from the root. From the machine root,
    // "hardware\DEVICEMAP" becomes the hardware store's root with the path "DEVICEMAP", while
    // "Software\HARDWARE" stays in the machine store. An empty path names the machine root itself
    // and stays there too.
    if (path->empty() || (*key)->id != KeyStore::kRootId || !(*key)->store->Where().machine ||
        !EqualsNoCase(path->front(), kHardwareKey)) {
        return ERROR_SUCCESS;
    }
    std::shared_ptr<KeyStore> hardware;
    const std::uint32_t error = HardwareStore(&hardware);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    *key = hardware->Root();
    // The hardware store's root stands for HARDWARE itself, so the component must go or it would
    // be looked up a second time below that root.
    path->erase(path->begin());
    return ERROR_SUCCESS;
}

// A path below HKEY_USERS starts with a user's SID and continues in that user's store, from its
// root. HKEY_USERS itself holds nothing else.
std::uint32_t EnterUser(std::string_view subkey, KeyPtr* key, KeyStore::Path* path) {
    std::uint32_t error = SplitKeyPath(subkey, path);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // HKEY_USERS has no store behind it, so without a SID there is no key to hand back.
    if (path->empty()) {
        return ERROR_NOT_SUPPORTED;
    }
    unsigned uid = 0;
    // A first component that is no user's SID is answered like a key that does not exist, not like
    // a malformed path.
    if (!IsUserSid(path->front(), &uid)) {
        return ERROR_FILE_NOT_FOUND;
    }
    std::shared_ptr<KeyStore> store;
    if ((error = UserStore(uid, &store)) != ERROR_SUCCESS) {
        return error;
    }
    *key = store->Root();
    path->erase(path->begin());
    return ERROR_SUCCESS;
}

// The parent key and the path below it.
std::uint32_t UsePath(HKEY parent, std::string_view subkey, KeyPtr* key, KeyStore::Path* path) {
    // Must come before ResolveKey, which knows HKEY_USERS as a predefined root but finds no store
    // for it and would fail with ERROR_NOT_SUPPORTED.
    if (parent == HKEY_USERS) {
        return EnterUser(subkey, key, path);
    }
    std::uint32_t error = ResolveKey(parent, key);
    // The handle is resolved first, so a bad handle is reported ahead of a malformed path.
    if (error != ERROR_SUCCESS || (error = SplitKeyPath(subkey, path)) != ERROR_SUCCESS) {
        return error;
    }
    return EnterHardware(key, path);
}

// The named value of the key behind a handle that holds `right`.
std::uint32_t UseValue(HKEY handle, std::string_view name, std::uint32_t right, KeyPtr* key) {
    // The name is checked before the handle: when both are bad, the caller sees the name's error.
    const std::uint32_t error = CheckValueName(name);
    return error != ERROR_SUCCESS ? error : Use(handle, right, key);
}

// What both opens check first: the parent, the path below it, and the rights asked for, which
// a store that cannot be written refuses when they include writing.
std::uint32_t PrepareOpen(HKEY parent, std::string_view subkey, std::uint32_t access, KeyPtr* above,
                          KeyStore::Path* path, std::uint32_t* rights) {
    const std::uint32_t error = UsePath(parent, subkey, above, path);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Asked after UsePath has settled the store, so a path into HARDWARE is judged by the hardware
    // store and not by the machine store it started from.
    const bool writable = (*above)->store->Writable();
    *rights = RightsOf(access, writable);
    // The refusal comes before the key is looked up: asking to write a missing key in a read-only
    // store gives ERROR_ACCESS_DENIED, not ERROR_FILE_NOT_FOUND.
    return (*rights & kWriteRights) != 0 && !writable ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

// `parent` must be the key UsePath ended at, since the new key takes its store and `id` means
// something only within that store.
std::uint32_t NewHandle(const KeyPtr& parent, std::int64_t id, std::uint32_t rights, HKEY* key) {
    *key = InsertKey(std::make_shared<RegistryKey>(parent->store, id, rights));
    return ERROR_SUCCESS;
}

// Arms a notification on the key of its store.
std::uint32_t Arm(const KeyPtr& key, bool subtree, std::uint32_t filter, HANDLE event) {
    // The folder is followed before the store is read, so no later commit can slip by.
    std::uint32_t error = ERROR_SUCCESS;
    if (!key->store->IsStandIn() &&
        (error = ChangeWatcher::Instance().Follow(key->store)) != ERROR_SUCCESS) {
        return error;
    }
    return key->store->Arm(key, subtree, filter, event);
}

// Both subkey enumerations: into the caller's buffer or into a string.
std::uint32_t EnumerateKeyInto(HKEY key, std::uint32_t index, const NameOut& name) {
    KeyPtr found;
    const std::uint32_t error = Use(key, KEY_ENUMERATE_SUB_KEYS, &found);
    return error != ERROR_SUCCESS ? error : found->store->EnumerateKey(found->id, index, name);
}

// Both value enumerations: into the caller's buffers or into a string and a vector.
std::uint32_t EnumerateValueInto(HKEY key, std::uint32_t index, const NameOut& name,
                                 const ValueOut& value) {
    KeyPtr found;
    const std::uint32_t error = Use(key, KEY_QUERY_VALUE, &found);
    return error != ERROR_SUCCESS ? error
                                  : found->store->EnumerateValue(found->id, index, name, value);
}

}  // namespace

std::uint32_t CreateKey(HKEY parent, std::string_view subkey, std::uint32_t options,
                        std::uint32_t access, HKEY* key, std::uint32_t* disposition) {
    // REG_OPTION_VOLATILE is the one option accepted; other bits are refused rather than ignored.
    if (key == nullptr || (options & ~REG_OPTION_VOLATILE) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    *key = nullptr;
    KeyPtr above;
    KeyStore::Path path;
    std::uint32_t rights = 0;
    std::uint32_t error = PrepareOpen(parent, subkey, access, &above, &path, &rights);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    KeyStore& store = *above->store;
    std::int64_t id = 0;
    bool created = false;
    // Taken from the parent key, not from the access asked for the new one. It is passed down
    // instead of tested here because only the store's lookup shows whether a key has to be
    // created.
    const bool mayCreate = (above->access & KEY_CREATE_SUB_KEY) != 0;
    error = store.CreateKey(above->id, path, (options & REG_OPTION_VOLATILE) != 0, mayCreate, &id,
                            &created);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Written only on success, so after a failure the caller's variable keeps its old content.
    if (disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return NewHandle(above, id, rights, key);
}

std::uint32_t OpenKey(HKEY parent, std::string_view subkey, std::uint32_t access, HKEY* key) {
    if (key == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *key = nullptr;
    KeyPtr above;
    KeyStore::Path path;
    std::uint32_t rights = 0;
    std::uint32_t error = PrepareOpen(parent, subkey, access, &above, &path, &rights);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::int64_t id = 0;
    // The parent handle's rights are not consulted; the new handle gets those worked out from
    // `access`.
    if ((error = above->store->FindKey(above->id, path, &id)) != ERROR_SUCCESS) {
        return error;
    }
    return NewHandle(above, id, rights, key);
}

std::uint32_t CloseKey(HKEY key) {
    if (IsPredefinedRoot(key)) {
        return ERROR_SUCCESS;
    }
    // The handle leaves the table before its watches are released, so no later call can find the
    // key and arm it again.
    const KeyPtr closed = RemoveKey(key);
    if (!closed) {
        return ERROR_INVALID_HANDLE;
    }
    closed->store->Release(*closed);
    // A watch of the machine root's subtree has a second key in the hardware store, made by
    // NotifyChange. It belongs to another store and has to be released there.
    if (const KeyPtr mounted = closed->Mounted()) {
        mounted->store->Release(*mounted);
    }
    return ERROR_SUCCESS;
}

std::uint32_t DeleteKey(HKEY parent, std::string_view subkey) {
    KeyPtr above;
    KeyStore::Path path;
    const std::uint32_t error = UsePath(parent, subkey, &above, &path);
    // UsePath has already consumed a HARDWARE or SID component, so deleting HARDWARE itself
    // arrives here as an empty path on the hardware store's root.
    return error != ERROR_SUCCESS ? error : above->store->DeleteKey(above->id, path);
}

std::uint32_t DeleteTree(HKEY parent, std::string_view subkey) {
    KeyPtr above;
    KeyStore::Path path;
    const std::uint32_t error = UsePath(parent, subkey, &above, &path);
    // A bare HKEY_USERS has already failed in UsePath. An empty path with that parent therefore
    // means the subkey was a SID and nothing more; a SID followed by "Software" leaves one
    // component and goes on to the store.
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // A user's key below HKEY_USERS is that user's whole store: it is not emptied by name.
    return parent == HKEY_USERS && path.empty() ? ERROR_ACCESS_DENIED
                                                : above->store->DeleteTree(above->id, path);
}

std::uint32_t FlushKey(HKEY key) {
    KeyPtr found;
    // Resolved without asking for a right, so any open handle may be flushed.
    const std::uint32_t error = ResolveKey(key, &found);
    return error != ERROR_SUCCESS ? error : found->store->KeyExists(found->id);
}

std::uint32_t EnumerateKey(HKEY key, std::uint32_t index, char* name, std::uint32_t* nameSize) {
    if (name == nullptr || nameSize == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // The null last member selects the buffer form; EnumerateKeyName fills only that member and
    // leaves the other two null.
    return EnumerateKeyInto(key, index, NameOut{name, nameSize, nullptr});
}

std::uint32_t EnumerateValue(HKEY key, std::uint32_t index, char* name, std::uint32_t* nameSize,
                             std::uint32_t* type, std::uint8_t* data, std::uint32_t* dataSize) {
    // Data without a size is refused because the buffer's capacity would be unknown; a size
    // without data is a valid question.
    if (name == nullptr || nameSize == nullptr || (data != nullptr && dataSize == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    return EnumerateValueInto(key, index, NameOut{name, nameSize, nullptr},
                              ValueOut{type, data, dataSize, nullptr});
}

std::uint32_t QueryValue(HKEY key, std::string_view name, std::uint32_t* type, std::uint8_t* data,
                         std::uint32_t* dataSize) {
    if (data != nullptr && dataSize == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    KeyPtr found;
    const std::uint32_t error = UseValue(key, name, KEY_QUERY_VALUE, &found);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    return found->store->QueryValue(found->id, name, ValueOut{type, data, dataSize, nullptr});
}

std::uint32_t SetValue(HKEY key, std::string_view name, std::uint32_t type,
                       const std::uint8_t* data, std::uint32_t size) {
    // Null data with size 0 is allowed and stores an empty value.
    if (data == nullptr && size != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    KeyPtr found;
    const std::uint32_t error = UseValue(key, name, KEY_SET_VALUE, &found);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    return found->store->SetValue(found->id, name, type, data, size);
}

std::uint32_t DeleteValue(HKEY key, std::string_view name) {
    KeyPtr found;
    // Deleting a value takes the same right as setting one.
    const std::uint32_t error = UseValue(key, name, KEY_SET_VALUE, &found);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    return found->store->DeleteValue(found->id, name);
}

std::uint32_t NotifyChange(HKEY key, bool watchSubtree, std::uint32_t filter, HANDLE event) {
    // The agnostic flag is taken off before the checks, so a filter made of that flag alone
    // becomes 0 and is refused for naming no change to watch.
    const std::uint32_t filterBits = filter & ~REG_NOTIFY_THREAD_AGNOSTIC;
    if (filterBits == 0 || (filterBits & ~kFilters) != 0 || !IsValidHandle(event)) {
        return ERROR_INVALID_PARAMETER;
    }
    KeyPtr found;
    std::uint32_t error = Use(key, KEY_NOTIFY, &found);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if ((error = Arm(found, watchSubtree, filterBits, event)) != ERROR_SUCCESS) {
        return error;
    }
    // Only a subtree watch on the machine root needs this: keys deeper in the machine store have
    // no HARDWARE below them, and a watch without the subtree covers the root alone.
    if (watchSubtree && found->id == KeyStore::kRootId && found->store->Where().machine) {
        // HARDWARE lies in the hardware store: its changes are changes of this subtree too.
        std::shared_ptr<KeyStore> hardware;
        // MountedWatch ties the second key to `found`, which is how CloseKey reaches it later
        // through Mounted().
        if ((error = HardwareStore(&hardware)) != ERROR_SUCCESS ||
            (error = Arm(found->MountedWatch(hardware), true, filterBits, event)) !=
                ERROR_SUCCESS) {
            return error;
        }
    }
    // A change committed while this was being armed must not go unnoticed.
    ChangeWatcher::Instance().Wake();
    return ERROR_SUCCESS;
}

std::uint32_t ClearVolatileKeys(std::string* failedFile) {
    std::string ignored;
    // Names the file of the step about to run, so an early return leaves the right name behind; it
    // is cleared only once both stores are done.
    std::string& failed = failedFile != nullptr ? *failedFile : ignored;
    failed = KeyStore::FileOf(MachineLocation());
    std::shared_ptr<KeyStore> store;
    std::uint32_t error = MachineStore(&store);
    // A damaged machine store is reported and left as it is, because it also holds keys that are
    // meant to last. The hardware store is not touched in that case.
    if (error != ERROR_SUCCESS || (error = store->ClearVolatile()) != ERROR_SUCCESS) {
        return error;
    }
    const KeyStore::Location hardware = HardwareLocation();
    failed = KeyStore::FileOf(hardware);
    error = HardwareStore(&store);
    // Only these two errors lead to a rebuild. Others, such as ERROR_BUSY, say nothing about
    // damage and are returned with the files left in place.
    if (error == ERROR_REGISTRY_CORRUPT || error == ERROR_BADDB) {
        // Never synced, so a crash of the machine may have left it torn; it is rebuilt anyway,
        // and so is the copy that other users read.
        RemoveStoreFiles(KeyStore::PrivateFolder(hardware) + "/" + hardware.fileName);
        RemoveStoreFiles(hardware.folder + "/" + hardware.fileName);
        // The failed open cached no store, so this call opens the database afresh.
        error = HardwareStore(&store);
    }
    if (error == ERROR_SUCCESS && (error = store->ClearVolatile()) == ERROR_SUCCESS) {
        failed.clear();
    }
    return error;
}

std::string MachineStoreFile(std::string_view path) {
    // Without a backslash the whole path is compared, since find gives npos. "Hardware\DEVICEMAP"
    // picks the hardware store; "HARDWARE2" and "Software\HARDWARE" pick the machine store.
    const bool hardware = EqualsNoCase(path.substr(0, path.find('\\')), "HARDWARE");
    return KeyStore::FileOf(hardware ? HardwareLocation() : MachineLocation());
}

std::string StoreWriteError(std::uint32_t error, const std::string& file) {
    // Only a busy store gets a sentence naming the file; ERROR_ACCESS_DENIED, for one, comes out
    // as just "5".
    if (error == ERROR_BUSY) {
        return Format("the store %s is busy: another process holds a lock on it (error %u)",
                      file.c_str(), error);
    }
    return Format("%u", error);
}

std::uint32_t ReadValue(HKEY key, std::string_view name, std::uint32_t* type,
                        std::vector<std::uint8_t>* data) {
    if (data == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    KeyPtr found;
    const std::uint32_t error = UseValue(key, name, KEY_QUERY_VALUE, &found);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // The store fills the vector in a single call, so the value cannot grow between a size query
    // and the read, as it could with two calls to QueryValue.
    return found->store->QueryValue(found->id, name, ValueOut{type, nullptr, nullptr, data});
}

std::uint32_t EnumerateKeyName(HKEY key, std::uint32_t index, std::string* name) {
    if (name == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return EnumerateKeyInto(key, index, NameOut{nullptr, nullptr, name});
}

std::uint32_t EnumerateValueEntry(HKEY key, std::uint32_t index, std::string* name,
                                  std::uint32_t* type, std::vector<std::uint8_t>* data) {
    // `type` may be null here, as in EnumerateValue; the name and the data have to have somewhere
    // to go.
    if (name == nullptr || data == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return EnumerateValueInto(key, index, NameOut{nullptr, nullptr, name},
                              ValueOut{type, nullptr, nullptr, data});
}

}  // namespace platform::registry
