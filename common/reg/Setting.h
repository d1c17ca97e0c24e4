// One registry value of a product setting that an administrator may impose by policy or that
// may be kept locally, per machine or per user. Reads follow a fixed precedence: policy for the
// machine, policy for the user, local for the machine, local for the user. Writes and deletions
// reach only the two local sources. Every access may go through an item locator when the
// setting lives in one subkey per item, and a user's local value may be seeded from per-machine
// defaults. Failures are logged and reported by result; nothing is thrown.
#pragma once

#include <cstdint>
#include <string>

#include "common/reg/ItemLocators.h"
#include "common/reg/KeyPath.h"
#include "common/reg/RegData.h"
#include "common/reg/RegKey.h"

namespace okvlib::reg {

// Sources, as bits of a source set.
enum eSource : std::uint32_t {
    eSource_None = 0,
    eSource_Policy_HKLM = 1,
    eSource_Policy_HKCU = 2,
    eSource_Local_HKLM = 4,
    eSource_Local_HKCU = 8,
};

// "eSource_Policy_HKLM" ... for each source, "Unknown" for other non-zero values.
const char* source_name(std::uint32_t eSrc) noexcept;

class setting {
public:
    // HKEY_USERS subkey kinds a SID may name here: users and the three service accounts.
    static constexpr std::uint32_t kAllowedHKUSubkeyTypes = 0xE01;

    // Stores everything as given; the checks run in each operation. The locator (may be null)
    // is neither copied nor freed and must outlive the setting. A null default key is empty.
    setting(std::uint32_t srcFlags, std::uint32_t x64Mapping, const key_path& path,
            const eitem* locator, const std::string& valueName, const data& defaultValue,
            const char* defaultKey, std::uint32_t hkuSubkeyTypeMask);
    virtual ~setting();

    // Equal Paths and value names (case-insensitive) and equal locators.
    virtual bool operator==(const setting& other) const;
    virtual bool operator!=(const setting& other) const;
    virtual std::uint32_t get_src_flags() const;
    virtual std::uint32_t get_x64_mapping() const;
    virtual const key_path& get_path() const;
    virtual const eitem* get_locator() const;
    virtual const std::string& get_value_name() const;
    virtual const data& get_default() const;
    virtual const key_path& get_default_key_path() const;
    virtual std::uint32_t get_hku_subkey_type_mask() const;

    // The key that holds the setting in one source (the locator is not applied); the undefined
    // key when a check fails. A SID (null or empty: none) selects that user under HKEY_USERS.
    virtual key get_source_key(std::uint32_t eSrc, const char* szSID) const;
    // The value by precedence, or from the source *peSrc names when it is not 0. *peSrc receives
    // the source the value came from (0: none held it, and the default is returned),
    // *pAffectSources the sources that override a value written to it, *pbFailed 1 when the
    // value could not be read (the default is returned then too).
    virtual data get(std::uint32_t* peSrc, const char* szSID, const eitem_id* pId,
                     std::uint32_t* pAffectSources, std::uint32_t* pbFailed) const;
    // Writes a value of the default's type to a local source.
    virtual bool set(std::uint32_t eSrc, const char* szSID, const eitem_id* pId,
                     const data& rData) const;
    // Deletes the value from a local source; *pbNotFound tells a value that was not there.
    virtual bool del(std::uint32_t eSrc, const char* szSID, const eitem_id* pId,
                     std::uint32_t* pbNotFound) const;
    // Copies the machine's per-user defaults to the user's local key where the user has none.
    virtual bool init_default_for_user_value(const char* szSID) const;

    virtual HKEY _get_source_root(std::uint32_t eSrc, const char* szSID) const;
    virtual key_path _get_source_path(std::uint32_t eSrc, const char* szSID) const;
    virtual bool _read_source(std::uint32_t eSrc, const char* szSID, const eitem_id* pId,
                              data& out) const;
    virtual std::uint32_t _get_affect_sources(std::uint32_t eSrc) const;

private:
    // The checks, each a bit; validate runs those asked for, in this order.
    enum Check : std::uint32_t {
        kSrcFlags = 1u << 1,
        kMapping = 1u << 2,
        kDefault = 1u << 3,
        kMaskSet = 1u << 4,
        kMaskAllowed = 1u << 5,
        kLocal = 1u << 6,
        kInFlags = 1u << 7,
        kSidValid = 1u << 8,
        kSidAllowed = 1u << 9,
        kItemId = 1u << 10,
    };
    bool validate(const char* op, std::uint32_t checks, std::uint32_t eSrc, const char* szSID,
                  const eitem_id* pId) const;
    // The source key for a source; undefined for eSource_None.
    key source_key(std::uint32_t eSrc, const char* szSID) const;
    // The item's subkey of a source key, found with the locator; false when the search failed
    // or found nothing (*pSearchFailed tells which).
    bool find_item(const key& sourceKey, const eitem_id* pId, key& item, bool* pSearchFailed) const;

    std::uint32_t m_nSrcFlags;
    std::uint32_t m_nX64Mapping;
    key_path m_path;
    const eitem* m_pLocator;
    std::string m_valueName;
    data m_default;
    key_path m_defaultKey;
    std::uint32_t m_nHKUSubkeyTypeMask;
};

}  // namespace okvlib::reg
