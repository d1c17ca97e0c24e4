// The registry library's view of roots and WOW64 views: which handles are predefined roots,
// their names in messages, the view flags a key may be used with, the key deletion in a view,
// and the holder that closes the keys the library opens.
#pragma once

#include <cstdint>

#include "platform/registry/RegistryTypes.h"

namespace okvlib::reg {

using HKEY = platform::registry::HKEY;
using platform::registry::HKEY_CLASSES_ROOT;
using platform::registry::HKEY_CURRENT_USER;
using platform::registry::HKEY_LOCAL_MACHINE;
using platform::registry::HKEY_USERS;
inline const HKEY HKEY_CURRENT_CONFIG = reinterpret_cast<HKEY>(std::uintptr_t{0x80000005});

inline constexpr std::uint32_t KEY_WOW64_64KEY = 0x100;
inline constexpr std::uint32_t KEY_WOW64_32KEY = 0x200;

// HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_CONFIG.
bool is_predefined_root(HKEY key) noexcept;
// "HKEY_LOCAL_MACHINE" ... for a predefined root, "Unknown" for any other handle.
const char* root_key_name(HKEY key) noexcept;
// 0, KEY_WOW64_64KEY or KEY_WOW64_32KEY.
bool is_valid_x64_mapping(std::uint32_t mapping) noexcept;
// "None", "KEY_WOW64_64KEY", "KEY_WOW64_32KEY", else "Unknown".
const char* x64_mapping_name(std::uint32_t mapping) noexcept;

// Deletes a key without subkeys in the given view and answers the Windows error number. The
// store keeps one view of every key, so the view does not change which key goes.
std::uint32_t __RegDeleteKeyW(HKEY key, const char* subkey, std::uint32_t x64Mapping);

// Owns an opened key and closes it when released, unless it is null or a predefined root.
class reg_key_holder {
public:
    reg_key_holder() = default;
    explicit reg_key_holder(HKEY key) : m_hKey(key) {}
    ~reg_key_holder() { reset(); }
    reg_key_holder(const reg_key_holder&) = delete;
    reg_key_holder& operator=(const reg_key_holder&) = delete;

    HKEY get() const noexcept { return m_hKey; }
    // Where an opening call stores its handle; what was held is released first.
    HKEY* out() {
        reset();
        return &m_hKey;
    }
    // Gives the handle up without closing it.
    HKEY release() noexcept {
        const HKEY held = m_hKey;
        m_hKey = nullptr;
        return held;
    }
    void reset();

private:
    HKEY m_hKey = nullptr;
};

}  // namespace okvlib::reg
