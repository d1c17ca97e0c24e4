// The registry's key handle, predefined roots, value types and access rights. The store behind
// them is platform/registry's; this header only names what callers pass around.
#pragma once

#include <cstdint>

namespace platform::registry {

struct RegistryKey;  // an open key; defined by the store
using HKEY = RegistryKey*;

// The roots are fixed numbers in pointer form with no RegistryKey behind them, so a handle has to
// be compared with them before it is followed. The cast is also why they are const and not
// constexpr.
inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000});
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001});
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002});
inline const HKEY HKEY_USERS = reinterpret_cast<HKEY>(std::uintptr_t{0x80000003});

inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr std::uint32_t REG_LINK = 6;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_QWORD = 11;

inline constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr std::uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr std::uint32_t KEY_NOTIFY = 0x0010;
// A union of the bits above: 0x20000 with query 0x1, enumerate 0x8 and notify 0x10. KEY_WRITE is
// 0x20000 with 0x2 and 0x4; as both hold 0x20000, a check for either has to compare the whole
// mask, not look for a nonzero overlap.
inline constexpr std::uint32_t KEY_READ = 0x20019;
inline constexpr std::uint32_t KEY_WRITE = 0x20006;
inline constexpr std::uint32_t KEY_ALL_ACCESS = 0xF003F;

// Zero sets no bit, so masking cannot find it: non-volatile shows only as the volatile bit being
// clear.
inline constexpr std::uint32_t REG_OPTION_NON_VOLATILE = 0;
inline constexpr std::uint32_t REG_OPTION_VOLATILE = 1;

inline constexpr std::uint32_t REG_NOTIFY_CHANGE_NAME = 0x1;
inline constexpr std::uint32_t REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
inline constexpr std::uint32_t REG_NOTIFY_CHANGE_LAST_SET = 0x4;
inline constexpr std::uint32_t REG_NOTIFY_CHANGE_SECURITY = 0x8;

}  // namespace platform::registry
