/*
 * Classifies registry handles and view flags by comparing them with fixed constants, and does the
 * two actions the key code builds on: deleting a key through the platform layer and closing a held
 * handle unless it is a predefined root.
 */
#include "common/reg/RegNames.h"

#include "platform/errors.h"
#include "platform/registry/Registry.h"

namespace okvlib::reg {

bool is_predefined_root(HKEY key) noexcept {
    return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
           key == HKEY_USERS || key == HKEY_CURRENT_CONFIG;
}

const char* root_key_name(HKEY key) noexcept {
    if (key == HKEY_CLASSES_ROOT) {
        return "HKEY_CLASSES_ROOT";
    }
    if (key == HKEY_CURRENT_USER) {
        return "HKEY_CURRENT_USER";
    }
    if (key == HKEY_LOCAL_MACHINE) {
        return "HKEY_LOCAL_MACHINE";
    }
    if (key == HKEY_USERS) {
        return "HKEY_USERS";
    }
    if (key == HKEY_CURRENT_CONFIG) {
        return "HKEY_CURRENT_CONFIG";
    }
    // Null and handles of opened keys end here too.
    return "Unknown";
}

bool is_valid_x64_mapping(std::uint32_t mapping) noexcept {
    return mapping == 0 || mapping == KEY_WOW64_64KEY || mapping == KEY_WOW64_32KEY;
}

const char* x64_mapping_name(std::uint32_t mapping) noexcept {
    switch (mapping) {
        case 0:
            return "None";
        case KEY_WOW64_64KEY:
            return "KEY_WOW64_64KEY";
        case KEY_WOW64_32KEY:
            return "KEY_WOW64_32KEY";
        default:
            return "Unknown";
    }
}

std::uint32_t __RegDeleteKeyW(HKEY key, const char* subkey, std::uint32_t /*x64Mapping*/) {
    // A missing name is refused here with an error number, before the store is called.
    if (subkey == nullptr) {
        return platform::ERROR_INVALID_PARAMETER;
    }
    return platform::registry::DeleteKey(key, subkey);
}

void reg_key_holder::reset() {
    if (m_hKey != nullptr && !is_predefined_root(m_hKey)) {
        platform::registry::CloseKey(m_hKey);
    }
    // Cleared even when nothing was closed, so a second reset, such as the destructor's, cannot
    // close the same handle twice.
    m_hKey = nullptr;
}

}  // namespace okvlib::reg
