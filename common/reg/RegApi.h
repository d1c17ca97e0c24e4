// The bottom layer of the registry library: each operation makes one registry call (or a short
// series of them), checks its arguments first, and reports what happened through u32 outcome
// flags instead of an error number. Every flag pointer may be null; each flag is set to 0 on
// entry and to 1 when its outcome occurs:
//   failed      invalid arguments or an unexpected registry error (always logged);
//   not found   the key or value does not exist (ERROR_FILE_NOT_FOUND, never logged);
//   key deleted the key was deleted while open (ERROR_KEY_DELETED, never logged);
//   no more     the end of an enumeration (ERROR_NO_MORE_ITEMS);
//   exists      the answer of the two existence tests.
// The view argument (x64 mapping) must be 0, KEY_WOW64_64KEY or KEY_WOW64_32KEY; it is added to
// the access of every open and create. Names and paths are UTF-8; a null subkey or value name
// is the empty one. Nothing here throws.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "common/reg/RegNames.h"
#include "platform/sync.h"

namespace okvlib::reg {

using platform::HANDLE;

class api {
public:
    api() = default;
    virtual ~api();

    // Whether the subkey exists (the empty subkey of a predefined root always does).
    virtual void check_key_existence(HKEY hKey, const char* subkey, std::uint32_t x64Mapping,
                                     std::uint32_t* pExists, std::uint32_t* pFailed,
                                     std::uint32_t* pKeyDeleted);
    // Opens the subkey for reading; the empty subkey of a predefined root gives the root itself.
    // The caller closes what it gets (reg_key_holder never closes a root).
    virtual void open_key(HKEY hKey, const char* subkey, std::uint32_t x64Mapping, HKEY* phKey,
                          std::uint32_t* pFailed, std::uint32_t* pNotFound,
                          std::uint32_t* pKeyDeleted);
    // As open_key, for reading and writing.
    virtual void open_key_rw(HKEY hKey, const char* subkey, std::uint32_t x64Mapping, HKEY* phKey,
                             std::uint32_t* pFailed, std::uint32_t* pNotFound,
                             std::uint32_t* pKeyDeleted);
    // Opens the subkey for reading and writing, creating it (and the keys above it) if needed.
    virtual void create_key(HKEY hKey, const char* subkey, std::uint32_t x64Mapping, HKEY* phKey,
                            std::uint32_t* pFailed, std::uint32_t* pKeyDeleted);
    // Deletes a subkey that has no subkeys; the subkey must not be empty.
    virtual void delete_key(HKEY hKey, const char* subkey, std::uint32_t x64Mapping,
                            std::uint32_t* pFailed, std::uint32_t* pNotFound,
                            std::uint32_t* pKeyDeleted);
    // Deletes a subkey with everything below it, deepest keys first.
    virtual void delete_tree(HKEY hKey, const char* subkey, std::uint32_t x64Mapping,
                             std::uint32_t* pFailed, std::uint32_t* pNotFound,
                             std::uint32_t* pKeyDeleted);
    // The name of the subkey at an index (names of any length the store allows).
    virtual void enum_key(HKEY hKey, std::uint32_t index, std::string& name,
                          std::uint32_t* pNoMoreItems, std::uint32_t* pFailed,
                          std::uint32_t* pKeyDeleted);
    // Every subkey name. A failure keeps the names gathered so far; a deleted key clears them.
    virtual void enum_key_names(HKEY hKey, std::list<std::string>& names, std::uint32_t* pFailed,
                                std::uint32_t* pKeyDeleted);
    virtual void check_value_existence(HKEY hKey, const char* valueName, std::uint32_t* pExists,
                                       std::uint32_t* pFailed, std::uint32_t* pKeyDeleted);
    // The value's type and bytes. A null pData with pcbData asks for the size only; a buffer too
    // small is a failure.
    virtual void query_value(HKEY hKey, const char* valueName, std::uint32_t* pType,
                             std::uint8_t* pData, std::uint32_t* pcbData, std::uint32_t* pFailed,
                             std::uint32_t* pNotFound, std::uint32_t* pKeyDeleted);
    virtual void set_value(HKEY hKey, const char* valueName, std::uint32_t type,
                           const std::uint8_t* pData, std::uint32_t cbData, std::uint32_t* pFailed,
                           std::uint32_t* pKeyDeleted);
    virtual void delete_value(HKEY hKey, const char* valueName, std::uint32_t* pFailed,
                              std::uint32_t* pNotFound, std::uint32_t* pKeyDeleted);
    virtual void enum_value_name(HKEY hKey, std::uint32_t index, std::string& name,
                                 std::uint32_t* pNoMoreItems, std::uint32_t* pFailed,
                                 std::uint32_t* pKeyDeleted);
    // The value at an index: its name, and its type and bytes as query_value gives them.
    virtual void enum_value(HKEY hKey, std::uint32_t index, std::string& name, std::uint32_t* pType,
                            std::uint8_t* pData, std::uint32_t* pcbData,
                            std::uint32_t* pNoMoreItems, std::uint32_t* pFailed,
                            std::uint32_t* pKeyDeleted);
    virtual void enum_value_names(HKEY hKey, std::list<std::string>& names, std::uint32_t* pFailed,
                                  std::uint32_t* pKeyDeleted);
    // Sets the event once when the key (or its subtree) changes as the filter says.
    virtual void notify_change(HKEY hKey, bool watchSubtree, std::uint32_t filter, HANDLE hEvent,
                               std::uint32_t* pFailed, std::uint32_t* pKeyDeleted);
    // The section that keeps group policy from being applied while it is held. This system has
    // no policy engine that applies policies, so the section is never available: every lock
    // fails (and is tried again on the next call), and so does every unlock.
    virtual void lock_policy_section(bool machine, HANDLE* phSection, std::uint32_t* pFailed);
    virtual void unlock_policy_section(HANDLE hSection, std::uint32_t* pFailed);
    // UTF-16 to UTF-8 and back, the output sized to hold all of the input and cut at its first
    // NUL. Ill-formed input never fails: each bad sequence becomes U+FFFD.
    virtual void wstring_to_string(const std::u16string& in, std::string& out,
                                   std::uint32_t* pFailed);
    virtual void string_to_wstring(const std::string& in, std::u16string& out,
                                   std::uint32_t* pFailed);

private:
    using EnumCall = void (api::*)(HKEY, std::uint32_t, std::string&, std::uint32_t*,
                                   std::uint32_t*, std::uint32_t*);
    // Every name an enumeration call gives, index by index, until it has no more.
    void collect_names(EnumCall call, HKEY hKey, std::list<std::string>& names,
                       std::uint32_t* pFailed, std::uint32_t* pKeyDeleted);
};

}  // namespace okvlib::reg
