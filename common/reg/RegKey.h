// One registry key as a value: a root (a predefined root, or an open key the caller owns), a
// view and a path below the root. It holds no handle; each operation opens what it needs
// through the access layer, does its work and closes it again.
//
// Out-flags are u32 values set to 0 or 1, and every out pointer may be null; an operation
// clears its flags (and the container it fills) first. `failed`: a registry call or an
// allocation failed. `not found`: the value does not exist (for operations on the key itself,
// the key). `key missing`: the key does not exist or was deleted. A key whose root was deleted
// under it is marked removed; from then on every registry operation of that object fails at
// once. Nothing is thrown beyond what the standard containers throw when memory runs out.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

#include "common/reg/KeyPath.h"
#include "common/reg/RegData.h"
#include "common/reg/RegNames.h"

namespace okvlib::reg {

// Values by name; names that differ only in case are one entry.
using value_map = std::map<std::string, data, name_less>;

class api;

class key {
public:
    using predicate = std::function<bool(const key&, int*)>;

    key() = default;
    // A null root or an invalid view logs and leaves the undefined key.
    key(HKEY root, std::uint32_t x64Mapping, const key_path& path);
    key(const key& other) = default;
    key& operator=(const key& other) = default;
    virtual ~key();

    // Same root, same view, equal paths (case-insensitive).
    virtual bool operator==(const key& other) const;
    virtual bool operator!=(const key& other) const;
    virtual bool is_defined() const;
    virtual bool is_full_key() const;  // the root is a predefined root
    virtual bool is_removed() const;
    virtual HKEY get_root() const;
    virtual std::uint32_t get_x64_mapping() const;
    virtual const key_path& get_path() const;
    virtual std::string get_name() const;  // the last path component
    virtual key_path get_parent_path() const;
    // The undefined key for a removed key or an empty path.
    virtual key get_parent() const;
    virtual key_path get_subkey_path(const key_path& name) const;
    // The undefined key for a removed key.
    virtual key get_subkey(const key_path& name) const;

    // True when the test ran (*pExists then tells); the empty path of a predefined root exists
    // without opening anything.
    virtual bool exists(bool* pExists, std::uint32_t* pFailed) const;
    virtual bool exists() const;
    // Opens for reading; the caller owns the handle (a predefined root is handed back itself).
    virtual HKEY open(std::uint32_t* pFailed, std::uint32_t* pNotFound) const;
    virtual bool open(HKEY* phKey, std::uint32_t* pFailed, std::uint32_t* pNotFound) const;
    virtual HKEY open_rw(std::uint32_t* pFailed, std::uint32_t* pNotFound) const;
    virtual bool open_rw(HKEY* phKey, std::uint32_t* pFailed, std::uint32_t* pNotFound) const;
    // Opens for writing, creating the key when missing; with phKey null the handle is closed.
    virtual bool create(HKEY* phKey, std::uint32_t* pFailed) const;
    virtual HKEY create(std::uint32_t* pFailed) const;
    virtual bool delete_key(std::uint32_t* pFailed, std::uint32_t* pNotFound) const;
    virtual bool delete_tree(std::uint32_t* pFailed, std::uint32_t* pNotFound) const;
    virtual std::list<std::string> enum_subkey_names(std::uint32_t* pFailed,
                                                     std::uint32_t* pKeyMissing) const;
    virtual bool enum_subkey_names(std::list<std::string>& out, std::uint32_t* pFailed,
                                   std::uint32_t* pKeyMissing) const;
    virtual std::list<key> enum_subkeys(std::uint32_t* pFailed, std::uint32_t* pKeyMissing) const;
    virtual bool enum_subkeys(std::list<key>& out, std::uint32_t* pFailed,
                              std::uint32_t* pKeyMissing) const;
    // True when the test ran (*pExists then tells).
    virtual bool value_exists(const std::string& name, bool* pExists, std::uint32_t* pFailed,
                              std::uint32_t* pKeyMissing) const;
    virtual bool value_exists(const std::string& name, std::uint32_t* pFailed,
                              std::uint32_t* pKeyMissing) const;
    virtual data get_value(const std::string& name, std::uint32_t* pFailed,
                           std::uint32_t* pNotFound, std::uint32_t* pKeyMissing) const;
    // A value of a type data does not hold (REG_EXPAND_SZ ...) is a failure.
    virtual bool get_value(const std::string& name, data& out, std::uint32_t* pFailed,
                           std::uint32_t* pNotFound, std::uint32_t* pKeyMissing) const;
    virtual value_map get_values(const std::list<std::string>& names, std::uint32_t* pFailed,
                                 std::uint32_t* pKeyMissing) const;
    // Missing values are simply absent from out.
    virtual bool get_values(const std::list<std::string>& names, value_map& out,
                            std::uint32_t* pFailed, std::uint32_t* pKeyMissing) const;
    // Creates the key when missing.
    virtual bool set_value(const std::string& name, const data& rData,
                           std::uint32_t* pFailed) const;
    // In map order; the first failure stops.
    virtual bool set_values(const value_map& values, std::uint32_t* pFailed) const;
    virtual bool delete_value(const std::string& name, std::uint32_t* pFailed,
                              std::uint32_t* pNotFound, std::uint32_t* pKeyMissing) const;
    // Missing values are skipped.
    virtual bool delete_values(const std::list<std::string>& names, std::uint32_t* pFailed,
                               std::uint32_t* pKeyMissing) const;
    virtual std::list<std::string> enum_value_names(std::uint32_t* pFailed,
                                                    std::uint32_t* pKeyMissing) const;
    virtual bool enum_value_names(std::list<std::string>& out, std::uint32_t* pFailed,
                                  std::uint32_t* pKeyMissing) const;
    virtual value_map enum_values(std::uint32_t* pFailed, std::uint32_t* pKeyMissing) const;
    virtual bool enum_values(value_map& out, std::uint32_t* pFailed,
                             std::uint32_t* pKeyMissing) const;
    // The first direct subkey the predicate accepts (it sets *err to report a failure).
    virtual bool find_subkey(const predicate& pred, std::uint32_t* pFailed,
                             std::uint32_t* pNotFound) const;
    // The same over the whole subtree, depth first, each key before its own subkeys.
    virtual bool find_subkey_recursive(const predicate& pred, std::uint32_t* pFailed,
                                       std::uint32_t* pNotFound) const;

private:
    bool OpenKey(bool readWrite, HKEY* phKey, std::uint32_t* pFailed,
                 std::uint32_t* pNotFound) const;
    using DeleteCall = void (api::*)(HKEY, const char*, std::uint32_t, std::uint32_t*,
                                     std::uint32_t*, std::uint32_t*);
    // One delete through the store, with the removed-key and error bookkeeping of both deletes.
    bool DeleteWith(DeleteCall call, std::uint32_t* pFailed, std::uint32_t* pNotFound) const;
    using EnumNamesCall = void (api::*)(HKEY, std::list<std::string>&, std::uint32_t*,
                                        std::uint32_t*);
    // Opens for reading and lists the subkey or value names the call yields.
    bool EnumNamesWith(EnumNamesCall call, std::list<std::string>& out, std::uint32_t* pFailed,
                       std::uint32_t* pKeyMissing) const;
    enum class Search { Found, None, Failed, Missing, Removed };

    // Opens for an operation on the key's contents; a deleted root marks the key removed. A
    // failure raises pFailed, a missing key pKeyMissing.
    bool open_for_use(bool write, HKEY* phKey, std::uint32_t* pFailed,
                      std::uint32_t* pKeyMissing) const;
    // Both finds: the removed check, then the search and its report.
    bool find(const predicate& pred, bool recursive, std::uint32_t* pFailed,
              std::uint32_t* pNotFound) const;
    Search search(const predicate& pred, bool recursive) const;
    static bool report(Search result, std::uint32_t* pFailed, std::uint32_t* pNotFound);
    // "hRootKey=%p(%S), dwX64Mapping=%#x(%S), Path=\"%s\"" for messages.
    std::string describe() const;

    HKEY m_hRoot = nullptr;
    std::uint32_t m_nX64Mapping = 0;
    key_path m_path;
    mutable bool m_bRemoved = false;
};

}  // namespace okvlib::reg
