// Concrete locators for the tests: items named by a REG_SZ policy value, and items recognised by
// their values.
#pragma once

#include <string>

#include "common/reg/ItemLocators.h"
#include "platform/registry/RegistryTypes.h"

namespace okvlib::reg::testing {

class NameLocator : public eitem_loc_name_match_pol_value {
public:
    explicit NameLocator(const std::string& policyValueName = "ItemName")
        : eitem_loc_name_match_pol_value(policyValueName) {}
    // The type check goes to pErr and the read result to the return value. The two can differ,
    // because data::get also reads REG_MULTI_SZ into a string.
    bool policy_data_to_name(const data& policyValue, std::string& name, int* pErr) const override {
        *pErr = policyValue.get_type() == platform::registry::REG_SZ ? 0 : 1;
        return policyValue.get(name);
    }
    bool accept_local_name(const std::string& name, int* pErr) const override {
        *pErr = 0;
        // Searching backwards from position 0 can match only at the start, so this is a
        // case-sensitive prefix test.
        return name.rfind("Item", 0) == 0;
    }
};

class ValuesLocator : public eitem_loc_values_match_pol_values {
public:
    explicit ValuesLocator(const name_set& names = {"Host", "Port"})
        : eitem_loc_values_match_pol_values(names) {}
    bool accept_values(const value_map& values, int* pErr) const override {
        *pErr = 0;
        // Only the counts are compared: with the default names, two values pass and one does not.
        return values.size() == get_names().size();
    }
};

}  // namespace okvlib::reg::testing
