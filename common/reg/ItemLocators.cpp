/*
 * Recognises, creates and identifies registry subkeys that each hold one item. create_id turns an
 * existing subkey into an identifier, is_it tests another subkey against it, and create_key makes
 * the item's subkey outside the policy tree. One locator goes by name, read from a value in a
 * policy subkey and from the subkey's own name elsewhere; the other compares a set of values the
 * same way in both trees. Methods first check that the key is full, then that the identifier is of
 * their own kind, and only then touch values. make_item_predicate wraps is_it for use in a subkey
 * search.
 */
#include "common/reg/ItemLocators.h"

#include <new>
#include <typeinfo>

#include "common/RegLog.h"
#include "common/reg/KeyPredicate.h"
#include "platform/text.h"

namespace okvlib::reg {

namespace {

// Relative to the root, or to the user's subkey under HKEY_USERS; it serves both the test in
// is_policy_key and the refusal message.
constexpr const char* kPolicies = "Software\\Policies";

// Callers may pass null when they don't need to tell "no" from "no answer".
void SetErr(int* pErr, int value) {
    if (pErr != nullptr) {
        *pErr = value;
    }
}

// The tail of every message of the name locator; the values locator's messages have none.
std::string PolicyValueContext(const std::string& valueName) {
    // The leading comma lets the text follow the quoted path directly; the values locator passes
    // an empty string in its place.
    return platform::Format(", PolicyValueName=\"%s\"", valueName.c_str());
}

// The first check of is_it and create_id: locators work on full keys only.
bool IsFullKey(const key& k, const char* where, const std::string& context) {
    if (k.is_full_key()) {
        return true;
    }
    log(0, "%s: The key is not a full key. hRootKey=%s(%s), KeyPath=\"%s\"%s", where,
        platform::PointerText(k.get_root()).c_str(), root_key_name(k.get_root()),
        k.get_path().c_str(), context.c_str());
    return false;
}

// The first check of create_key.
bool IsFullParent(const key& parent, const char* where, const std::string& context) {
    if (parent.is_full_key()) {
        return true;
    }
    log(0, "%s: The parent key is not a full key. hParentRootKey=%s(%s), ParentKeyPath=\"%s\"%s",
        where, platform::PointerText(parent.get_root()).c_str(), root_key_name(parent.get_root()),
        parent.get_path().c_str(), context.c_str());
    return false;
}

// The identifier as the locator's own kind; another kind is logged, with the key it was offered
// for ("Key" or "ParentKey"), and gives null.
template <class Id>
const Id* CompatibleId(const eitem_id* pId, const char* where, const char* keyLabel, const key& k,
                       const std::string& context) {
    // dynamic_cast of a null pointer gives null, so a missing identifier is reported in the same
    // way as one of another class.
    const auto* const id = dynamic_cast<const Id*>(pId);
    if (id == nullptr) {
        log(0, "%s: The eitem_id is incompatible. %s=\"%s\\%s\"%s", where, keyLabel,
            root_key_name(k.get_root()), k.get_path().c_str(), context.c_str());
    }
    return id;
}

// The item's subkey below parent, which create_key may make. The undefined key when the path
// gives none, or (logged) when it lies in the policy area, which only group policy writes.
key ItemSubkey(const key& parent, const std::string& name, const char* where,
               const std::string& context) {
    // The parent's root and mapping are carried over, so the subkey stays in the parent's view of
    // the registry. Making the key is left to the caller.
    const key created(parent.get_root(), parent.get_x64_mapping(), parent.get_path() / name);
    if (!created.is_defined()) {
        return key();
    }
    // The joined path is tested rather than the parent's, since that is the key that would be
    // written.
    if (is_policy_key(created)) {
        log(0,
            "%s: Subkey in the \"%s\" key can be created only by group policy. "
            "CreatedKey=\"%s\\%s\"%s",
            where, kPolicies, root_key_name(created.get_root()), created.get_path().c_str(),
            context.c_str());
        return key();
    }
    return created;
}

}  // namespace

bool is_policy_key(const key& k) {
    // Under HKEY_USERS the first part of the path names the user and has to be dropped:
    // "S-1-5-21-7\Software\Policies\X" is compared as "Software\Policies\X".
    if (k.get_root() == HKEY_USERS) {
        return is_subkey_path_of(split_first(k.get_path()), kPolicies);
    }
    return is_subkey_path_of(k.get_path(), kPolicies);
}

bool eitem_id_loc_name_match_pol_value::operator==(const eitem_id& other) const {
    if (this == &other) {
        return true;
    }
    const auto* const same = dynamic_cast<const eitem_id_loc_name_match_pol_value*>(&other);
    return same != nullptr && names_equal(m_name, same->m_name);
}

bool eitem_id_loc_values_match_pol_values::operator==(const eitem_id& other) const {
    if (this == &other) {
        return true;
    }
    const auto* const same = dynamic_cast<const eitem_id_loc_values_match_pol_values*>(&other);
    // With equal sizes and unique names, finding each of our entries in the other map proves the
    // two equal; no second walk the other way is needed.
    if (same == nullptr || same->m_values.size() != m_values.size()) {
        return false;
    }
    for (const auto& [name, value] : m_values) {
        const auto found = same->m_values.find(name);
        if (found == same->m_values.end() || found->second != value) {
            return false;
        }
    }
    return true;
}

// ---- Items named by their subkey ----------------------------------------------------------------

bool eitem_loc_name_match_pol_value::operator==(const eitem& other) const {
    if (this == &other) {
        return true;
    }
    const auto* const same = dynamic_cast<const eitem_loc_name_match_pol_value*>(&other);
    // The cast alone would accept any class derived from this one. Derived classes decide how
    // policy data becomes a name, so two locators of different classes are unequal even with the
    // same value name.
    return same != nullptr && typeid(*same) == typeid(*this) &&
           names_equal(m_policyValueName, same->m_policyValueName);
}

bool eitem_loc_name_match_pol_value::is_it(const eitem_id* pId, const key& k, int* pErr) const {
    // Cleared first, so that a later plain false reads as "not this item"; the failing paths below
    // set it to 1.
    SetErr(pErr, 0);
    const char* const where = "okvlib::reg::eitem_loc_name_match_pol_value::is_it";
    const std::string context = PolicyValueContext(m_policyValueName);
    if (!IsFullKey(k, where, context)) {
        SetErr(pErr, 1);
        return false;
    }
    const auto* const id =
        CompatibleId<eitem_id_loc_name_match_pol_value>(pId, where, "Key", k, context);
    if (id == nullptr) {
        SetErr(pErr, 1);
        return false;
    }
    // Outside the policy tree the subkey's own name is the item's name. accept_local_name is not
    // asked here, only in create_id.
    if (!is_policy_key(k)) {
        return names_equal(k.get_name(), id->get_name());
    }
    data value;
    std::uint32_t failed = 0;
    if (!k.get_value(m_policyValueName, value, &failed, nullptr, nullptr)) {
        // Separates a read that failed, where the answer is unknown, from a false without failure,
        // which means the key does not hold the item.
        SetErr(pErr, failed != 0 ? 1 : 0);
        return false;
    }
    std::string name;
    int err = 0;
    // The derived class turns the value's data into a name. Whatever nonzero error it reports
    // reaches the caller as 1.
    if (!policy_data_to_name(value, name, &err)) {
        SetErr(pErr, err != 0 ? 1 : 0);
        return false;
    }
    return names_equal(name, id->get_name());
}

bool eitem_loc_name_match_pol_value::create_key(const eitem_id* pId, const key& parent,
                                                key& out) const {
    // Cleared before anything is checked, so on false the caller holds a default key. For the same
    // reason out must not be the object passed as parent.
    out = key();
    const char* const where = "okvlib::reg::eitem_loc_name_match_pol_value::create_key";
    const std::string context = PolicyValueContext(m_policyValueName);
    if (!IsFullParent(parent, where, context)) {
        return false;
    }
    const auto* const id =
        CompatibleId<eitem_id_loc_name_match_pol_value>(pId, where, "ParentKey", parent, context);
    if (id == nullptr) {
        return false;
    }
    const key created = ItemSubkey(parent, id->get_name(), where, context);
    // An undefined key means ItemSubkey refused the path; the order of the tests keeps create()
    // from being called on it.
    if (!created.is_defined() || !created.create(nullptr, nullptr)) {
        return false;
    }
    // Assigned only after creation succeeded, so out never names a key that could not be made.
    out = created;
    return true;
}

std::unique_ptr<eitem_id> eitem_loc_name_match_pol_value::create_id(const key& k, int* pErr) const {
    SetErr(pErr, 0);
    const char* const valueName = m_policyValueName.c_str();
    if (!IsFullKey(k, "okvlib::reg::eitem_loc_name_match_pol_value::create_id",
                   PolicyValueContext(m_policyValueName))) {
        SetErr(pErr, 1);
        return nullptr;
    }
    std::string name;
    int err = 0;
    // Both branches end in the same kind of name, which is what lets items be matched across the
    // trees: a policy subkey "1" whose value converts to "Foo" and a local subkey "Foo" give equal
    // identifiers.
    if (is_policy_key(k)) {
        data value;
        std::uint32_t failed = 0;
        if (!k.get_value(m_policyValueName, value, &failed, nullptr, nullptr)) {
            SetErr(pErr, failed != 0 ? 1 : 0);
            return nullptr;
        }
        if (!policy_data_to_name(value, name, &err)) {
            SetErr(pErr, err != 0 ? 1 : 0);
            return nullptr;
        }
    } else {
        name = k.get_name();
        // The derived class decides which local subkeys are items at all; a refusal without error
        // returns null with *pErr 0.
        if (!accept_local_name(name, &err)) {
            SetErr(pErr, err != 0 ? 1 : 0);
            return nullptr;
        }
    }
    // The nothrow form returns null instead of throwing, which is what the test below relies on.
    std::unique_ptr<eitem_id> id(new (std::nothrow) eitem_id_loc_name_match_pol_value(name));
    if (id == nullptr) {
        log(0,
            "okvlib::reg::eitem_loc_name_match_pol_value::create_id: Failed to create new "
            "eitem_id_loc_name_match_pol_value object. LocalKeyName=\"%s\", Key=\"%s\\%s\", "
            "PolicyValueName=\"%s\"",
            name.c_str(), root_key_name(k.get_root()), k.get_path().c_str(), valueName);
        SetErr(pErr, 1);
    }
    return id;
}

// ---- Items recognised by their values -----------------------------------------------------------

bool eitem_loc_values_match_pol_values::operator==(const eitem& other) const {
    if (this == &other) {
        return true;
    }
    const auto* const same = dynamic_cast<const eitem_loc_values_match_pol_values*>(&other);
    // Derived classes supply accept_values, so the exact class has to agree as well. Once the
    // sizes match, looking up each name in one direction is enough, as a set holds no duplicates.
    if (same == nullptr || typeid(*same) != typeid(*this) ||
        same->m_names.size() != m_names.size()) {
        return false;
    }
    for (const std::string& name : m_names) {
        if (same->m_names.find(name) == same->m_names.end()) {
            return false;
        }
    }
    return true;
}

bool eitem_loc_values_match_pol_values::select_values(const eitem_id* pId, value_map& out) const {
    out.clear();
    const auto* const id = dynamic_cast<const eitem_id_loc_values_match_pol_values*>(pId);
    // The counts must agree, so together with the lookups below the identifier has exactly this
    // locator's names, none missing and none extra.
    if (id == nullptr || id->get_values().size() != m_names.size()) {
        return false;
    }
    for (const std::string& name : m_names) {
        const auto found = id->get_values().find(name);
        if (found == id->get_values().end()) {
            // Drops the entries already copied, so a failure never leaves a partial map. With
            // names {A, B} and an identifier holding A and C, the counts agree, A is copied, B is
            // missing and out ends empty.
            out.clear();
            return false;
        }
        out[name] = found->second;
    }
    return true;
}

bool eitem_loc_values_match_pol_values::is_it(const eitem_id* pId, const key& k, int* pErr) const {
    SetErr(pErr, 0);
    const char* const where = "okvlib::reg::eitem_loc_values_match_pol_values::is_it";
    // The identifier is cast here just for the check and its message; select_values casts it
    // again. The first check that fails ends the test, so one message is logged.
    if (!IsFullKey(k, where, std::string()) ||
        CompatibleId<eitem_id_loc_values_match_pol_values>(pId, where, "Key", k, std::string()) ==
            nullptr) {
        SetErr(pErr, 1);
        return false;
    }
    value_map wanted;
    // An identifier made for other value names cannot be compared at all, so this counts as an
    // error and not as "not this item".
    if (!select_values(pId, wanted)) {
        log(0,
            "okvlib::reg::eitem_loc_values_match_pol_values::is_it: The ValueData list is "
            "incompatible. Key=\"%s\\%s\"",
            root_key_name(k.get_root()), k.get_path().c_str());
        SetErr(pErr, 1);
        return false;
    }
    std::uint32_t failed = 0;
    // No branch for the policy tree is needed, because the values have the same names and data in
    // both trees.
    const bool matches = match_key_by_values(wanted).test(k, &failed);
    SetErr(pErr, failed != 0 ? 1 : 0);
    return matches;
}

bool eitem_loc_values_match_pol_values::create_key(const eitem_id* pId, const key& parent,
                                                   key& out) const {
    // As in the name locator, out is emptied before parent is read, so the two must be different
    // objects.
    out = key();
    const char* const where = "okvlib::reg::eitem_loc_values_match_pol_values::create_key";
    if (!IsFullParent(parent, where, std::string())) {
        return false;
    }
    const auto* const id = CompatibleId<eitem_id_loc_values_match_pol_values>(
        pId, where, "ParentKey", parent, std::string());
    if (id == nullptr) {
        return false;
    }
    const key created = ItemSubkey(parent, id->get_name(), where, std::string());
    if (!created.is_defined()) {
        return false;
    }
    value_map values;
    // The values are chosen before anything is written, so an incompatible identifier leaves the
    // registry unchanged.
    if (!select_values(pId, values)) {
        log(0,
            "okvlib::reg::eitem_loc_values_match_pol_values::create_key: The ValueData list "
            "is incompatible. CreatedKey=\"%s\\%s\"",
            root_key_name(created.get_root()), created.get_path().c_str());
        return false;
    }
    // No create() call comes first, unlike in the name locator: bringing the subkey into being
    // rests on set_values.
    if (!created.set_values(values, nullptr)) {
        return false;
    }
    out = created;
    return true;
}

std::unique_ptr<eitem_id> eitem_loc_values_match_pol_values::create_id(const key& k,
                                                                       int* pErr) const {
    SetErr(pErr, 0);
    if (!IsFullKey(k, "okvlib::reg::eitem_loc_values_match_pol_values::create_id", std::string())) {
        SetErr(pErr, 1);
        return nullptr;
    }
    // get_values takes a list, so the set is copied; the names keep the set's order.
    const std::list<std::string> names(m_names.begin(), m_names.end());
    value_map values;
    std::uint32_t failed = 0;
    // As with a single value, false without failure gives null with *pErr 0: the subkey holds no
    // item of this kind.
    if (!k.get_values(names, values, &failed, nullptr)) {
        SetErr(pErr, failed != 0 ? 1 : 0);
        return nullptr;
    }
    int err = 0;
    // Reading the values is not enough; the derived class has the last word on whether they make
    // an item.
    if (!accept_values(values, &err)) {
        SetErr(pErr, err != 0 ? 1 : 0);
        return nullptr;
    }
    // A policy subkey's name says nothing about the local one, so it is left empty. Identifiers
    // from both trees still compare equal, since their equality ignores the name.
    const std::string name = is_policy_key(k) ? std::string() : k.get_name();
    std::unique_ptr<eitem_id> id(new (std::nothrow)
                                     eitem_id_loc_values_match_pol_values(values, name));
    if (id == nullptr) {
        log(0,
            "okvlib::reg::eitem_loc_values_match_pol_values::create_id: Failed to create new "
            "eitem_id_loc_values_match_pol_values object. Key=\"%s\\%s\"",
            root_key_name(k.get_root()), k.get_path().c_str());
        SetErr(pErr, 1);
    }
    return id;
}

key::predicate make_item_predicate(const eitem& locator, const eitem_id* pId, key& target) {
    // The locator and the target are captured by reference and the identifier as a bare pointer;
    // nothing is copied or owned.
    return [&locator, pId, &target](const key& subkey, int* pErr) {
        // A local variable takes the result, so the error is passed on only when the caller gave a
        // pErr.
        int err = 0;
        const bool found = locator.is_it(pId, subkey, &err);
        if (pErr != nullptr) {
            *pErr = err;
        }
        // Written only on a match. After a search without one, target still holds its earlier
        // value, so the search's own result has to be checked.
        if (found) {
            target = subkey;
        }
        return found;
    };
}

}  // namespace okvlib::reg
