// What an HKEY stands for: a key of one store, the rights it was opened with, and the change
// notification state that lives as long as the handle.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/registry/RegistryTypes.h"
#include "platform/sync.h"

namespace platform::registry {

class KeyStore;

// Change notification of one handle; guarded by its store's lock.
struct KeyWatch {
    bool started = false;       // armed at least once; `baseline` is valid
    std::int64_t baseline = 0;  // changes with a later sequence are news to this handle
    bool subtree = false;
    std::uint32_t filter = 0;
    std::vector<HANDLE> events;  // armed events, set once and then dropped
};

struct RegistryKey {
    RegistryKey(std::shared_ptr<KeyStore> owner, std::int64_t keyId, std::uint32_t rights)
        : store(std::move(owner)), id(keyId), access(rights) {}

    const std::shared_ptr<KeyStore> store;
    const std::int64_t id;
    const std::uint32_t access;
    KeyWatch watch;

    // A handle of the machine root watches the hardware store's root too, through this state
    // of its own there; made on the first watch of the subtree.
    std::shared_ptr<RegistryKey> MountedWatch(const std::shared_ptr<KeyStore>& hardware) {
        std::lock_guard guard(mountLock_);
        if (!mounted_) {
            mounted_ = std::make_shared<RegistryKey>(hardware, id, access);
        }
        return mounted_;
    }
    std::shared_ptr<RegistryKey> Mounted() {
        std::lock_guard guard(mountLock_);
        return mounted_;
    }

private:
    std::mutex mountLock_;
    std::shared_ptr<RegistryKey> mounted_;
};

using KeyPtr = std::shared_ptr<RegistryKey>;

}  // namespace platform::registry
