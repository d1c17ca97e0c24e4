// Locators of items that are stored one subkey per item, in the policy tree ("Software\Policies"
// below a root, or below a user's SID under HKEY_USERS) and in the local tree. An identifier
// names an item; a locator tells whether a subkey holds that item, creates an item's subkey,
// and makes identifiers from existing subkeys. Locators work on keys of predefined roots only.
//
// Results: false (or null) with *pErr = 1 means the answer was not obtained; false with
// *pErr = 0 means the key does not hold the item. Nothing is thrown; identifiers are allocated
// without throwing. Locators and identifiers do not change after construction.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "common/reg/RegKey.h"

namespace okvlib::reg {

// Whether a key lies in the policy tree (see above).
bool is_policy_key(const key& k);

class eitem_id {
public:
    virtual bool operator==(const eitem_id& other) const = 0;
    virtual bool operator!=(const eitem_id& other) const = 0;
    virtual ~eitem_id() = default;
};

// An item named by its local subkey name.
class eitem_id_loc_name_match_pol_value : public eitem_id {
public:
    explicit eitem_id_loc_name_match_pol_value(const std::string& name) : m_name(name) {}
    // Same class and equal names (case-insensitive).
    bool operator==(const eitem_id& other) const override;
    bool operator!=(const eitem_id& other) const override { return !(*this == other); }
    const std::string& get_name() const { return m_name; }

private:
    std::string m_name;
};

// An item recognised by the data of some values; its name is the local subkey's name, or empty
// when it was made from a policy subkey.
class eitem_id_loc_values_match_pol_values : public eitem_id {
public:
    eitem_id_loc_values_match_pol_values(const value_map& values, const std::string& name)
        : m_name(name), m_values(values) {}
    // Same class and equal values; the names take no part.
    bool operator==(const eitem_id& other) const override;
    bool operator!=(const eitem_id& other) const override { return !(*this == other); }
    const value_map& get_values() const { return m_values; }
    const std::string& get_name() const { return m_name; }

private:
    std::string m_name;
    value_map m_values;
};

class eitem {
public:
    virtual bool operator==(const eitem& other) const = 0;
    virtual bool operator!=(const eitem& other) const = 0;
    // Whether the key holds the item the identifier names.
    virtual bool is_it(const eitem_id* pId, const key& k, int* pErr) const = 0;
    // Creates the item's subkey below a parent (never in the policy tree) into out.
    virtual bool create_key(const eitem_id* pId, const key& parent, key& out) const = 0;
    // An identifier for the item a key holds, or null.
    virtual std::unique_ptr<eitem_id> create_id(const key& k, int* pErr) const = 0;
    virtual ~eitem() = default;
};

// Items whose local subkey is named after them, and whose policy subkey holds their name in the
// value PolicyValueName. A concrete locator says how that value becomes a name and which local
// names are items.
class eitem_loc_name_match_pol_value : public eitem {
public:
    explicit eitem_loc_name_match_pol_value(const std::string& policyValueName)
        : m_policyValueName(policyValueName) {}
    bool operator==(const eitem& other) const override;
    bool operator!=(const eitem& other) const override { return !(*this == other); }
    bool is_it(const eitem_id* pId, const key& k, int* pErr) const override;
    bool create_key(const eitem_id* pId, const key& parent, key& out) const override;
    std::unique_ptr<eitem_id> create_id(const key& k, int* pErr) const override;

    virtual bool policy_data_to_name(const data& policyValue, std::string& name,
                                     int* pErr) const = 0;
    virtual bool accept_local_name(const std::string& name, int* pErr) const = 0;

    const std::string& get_policy_value_name() const { return m_policyValueName; }

private:
    std::string m_policyValueName;
};

// Items recognised by the data of a fixed set of values, alike in both trees.
class eitem_loc_values_match_pol_values : public eitem {
public:
    using name_set = std::set<std::string, name_less>;

    explicit eitem_loc_values_match_pol_values(const name_set& names) : m_names(names) {}
    bool operator==(const eitem& other) const override;
    bool operator!=(const eitem& other) const override { return !(*this == other); }
    bool is_it(const eitem_id* pId, const key& k, int* pErr) const override;
    bool create_key(const eitem_id* pId, const key& parent, key& out) const override;
    std::unique_ptr<eitem_id> create_id(const key& k, int* pErr) const override;

    // Whether the values read from a subkey make an item.
    virtual bool accept_values(const value_map& values, int* pErr) const = 0;
    // The identifier's values for this locator's names; false when they do not correspond.
    virtual bool select_values(const eitem_id* pId, value_map& out) const;

    const name_set& get_names() const { return m_names; }

private:
    name_set m_names;
};

// A predicate for key::find_subkey that accepts the subkey holding the item and copies it
// (root, view, path and removed mark) into target. The locator, the identifier and the target
// must outlive it.
key::predicate make_item_predicate(const eitem& locator, const eitem_id* pId, key& target);

}  // namespace okvlib::reg
