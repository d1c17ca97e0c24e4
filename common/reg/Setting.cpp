/*
 * Resolves one registry value across up to four places, machine and user policy before machine and
 * user local keys, and writes or deletes it in the local ones. The public operations on the
 * registry first pass validate with the checks they need; source_key then turns a source and an
 * optional SID into a root, view and path. With a locator the value sits in an item subkey, which
 * is searched for on reading and deleting and obtained through create_key on writing. Reading
 * takes the first value found, else the default, and may first copy machine-wide defaults into the
 * user's key.
 */
#include "common/reg/Setting.h"

#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "common/RegLog.h"
#include "common/reg/HkuSubkey.h"
#include "platform/registry/RegistryTypes.h"

namespace okvlib::reg {

using platform::registry::REG_NONE;

namespace {

constexpr const char* kSoftware = "Software";
constexpr const char* kPolicies = "Software\\Policies";
// The order is the precedence: get walks this array and stops at the first source that holds a
// value, so policy wins over local, and machine over user within each pair.
constexpr std::uint32_t kSources[] = {eSource_Policy_HKLM, eSource_Policy_HKCU, eSource_Local_HKLM,
                                      eSource_Local_HKCU};

// An empty SID counts as no SID, so both forms select the current user.
bool HasSid(const char* szSID) {
    return szSID != nullptr && *szSID != '\0';
}

// Accepts exactly one of the four sources. The mask test in validate alone would also pass a
// combination of sources.
bool IsSource(std::uint32_t eSrc) {
    return eSrc == eSource_Policy_HKLM || eSrc == eSource_Policy_HKCU ||
           eSrc == eSource_Local_HKLM || eSrc == eSource_Local_HKCU;
}

void Raise(std::uint32_t* flag) {
    if (flag != nullptr) {
        *flag = 1;
    }
}

}  // namespace

const char* source_name(std::uint32_t eSrc) noexcept {
    switch (eSrc) {
        case eSource_None:
            return "eSource_None";
        case eSource_Policy_HKLM:
            return "eSource_Policy_HKLM";
        case eSource_Policy_HKCU:
            return "eSource_Policy_HKCU";
        case eSource_Local_HKLM:
            return "eSource_Local_HKLM";
        case eSource_Local_HKCU:
            return "eSource_Local_HKCU";
        default:
            return "Unknown";
    }
}

// Nothing is checked here; bad arguments surface when an operation calls validate. The locator is
// kept as a plain pointer that the setting neither copies nor frees, so it must outlive the
// setting.
setting::setting(std::uint32_t srcFlags, std::uint32_t x64Mapping, const key_path& path,
                 const eitem* locator, const std::string& valueName, const data& defaultValue,
                 const char* defaultKey, std::uint32_t hkuSubkeyTypeMask)
    : m_nSrcFlags(srcFlags),
      m_nX64Mapping(x64Mapping),
      m_path(path),
      m_pLocator(locator),
      m_valueName(valueName),
      m_default(defaultValue),
      m_defaultKey(defaultKey != nullptr ? defaultKey : ""),
      m_nHKUSubkeyTypeMask(hkuSubkeyTypeMask) {}

setting::~setting() = default;

// Two settings are equal when they address the same value: path, value name and locator. Source
// flags, view, default value, default key and type mask do not take part.
bool setting::operator==(const setting& other) const {
    if (this == &other) {
        return true;
    }
    if (m_path != other.m_path || !names_equal(m_valueName, other.m_valueName)) {
        return false;
    }
    if (m_pLocator == other.m_pLocator) {
        return true;
    }
    // One setting with a locator and one without differ, since one value lies in an item subkey
    // and the other directly in the source key. This test also protects the dereference below.
    if (m_pLocator == nullptr || other.m_pLocator == nullptr) {
        return false;
    }
    return *m_pLocator == *other.m_pLocator;
}

bool setting::operator!=(const setting& other) const {
    return !(*this == other);
}

std::uint32_t setting::get_src_flags() const {
    return m_nSrcFlags;
}
std::uint32_t setting::get_x64_mapping() const {
    return m_nX64Mapping;
}
const key_path& setting::get_path() const {
    return m_path;
}
const eitem* setting::get_locator() const {
    return m_pLocator;
}
const std::string& setting::get_value_name() const {
    return m_valueName;
}
const data& setting::get_default() const {
    return m_default;
}
const key_path& setting::get_default_key_path() const {
    return m_defaultKey;
}
std::uint32_t setting::get_hku_subkey_type_mask() const {
    return m_nHKUSubkeyTypeMask;
}

// Runs the tests selected by the bits in checks, in a fixed order, and logs the first that fails
// under the operation's name. Arguments whose test is not selected are ignored, so callers may
// pass eSource_None or null for them.
bool setting::validate(const char* op, std::uint32_t checks, std::uint32_t eSrc, const char* szSID,
                       const eitem_id* pId) const {
    const char* const path = m_path.c_str();
    const char* const name = m_valueName.c_str();
    const char* const sid = HasSid(szSID) ? szSID : "";
    if ((checks & kSrcFlags) != 0 && m_nSrcFlags == 0) {
        log(0, "okvlib::reg::setting::%s: SrcFlags not specified. Path=\"%s\", ValueName=\"%s\"",
            op, path, name);
        return false;
    }
    if ((checks & kMapping) != 0 && !is_valid_x64_mapping(m_nX64Mapping)) {
        log(0,
            "okvlib::reg::setting::%s: x64mapping value is incorrect. x64mapping=%#x(%s), "
            "Path=\"%s\", ValueName=\"%s\"",
            op, m_nX64Mapping, x64_mapping_name(m_nX64Mapping), path, name);
        return false;
    }
    if ((checks & kDefault) != 0 && !m_default.is_defined()) {
        log(0,
            "okvlib::reg::setting::%s: Default value is undefined. Path=\"%s\", "
            "ValueName=\"%s\"",
            op, path, name);
        return false;
    }
    if ((checks & kMaskSet) != 0 && m_nHKUSubkeyTypeMask == 0) {
        log(0,
            "okvlib::reg::setting::%s: HKUSubkeyTypeMask not specified. Path=\"%s\", "
            "ValueName=\"%s\"",
            op, path, name);
        return false;
    }
    // A single bit outside the allowed set rejects the whole mask, even when its other bits are
    // allowed.
    if ((checks & kMaskAllowed) != 0 && (m_nHKUSubkeyTypeMask & ~kAllowedHKUSubkeyTypes) != 0) {
        log(0,
            "okvlib::reg::setting::%s: HKUSubkeyTypeMask has not allowed fields. "
            "HKUSubkeyTypeMask=%#x, Path=\"%s\", ValueName=\"%s\"",
            op, m_nHKUSubkeyTypeMask, path, name);
        return false;
    }
    if ((checks & kLocal) != 0 && eSrc != eSource_Local_HKLM && eSrc != eSource_Local_HKCU) {
        log(0,
            "okvlib::reg::setting::%s: Source must be local. eSrc=%s, Path=\"%s\", "
            "ValueName=\"%s\"",
            op, source_name(eSrc), path, name);
        return false;
    }
    // The source must be one single source and also one this setting was declared with.
    if ((checks & kInFlags) != 0 && (!IsSource(eSrc) || (m_nSrcFlags & eSrc) == 0)) {
        log(0,
            "okvlib::reg::setting::%s: Source is not specified for this setting. eSrc=%s, "
            "Path=\"%s\", ValueName=\"%s\"",
            op, source_name(eSrc), path, name);
        return false;
    }
    // Without a SID both SID tests pass, because the current user is meant. The format is tested
    // first, so when both tests are selected the type lookup below sees only well-formed strings.
    if ((checks & kSidValid) != 0 && HasSid(szSID) && !is_valid_sid_string(szSID)) {
        log(0,
            "okvlib::reg::setting::%s: SID string is not valid. szSID=\"%s\", Path=\"%s\", "
            "ValueName=\"%s\"",
            op, sid, path, name);
        return false;
    }
    if ((checks & kSidAllowed) != 0 && HasSid(szSID) &&
        (get_hku_subkey_type(szSID) & m_nHKUSubkeyTypeMask) == 0) {
        log(0,
            "okvlib::reg::setting::%s: SID is not allowed by HKUSubkeyTypeMask. "
            "szSID=\"%s\", Path=\"%s\", ValueName=\"%s\"",
            op, sid, path, name);
        return false;
    }
    // An id is needed only to pick an item, so a setting without a locator accepts null.
    if ((checks & kItemId) != 0 && m_pLocator != nullptr && pId == nullptr) {
        log(0,
            "okvlib::reg::setting::%s: The eitem_id parameter must be specified. Path=\"%s\", "
            "ValueName=\"%s\"",
            op, path, name);
        return false;
    }
    return true;
}

// Must agree with _get_source_path: the root is HKEY_USERS exactly when that path begins with the
// SID. For the machine sources the SID has no effect.
HKEY setting::_get_source_root(std::uint32_t eSrc, const char* szSID) const {
    switch (eSrc) {
        case eSource_None:
            return nullptr;
        case eSource_Policy_HKCU:
        case eSource_Local_HKCU:
            return HasSid(szSID) ? HKEY_USERS : HKEY_CURRENT_USER;
        default:
            return HKEY_LOCAL_MACHINE;
    }
}

// Gives the part of the path above the setting's own. For eSource_Local_HKCU and SID S-1-5-18 it
// is S-1-5-18\Software, under HKEY_USERS; without a SID it is Software, under HKEY_CURRENT_USER.
key_path setting::_get_source_path(std::uint32_t eSrc, const char* szSID) const {
    switch (eSrc) {
        case eSource_None:
            return key_path();
        case eSource_Policy_HKLM:
            return key_path(kPolicies);
        case eSource_Policy_HKCU:
            return HasSid(szSID) ? key_path(szSID) / kPolicies : key_path(kPolicies);
        case eSource_Local_HKCU:
            return HasSid(szSID) ? key_path(szSID) / kSoftware : key_path(kSoftware);
        default:
            return key_path(kSoftware);
    }
}

// Does no validation of its own, so callers run validate first. A null root in the result means
// that no usable key came out, and each caller tests for it.
key setting::source_key(std::uint32_t eSrc, const char* szSID) const {
    const HKEY root = _get_source_root(eSrc, szSID);
    if (root == nullptr) {
        return key();
    }
    return key(root, m_nX64Mapping, _get_source_path(eSrc, szSID) / m_path);
}

key setting::get_source_key(std::uint32_t eSrc, const char* szSID) const {
    // The default value and the item id are not checked, as neither affects the key. With a
    // locator the result is the key above the items, not an item's key.
    const std::uint32_t checks =
        kSrcFlags | kMapping | kMaskSet | kMaskAllowed | kInFlags | kSidValid | kSidAllowed;
    if (!validate("get_source_key", checks, eSrc, szSID, nullptr)) {
        return key();
    }
    return source_key(eSrc, szSID);
}

// Needs a non-null locator. The predicate fills item when it accepts a subkey. A false result has
// two meanings, and pSearchFailed separates a broken search from an item that does not exist.
bool setting::find_item(const key& sourceKey, const eitem_id* pId, key& item,
                        bool* pSearchFailed) const {
    std::uint32_t failed = 0;
    const bool found =
        sourceKey.find_subkey(make_item_predicate(*m_pLocator, pId, item), &failed, nullptr);
    *pSearchFailed = failed != 0;
    return found;
}

// Returns false only when the source could not be read. True with out still undefined means the
// source was read and holds no value, which lets get move on to the next one.
bool setting::_read_source(std::uint32_t eSrc, const char* szSID, const eitem_id* pId,
                           data& out) const {
    out.clear();
    key target = source_key(eSrc, szSID);
    if (target.get_root() == nullptr) {
        return false;
    }
    if (m_pLocator != nullptr) {
        if (pId == nullptr) {
            return false;
        }
        key item;
        bool searchFailed = false;
        if (!find_item(target, pId, item, &searchFailed)) {
            return !searchFailed;  // no item here: this source holds no value
        }
        target = item;
    }
    std::uint32_t failed = 0;
    // The value name is the same with or without a locator; only the key it is read from changes.
    if (!target.get_value(m_valueName, out, &failed, nullptr, nullptr)) {
        out.clear();
        return failed == 0;  // a value or key that is not there (or removed) is no failure
    }
    return true;
}

// On entry *peSrc names the one source to read, or eSource_None to search them all; on return it
// names the source that supplied the value. The default comes back both on failure and when no
// value exists, and only pbFailed tells these apart.
data setting::get(std::uint32_t* peSrc, const char* szSID, const eitem_id* pId,
                  std::uint32_t* pAffectSources, std::uint32_t* pbFailed) const {
    // Has to be saved before *peSrc is cleared below.
    const std::uint32_t requested = peSrc != nullptr ? *peSrc : eSource_None;
    // Failure is assumed from the start, so every early return reports it without further work;
    // the flag is cleared only after the reads have succeeded.
    Raise(pbFailed);
    if (peSrc != nullptr) {
        *peSrc = eSource_None;
    }
    // Set before validation so that early returns also leave a result. It is narrowed later only
    // if the search finds a value; a read of one requested source keeps the full set.
    const std::uint32_t anySource = _get_affect_sources(eSource_None);
    if (pAffectSources != nullptr) {
        *pAffectSources = anySource;
    }
    std::uint32_t checks = kSrcFlags | kMapping | kDefault | kMaskSet | kMaskAllowed | kSidValid |
                           kSidAllowed | kItemId;
    if (requested != eSource_None) {
        checks |= kInFlags;
    }
    if (!validate("get", checks, requested, szSID, pId)) {
        return m_default;
    }
    data value;
    std::uint32_t from = eSource_None;
    if (requested != eSource_None) {
        // A requested source stands alone: when it holds no value the default is returned, with no
        // fallback to the others and no copying of user defaults.
        if (!_read_source(requested, szSID, pId, value)) {
            return m_default;
        }
        if (value.is_defined()) {
            from = requested;
        }
    } else {
        for (const std::uint32_t source : kSources) {
            if ((m_nSrcFlags & source) == 0) {
                continue;
            }
            // Reached only when no earlier source held a value, so a policy or machine value
            // prevents the copy. Reading can therefore write to the user's key.
            if (source == eSource_Local_HKCU) {
                init_default_for_user_value(szSID);  // best effort: the read below decides
            }
            // An unreadable source ends the search instead of being skipped; otherwise a lower
            // source could silently stand in for a policy that exists but could not be read.
            if (!_read_source(source, szSID, pId, value)) {
                return m_default;
            }
            if (value.is_defined()) {
                from = source;
                if (pAffectSources != nullptr) {
                    *pAffectSources = _get_affect_sources(source);
                }
                break;
            }
        }
    }
    if (pbFailed != nullptr) {
        *pbFailed = 0;
    }
    // All the sources consulted were read and none held a value, so this default is a successful
    // answer: pbFailed is already 0 and *peSrc stays eSource_None.
    if (from == eSource_None) {
        return m_default;
    }
    if (peSrc != nullptr) {
        *peSrc = from;
    }
    return value;
}

// Writes to the two local sources only; kLocal turns policy sources away. The type of the default
// value fixes the type that may be stored, which is why an undefined default is refused here.
bool setting::set(std::uint32_t eSrc, const char* szSID, const eitem_id* pId,
                  const data& rData) const {
    const std::uint32_t checks = kSrcFlags | kMapping | kDefault | kMaskSet | kMaskAllowed |
                                 kLocal | kInFlags | kSidValid | kSidAllowed | kItemId;
    if (!validate("set", checks, eSrc, szSID, pId)) {
        return false;
    }
    if (!rData.is_defined()) {
        log(0, "okvlib::reg::setting::set: rData is undefined. Path=\"%s\", ValueName=\"%s\"",
            m_path.c_str(), m_valueName.c_str());
        return false;
    }
    if (rData.get_type() != m_default.get_type()) {
        log(0,
            "okvlib::reg::setting::set: Passed value type does not match the setting value "
            "type. PassedValueType=%s, SettingValueType=%s, Path=\"%s\", ValueName=\"%s\"",
            value_type_name(rData.get_type()), value_type_name(m_default.get_type()),
            m_path.c_str(), m_valueName.c_str());
        return false;
    }
    key target = source_key(eSrc, szSID);
    if (target.get_root() == nullptr) {
        return false;
    }
    if (m_pLocator != nullptr) {
        // The copy keeps the input key apart from target, which create_key fills with the item's
        // key.
        const key parent = target;
        if (!m_pLocator->create_key(pId, parent, target)) {
            return false;
        }
    }
    // The key is created when missing, so a first write needs no preparation.
    return target.set_value(m_valueName, rData, nullptr);
}

// False with *pbNotFound at 1 means there was nothing to delete; false with 0 means the arguments
// were refused or the registry failed. The default is not checked, as deleting does not use it.
bool setting::del(std::uint32_t eSrc, const char* szSID, const eitem_id* pId,
                  std::uint32_t* pbNotFound) const {
    if (pbNotFound != nullptr) {
        *pbNotFound = 0;
    }
    const std::uint32_t checks = kSrcFlags | kMapping | kMaskSet | kMaskAllowed | kLocal |
                                 kInFlags | kSidValid | kSidAllowed | kItemId;
    if (!validate("del", checks, eSrc, szSID, pId)) {
        return false;
    }
    key target = source_key(eSrc, szSID);
    if (target.get_root() == nullptr) {
        return false;
    }
    if (m_pLocator != nullptr) {
        key item;
        bool searchFailed = false;
        // Searches rather than calling create_key as set does, because a delete has no use for an
        // item that does not exist yet.
        if (!find_item(target, pId, item, &searchFailed)) {
            if (!searchFailed) {
                Raise(pbNotFound);
            }
            return false;
        }
        target = item;
    }
    std::uint32_t notFound = 0;
    std::uint32_t missing = 0;
    if (target.delete_value(m_valueName, nullptr, &notFound, &missing)) {
        return true;
    }
    // A missing value and a missing key are the same to the caller: nothing was there.
    if (notFound != 0 || missing != 0) {
        Raise(pbNotFound);
    }
    return false;
}

// Copies defaults kept under the machine's Software key into the user's local key, for values the
// user does not have yet. True also covers having nothing to copy. Existing user values are never
// overwritten, but a deleted one is copied again on the next call.
bool setting::init_default_for_user_value(const char* szSID) const {
    const std::uint32_t checks =
        kSrcFlags | kMapping | kDefault | kMaskSet | kMaskAllowed | kSidValid | kSidAllowed;
    // No source or item id is involved: the target is fixed, and with a locator every item under
    // the default key is handled.
    if (!validate("init_default_for_user_value", checks, eSource_None, szSID, nullptr)) {
        return false;
    }
    if ((m_nSrcFlags & eSource_Local_HKCU) == 0 || m_defaultKey.empty()) {
        return true;
    }
    // Uses the setting's own view, so defaults and user values are looked up in the same one.
    const key defaults(HKEY_LOCAL_MACHINE, m_nX64Mapping, key_path(kSoftware) / m_defaultKey);
    const std::uint32_t settingType = m_default.get_type();
    auto typeMismatch = [&](const key& where, const data& found) {
        log(0,
            "okvlib::reg::setting::init_default_for_user_value: Default value type does not "
            "match the setting value type. DefaultKey=\"%s\", DefaultValueType=%s, "
            "SettingValueType=%s, Path=\"%s\", ValueName=\"%s\"",
            where.get_path().c_str(), value_type_name(found.get_type()),
            value_type_name(settingType), m_path.c_str(), m_valueName.c_str());
    };

    if (m_pLocator == nullptr) {
        data value;
        std::uint32_t failed = 0;
        if (!defaults.get_value(m_valueName, value, &failed, nullptr, nullptr)) {
            // A default that does not exist is not an error; only a failed read is.
            return failed == 0;
        }
        // Checked before the user's key is touched, so a default of the wrong type is never
        // copied.
        if (value.get_type() != settingType) {
            typeMismatch(defaults, value);
            return false;
        }
        const key user = source_key(eSource_Local_HKCU, szSID);
        if (user.get_root() == nullptr) {
            return false;
        }
        bool present = false;
        // False with failed at 0 means the user's key does not exist yet. That case goes on to
        // set_value, which creates the key.
        if (!user.value_exists(m_valueName, &present, &failed, nullptr)) {
            if (failed != 0) {
                return false;
            }
        } else if (present) {
            return true;
        }
        return user.set_value(m_valueName, value, nullptr);
    }

    std::list<key> subkeys;
    std::uint32_t failed = 0;
    // With a locator each direct subkey of the default key is a candidate item with its own value.
    if (!defaults.enum_subkeys(subkeys, &failed, nullptr)) {
        return failed == 0;
    }
    bool result = true;
    // Ids and values are collected first, so the user's key is left alone unless at least one
    // usable default exists. The vector owns the ids until the writes are done.
    std::vector<std::pair<std::unique_ptr<eitem_id>, data>> kept;
    for (const key& subkey : subkeys) {
        data value;
        // A subkey without the value is passed over; only a real failure lowers the result.
        if (!subkey.get_value(m_valueName, value, &failed, nullptr, nullptr)) {
            if (failed != 0) {
                result = false;
            }
            continue;
        }
        int err = 0;
        std::unique_ptr<eitem_id> id = m_pLocator->create_id(subkey, &err);
        // Null with err at 0 is a subkey that yields no id and is skipped quietly; null with err
        // set counts as a failure.
        if (id == nullptr) {
            if (err != 0) {
                result = false;
            }
            continue;
        }
        if (value.get_type() != settingType) {
            typeMismatch(subkey, value);
            // One bad item makes the result false but does not stop the rest. With three subkeys
            // and a wrong type in the second, the first and third are still copied.
            result = false;
            continue;
        }
        kept.emplace_back(std::move(id), std::move(value));
    }
    if (kept.empty()) {
        return result;
    }
    const key user = source_key(eSource_Local_HKCU, szSID);
    if (user.get_root() == nullptr) {
        return false;
    }
    for (const auto& [id, value] : kept) {
        key item;
        // The id made from the default subkey selects the matching item under the user's key, so
        // the two are paired by id and not by subkey name.
        if (!m_pLocator->create_key(id.get(), user, item)) {
            result = false;
            continue;
        }
        bool present = false;
        // As above, a key that is not there leaves present false and falls through to the write;
        // only a failed test skips the item.
        if (!item.value_exists(m_valueName, &present, &failed, nullptr)) {
            if (failed != 0) {
                result = false;
                continue;
            }
        }
        if (!present && !item.set_value(m_valueName, value, nullptr)) {
            result = false;
        }
    }
    return result;
}

// Gives the sources that can affect a value found in eSrc: that source and those before it in
// precedence, limited to the ones the setting uses. With m_nSrcFlags 0xC and eSource_Local_HKLM,
// 0x7 & 0xC gives 0x4.
std::uint32_t setting::_get_affect_sources(std::uint32_t eSrc) const {
    std::uint32_t affected = 0xF;
    switch (eSrc) {
        case eSource_Policy_HKLM:
            affected = 0x1;
            break;
        case eSource_Policy_HKCU:
            affected = 0x3;
            break;
        case eSource_Local_HKLM:
            affected = 0x7;
            break;
        // eSource_Local_HKCU comes last and eSource_None stands for no value found; in both cases
        // every source the setting uses matters.
        default:
            affected = 0xF;
            break;
    }
    affected &= m_nSrcFlags;
    // Zero means eSrc and the setting's flags do not fit together, for example flags 0x8 with
    // eSource_Local_HKLM. It is logged and still returned.
    if (affected == 0) {
        log(0,
            "okvlib::reg::setting::_get_affect_sources: AffectSources can not be zero. "
            "eSrc=%s, SettingSrcFlags=%#x",
            source_name(eSrc), m_nSrcFlags);
    }
    return affected;
}

}  // namespace okvlib::reg
