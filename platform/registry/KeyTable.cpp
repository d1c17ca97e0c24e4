/*
 * Maps handle numbers to open keys, and database file paths to opened stores, inside one
 * process-wide table. ResolveKey turns a predefined root into a location, the location into a
 * store and the store into its root key; other handles are looked up directly. Handles and stores
 * have a lock each and no method of the table takes both, so a slow database open does not hold up
 * handle lookups.
 */
#include "platform/registry/KeyTable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/registry/KeyStore.h"

namespace platform::registry {

namespace {

constexpr const char* kDatabaseName = "registry.db";
constexpr const char* kHardwareDatabaseName = "hardware.db";

class Table {
public:
    static Table& Instance() {
        // Never destroyed: handles may be used by threads that outlive static destruction. What
        // its stores still have to put out goes when the process exits.
        static Table* const table = [] {
            auto* made = new Table;
            // Runs on a normal exit, not after _exit or a fatal signal.
            std::atexit([] { Instance().PutOutCopiesDue(); });
            return made;
        }();
        return *table;
    }

    // The counter moves before it is used, so the first handle is 2^32 + 8 and the next 2^32 + 16.
    // Removing a handle does not wind it back, which keeps a stale number from naming a newer key.
    HKEY Insert(KeyPtr key) {
        std::lock_guard guard(lock_);
        next_ += 8;
        keys_.emplace(next_, std::move(key));
        return reinterpret_cast<HKEY>(next_);
    }

    // The returned pointer shares ownership, so the key outlives the lock even if another thread
    // removes the handle meanwhile.
    KeyPtr Find(HKEY handle) {
        std::lock_guard guard(lock_);
        const auto found = keys_.find(reinterpret_cast<std::uintptr_t>(handle));
        return found == keys_.end() ? nullptr : found->second;
    }

    // When two threads close the same handle, one gets the key and the other null, so CloseKey
    // releases it once.
    KeyPtr Remove(HKEY handle) {
        std::lock_guard guard(lock_);
        const auto found = keys_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (found == keys_.end()) {
            return nullptr;
        }
        KeyPtr key = std::move(found->second);
        keys_.erase(found);
        return key;
    }

    // The store for a database location, opened on first use; a stand-in is replaced once its
    // file exists, or when it was opened for another user and this process's own user may
    // create the file.
    std::uint32_t Store(const KeyStore::Location& location, std::shared_ptr<KeyStore>* store) {
        const std::string file = location.folder + "/" + location.fileName;
        std::lock_guard guard(storesLock_);
        // The first request for a file leaves an empty slot here, which stays empty if the open
        // fails. The next request then tries again, and PutOutCopiesDue has to skip it.
        auto& slot = stores_[file];
        if (slot && (!slot->IsStandIn() ||
                     (!FileExists(file) && (slot->Where().mayCreate || !location.mayCreate)))) {
            *store = slot;
            return ERROR_SUCCESS;
        }
        std::shared_ptr<KeyStore> opened;
        // Opening under the lock keeps two threads from opening the same file twice. On failure
        // the slot keeps what it held.
        const std::uint32_t error = KeyStore::Open(location, &opened);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        if (slot) {
            retired_.push_back(std::move(slot));  // handles may still name it
        }
        slot = opened;
        *store = std::move(opened);
        return ERROR_SUCCESS;
    }

private:
    Table() = default;

    void PutOutCopiesDue() {
        std::lock_guard guard(storesLock_);
        for (const auto& [file, store] : stores_) {
            if (store) {
                store->PutOutCopyDue();
            }
        }
    }

    // Any stat failure counts as missing, including a folder that may not be searched.
    static bool FileExists(const std::string& file) {
        struct stat info {};
        return stat(file.c_str(), &info) == 0;
    }

    std::mutex lock_;  // the handles
    std::mutex storesLock_;
    // Above every predefined root, so no handle can be taken for one.
    std::uintptr_t next_ = std::uintptr_t{1} << 32;
    std::unordered_map<std::uintptr_t, KeyPtr> keys_;
    std::map<std::string, std::shared_ptr<KeyStore>> stores_;
    std::vector<std::shared_ptr<KeyStore>> retired_;
};

KeyStore::Location UserLocation(const std::string& folder) {
    return {folder, kDatabaseName, 0700, 0600, false};
}

// HKEY_CLASSES_ROOT and HKEY_USERS count as predefined but have no location here, so they end in
// ERROR_NOT_SUPPORTED.
std::uint32_t RootLocation(HKEY root, KeyStore::Location* location) {
    if (root == HKEY_LOCAL_MACHINE) {
        *location = MachineLocation();
        return ERROR_SUCCESS;
    }
    if (root == HKEY_CURRENT_USER) {
        *location = UserLocation(FolderPath(Folder::UserConfig));
        return ERROR_SUCCESS;
    }
    return ERROR_NOT_SUPPORTED;
}

std::uint32_t RootStore(HKEY root, std::shared_ptr<KeyStore>* store) {
    KeyStore::Location location;
    const std::uint32_t error = RootLocation(root, &location);
    return error != ERROR_SUCCESS ? error : Table::Instance().Store(location, store);
}

}  // namespace

bool IsPredefinedRoot(HKEY handle) {
    return handle == HKEY_CLASSES_ROOT || handle == HKEY_CURRENT_USER ||
           handle == HKEY_LOCAL_MACHINE || handle == HKEY_USERS;
}

HKEY InsertKey(KeyPtr key) {
    return Table::Instance().Insert(std::move(key));
}

std::uint32_t ResolveKey(HKEY handle, KeyPtr* key) {
    if (IsPredefinedRoot(handle)) {
        std::shared_ptr<KeyStore> store;
        const std::uint32_t error = RootStore(handle, &store);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        *key = store->Root();
        return ERROR_SUCCESS;
    }
    *key = Table::Instance().Find(handle);
    return *key ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

KeyPtr RemoveKey(HKEY handle) {
    return IsPredefinedRoot(handle) ? nullptr : Table::Instance().Remove(handle);
}

std::uint32_t MachineStore(std::shared_ptr<KeyStore>* store) {
    return RootStore(HKEY_LOCAL_MACHINE, store);
}

std::uint32_t UserStore(unsigned uid, std::shared_ptr<KeyStore>* store) {
    if (uid == static_cast<unsigned>(geteuid())) {
        return RootStore(HKEY_CURRENT_USER, store);
    }
    const std::string folder = UserConfigFolderOf(uid);
    if (folder.empty()) {
        return ERROR_FILE_NOT_FOUND;  // no such user, so no such key
    }
    KeyStore::Location location = UserLocation(folder);
    location.mayCreate = false;
    return Table::Instance().Store(location, store);
}

KeyStore::Location MachineLocation() {
    KeyStore::Location location{FolderPath(Folder::MachineState), kDatabaseName, 0755, 0644, true};
    location.shared = true;
    return location;
}

KeyStore::Location HardwareLocation() {
    KeyStore::Location location{FolderPath(Folder::Runtime), kHardwareDatabaseName, 0755, 0644,
                                false};
    location.hardware = true;
    location.shared = true;
    return location;
}

std::uint32_t HardwareStore(std::shared_ptr<KeyStore>* store) {
    return Table::Instance().Store(HardwareLocation(), store);
}

}  // namespace platform::registry
