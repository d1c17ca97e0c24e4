// The handle table: HKEY values name entries here and are never reused, so a closed or made-up
// handle is found missing instead of reaching freed memory. Predefined roots resolve to their
// store's root, chosen anew by every call from the folders of the moment.
#pragma once

#include <cstdint>

#include "platform/registry/KeyStore.h"
#include "platform/registry/RegistryKey.h"

namespace platform::registry {

// A new handle for the key.
HKEY InsertKey(KeyPtr key);
// The key a handle or predefined root stands for: ERROR_INVALID_HANDLE for an unknown handle,
// ERROR_NOT_SUPPORTED for a root this system does not keep.
std::uint32_t ResolveKey(HKEY handle, KeyPtr* key);
// Takes the handle out of the table; null when it was not there (or is a predefined root).
KeyPtr RemoveKey(HKEY handle);
bool IsPredefinedRoot(HKEY handle);
// The store of HKEY_LOCAL_MACHINE.
std::uint32_t MachineStore(std::shared_ptr<KeyStore>* store);
// The store a user's SID names below HKEY_USERS: this process's user's is the store of
// HKEY_CURRENT_USER; another user's is opened where it exists and never made.
std::uint32_t UserStore(unsigned uid, std::shared_ptr<KeyStore>* store);
// The store of HKEY_LOCAL_MACHINE\HARDWARE, in the runtime folder, and where it lies.
std::uint32_t HardwareStore(std::shared_ptr<KeyStore>* store);
KeyStore::Location HardwareLocation();
// Where the store of HKEY_LOCAL_MACHINE lies.
KeyStore::Location MachineLocation();

}  // namespace platform::registry
