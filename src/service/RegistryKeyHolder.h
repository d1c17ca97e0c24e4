// Owns one open registry key and closes it when destroyed.
#pragma once

#include "platform/registry/Registry.h"

// Closes a registry key on every way out of a scope, early returns and exceptions included. A null
// key means that none is held; copying is deleted, so a copy cannot close the key twice.
class CRegistryKeyHolder {
public:
    CRegistryKeyHolder() = default;
    explicit CRegistryKeyHolder(platform::registry::HKEY key) : key_(key) {}
    ~CRegistryKeyHolder() {
        if (key_ != nullptr) {
            platform::registry::CloseKey(key_);
        }
    }
    CRegistryKeyHolder(const CRegistryKeyHolder&) = delete;
    CRegistryKeyHolder& operator=(const CRegistryKeyHolder&) = delete;

    platform::registry::HKEY Get() const noexcept { return key_; }
    explicit operator bool() const noexcept { return key_ != nullptr; }

private:
    platform::registry::HKEY key_ = nullptr;
};
