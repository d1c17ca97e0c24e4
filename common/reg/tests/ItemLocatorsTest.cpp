/*
 * Exercises two item locators on registry keys that the tests write themselves. NameLocator knows
 * an item by its subkey's name, or by one value inside the policy area; ValuesLocator compares a
 * set of values in both areas. An identifier and a key go into is_it, an identifier and a parent
 * into create_key, and create_id leads back from a key to an identifier. Through the item
 * predicate, a parent key searches its subkeys with the same pair. The error outputs separate a
 * failure (1) from a plain mismatch (0), so both are checked together.
 */
#include <gtest/gtest.h>

#include "common/reg/ItemLocators.h"
#include "common/reg/KeyPredicate.h"
#include "common/reg/tests/Locators.h"
#include "common/reg/tests/RegFixture.h"

namespace okvlib::reg {
namespace {

using LocatorTest = testing::RegFixture;
using testing::NameLocator;
using testing::ValuesLocator;

// The two parents differ only by the Policies component, and that component decides which rule a
// locator applies to the subkeys below.
const char* const kPolicyItems = "Software\\Policies\\Quillomark\\Items";
const char* const kLocalItems = "Software\\Quillomark\\Items";

// Builds the values that a default ValuesLocator asks for: Host as text and Port as a number. Both
// must be present, or the identifier is refused as incompatible.
value_map HostPort(const char* host, std::uint32_t port) {
    value_map values;
    values["Host"] = data(host);
    values["Port"] = data(port);
    return values;
}

// The required values need only be a subset of the key's: C is not asked for and does no harm.
// Value names compare without case, so "a" finds A, while the data must agree in type and content.
TEST_F(LocatorTest, MatchKeyByValues) {
    const key holder(HKEY_CURRENT_USER, 0, "Software\\Match");
    ASSERT_TRUE(holder.set_value("A", data(std::uint32_t{1}), nullptr));
    ASSERT_TRUE(holder.set_value("B", data("x"), nullptr));
    ASSERT_TRUE(holder.set_value("C", data("more"), nullptr));
    value_map required;
    required["a"] = data(std::uint32_t{1});
    required["B"] = data("x");
    // The odd start value shows that the call itself writes 0 on success; a flag left untouched
    // would stay 9.
    std::uint32_t failed = 9;
    EXPECT_TRUE(match_key_by_values(required).test(holder, &failed));
    EXPECT_EQ(failed, 0u);
    required["B"] = data("y");
    EXPECT_FALSE(match_key_by_values(required).test(holder, &failed));
    required["B"] = data(std::uint32_t{'x'});  // the same text in another type is not equal
    EXPECT_FALSE(match_key_by_values(required).test(holder, &failed));
    // An empty set asks for nothing, so a key that can be read matches.
    EXPECT_TRUE(match_key_by_values(value_map()).test(holder, &failed));
    // A key that cannot be read is no match; a missing key is no failure.
    EXPECT_FALSE(
        match_key_by_values(value_map()).test(key(HKEY_CURRENT_USER, 0, "Software\\No"), &failed));
    EXPECT_EQ(failed, 0u);
    // Reading under this root fails here, so the flag becomes 1, unlike for the missing key above.
    // A caller can thus tell "no match" from "could not look".
    EXPECT_FALSE(
        match_key_by_values(value_map()).test(key(HKEY_CLASSES_ROOT, 0, "CLSID"), &failed));
    EXPECT_EQ(failed, 1u);
}

// The path is compared by whole components and without case, so PoliciesX is outside the area
// although its text begins alike. Under HKEY_USERS the first component is the user's subkey, and
// Software\Policies must follow it; without that leading SID the path is not a policy key.
TEST_F(LocatorTest, PolicyArea) {
    EXPECT_TRUE(is_policy_key(key(HKEY_LOCAL_MACHINE, 0, "Software\\Policies")));
    EXPECT_TRUE(is_policy_key(key(HKEY_CURRENT_USER, 0, "software\\policies\\X")));
    EXPECT_FALSE(is_policy_key(key(HKEY_LOCAL_MACHINE, 0, "Software\\PoliciesX")));
    EXPECT_FALSE(is_policy_key(key(HKEY_LOCAL_MACHINE, 0, "Software\\X")));
    EXPECT_TRUE(is_policy_key(key(HKEY_USERS, 0, "S-1-5-18\\Software\\Policies\\X")));
    EXPECT_FALSE(is_policy_key(key(HKEY_USERS, 0, "Software\\Policies\\X")));
}

TEST_F(LocatorTest, NameLocatorReadsThePolicyValueOnlyInThePolicyArea) {
    const NameLocator locator;
    const eitem_id_loc_name_match_pol_value id("ItemOne");
    const key policy(HKEY_LOCAL_MACHINE, 0, std::string(kPolicyItems) + "\\Whatever");
    // The subkey is called Whatever, so only this value can make it match. It also differs from
    // the identifier in case, which must not matter.
    ASSERT_TRUE(policy.set_value("ItemName", data("itemone"), nullptr));
    // Neither local key is ever written. The match still works because outside the policy area the
    // path alone decides.
    const key local(HKEY_LOCAL_MACHINE, 0, std::string(kLocalItems) + "\\ItemOne");
    const key otherLocal(HKEY_LOCAL_MACHINE, 0, std::string(kLocalItems) + "\\Whatever");
    int err = 9;
    EXPECT_TRUE(locator.is_it(&id, policy, &err));
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(locator.is_it(&id, local, &err));  // by its own name; nothing is read
    EXPECT_FALSE(locator.is_it(&id, otherLocal, &err));
    EXPECT_EQ(err, 0);

    // A policy subkey without the value holds no item; one of the wrong type is an error.
    const key bare(HKEY_LOCAL_MACHINE, 0, std::string(kPolicyItems) + "\\Bare");
    EXPECT_FALSE(locator.is_it(&id, bare, &err));
    EXPECT_EQ(err, 0);
    const key wrong(HKEY_LOCAL_MACHINE, 0, std::string(kPolicyItems) + "\\Wrong");
    ASSERT_TRUE(wrong.set_value("ItemName", data(std::uint32_t{1}), nullptr));
    EXPECT_FALSE(locator.is_it(&id, wrong, &err));
    EXPECT_EQ(err, 1);

    // An identifier of the other class is reported as an error, not as a mismatch, since this
    // locator cannot compare it at all.
    const eitem_id_loc_values_match_pol_values otherId(HostPort("h", 1), "x");
    EXPECT_FALSE(locator.is_it(&otherId, local, &err));
    EXPECT_EQ(err, 1);
    EXPECT_TRUE(
        log_.Contains("okvlib::reg::eitem_loc_name_match_pol_value::is_it: The eitem_id "
                      "is incompatible. Key=\"HKEY_LOCAL_MACHINE\\Software\\Quillomark\\"
                      "Items\\ItemOne\", PolicyValueName=\"ItemName\""));
    // A key rooted at an opened handle has only the path "Whatever", which does not show whether
    // it lies in the policy area. The locator therefore refuses it instead of choosing a rule.
    const HKEY opened = key(HKEY_LOCAL_MACHINE, 0, kPolicyItems).open(nullptr, nullptr);
    reg_key_holder owned(opened);
    EXPECT_FALSE(locator.is_it(&id, key(opened, 0, "Whatever"), &err));
    EXPECT_EQ(err, 1);
    EXPECT_TRUE(log_.Contains("The key is not a full key."));

    // The way back from key to identifier: the policy key yields "itemone" from its value, the
    // local one "ItemOne" from its name. Both equal the identifier, as names compare without case.
    std::unique_ptr<eitem_id> made = locator.create_id(policy, &err);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(*made == id);
    made = locator.create_id(local, &err);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(*made == id);
    // A null identifier has two meanings: with err 0 the subkey is simply no item, with err 1 its
    // value could not be used. Callers must look at err to tell them apart.
    EXPECT_EQ(locator.create_id(otherLocal, &err), nullptr);  // not an item's name
    EXPECT_EQ(err, 0);
    EXPECT_EQ(locator.create_id(wrong, &err), nullptr);
    EXPECT_EQ(err, 1);
}

TEST_F(LocatorTest, NothingIsCreatedInThePolicyArea) {
    const NameLocator locator;
    const eitem_id_loc_name_match_pol_value id("ItemTwo");
    // The output starts out defined on purpose: a refused creation must reset it, so that no
    // caller goes on with a stale key.
    key out(HKEY_LOCAL_MACHINE, 0, "Stale");
    EXPECT_FALSE(locator.create_key(&id, key(HKEY_LOCAL_MACHINE, 0, kPolicyItems), out));
    EXPECT_FALSE(out.is_defined());
    EXPECT_TRUE(log_.Contains(
        "okvlib::reg::eitem_loc_name_match_pol_value::create_key: Subkey in the "
        "\"Software\\Policies\" key can be created only by group policy. "
        "CreatedKey=\"HKEY_LOCAL_MACHINE\\Software\\Policies\\Quillomark\\Items\\ItemTwo\", "
        "PolicyValueName=\"ItemName\""));
    // The refusal must come before any write, or the parent key would now exist as a side effect.
    EXPECT_FALSE(key(HKEY_LOCAL_MACHINE, 0, kPolicyItems).exists());

    const ValuesLocator values;
    const eitem_id_loc_values_match_pol_values valuesId(HostPort("h", 1), "One");
    EXPECT_FALSE(values.create_key(&valuesId, key(HKEY_LOCAL_MACHINE, 0, kPolicyItems), out));
    EXPECT_FALSE(key(HKEY_LOCAL_MACHINE, 0, kPolicyItems).exists());

    // The same identifier succeeds outside the policy area, and the new key's path is the parent's
    // plus the identifier's name.
    ASSERT_TRUE(locator.create_key(&id, key(HKEY_LOCAL_MACHINE, 0, kLocalItems), out));
    EXPECT_EQ(out, key(HKEY_LOCAL_MACHINE, 0, std::string(kLocalItems) + "\\ItemTwo"));
    EXPECT_TRUE(out.exists());
}

TEST_F(LocatorTest, ValuesLocatorFindsCreatesAndIdentifies) {
    const ValuesLocator locator;
    const eitem_id_loc_values_match_pol_values id(HostPort("alpha", 80), "Alpha");
    const key parent(HKEY_CURRENT_USER, 0, kLocalItems);
    key created;
    // Creation also stores the identifier's values in the new subkey: the test never writes Host
    // and Port itself, yet is_it accepts the key below.
    ASSERT_TRUE(locator.create_key(&id, parent, created));
    EXPECT_EQ(created.get_path().str(), std::string(kLocalItems) + "\\Alpha");
    ASSERT_TRUE(created.set_value("Extra", data("ignored"), nullptr));
    int err = 9;
    EXPECT_TRUE(locator.is_it(&id, created, &err));
    EXPECT_EQ(err, 0);
    // The name equals the subkey's, but Host differs. For this locator the values decide even in
    // the local area, so this is a mismatch without an error.
    const eitem_id_loc_values_match_pol_values beta(HostPort("beta", 80), "Alpha");
    EXPECT_FALSE(locator.is_it(&beta, created, &err));
    EXPECT_EQ(err, 0);

    // Identifiers made from subkeys: the local one keeps the subkey's name, the policy one none.
    std::unique_ptr<eitem_id> made = locator.create_id(created, &err);
    ASSERT_NE(made, nullptr);
    // The name belongs to the derived class and takes no part in equality, so it has to be checked
    // through a cast.
    const auto* madeValues = dynamic_cast<const eitem_id_loc_values_match_pol_values*>(made.get());
    ASSERT_NE(madeValues, nullptr);
    EXPECT_EQ(madeValues->get_name(), "Alpha");
    EXPECT_TRUE(*made == id);
    const key policy(HKEY_CURRENT_USER, 0, std::string(kPolicyItems) + "\\P");
    ASSERT_TRUE(policy.set_values(HostPort("alpha", 80), nullptr));
    made = locator.create_id(policy, &err);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(dynamic_cast<const eitem_id_loc_values_match_pol_values&>(*made).get_name(), "");
    EXPECT_TRUE(*made == id);
    // With Port gone, only Host is left of the two values, and the subkey stops being an item.
    ASSERT_TRUE(policy.delete_value("Port", nullptr, nullptr, nullptr));
    EXPECT_EQ(locator.create_id(policy, &err), nullptr);  // not all values: no item
    EXPECT_EQ(err, 0);

    // An identifier that does not hold this locator's values.
    value_map hostOnly;
    hostOnly["Host"] = data("alpha");
    const eitem_id_loc_values_match_pol_values partial(hostOnly, "Alpha");
    EXPECT_FALSE(locator.is_it(&partial, created, &err));
    EXPECT_EQ(err, 1);
    EXPECT_TRUE(log_.Contains("The ValueData list is incompatible."));
    key out;
    // Creation applies the same check as is_it, so no subkey with half of the values can arise.
    EXPECT_FALSE(locator.create_key(&partial, parent, out));

    // An empty name addresses the parent itself.
    const eitem_id_loc_values_match_pol_values unnamed(HostPort("gamma", 1), "");
    ASSERT_TRUE(locator.create_key(&unnamed, parent, out));
    EXPECT_EQ(out, parent);

    // The item predicate copies the accepted subkey.
    key found;
    std::uint32_t failed = 0;
    // The search hands the parent's subkeys to the predicate, which asks the locator. Subkey P
    // holds equal values but sits under the policy parent, so it cannot be found here.
    EXPECT_TRUE(parent.find_subkey(make_item_predicate(locator, &id, found), &failed, nullptr));
    EXPECT_EQ(found, created);
}

// Identifiers are equal when their values are, with value names compared without case: HOST and
// PORT match Host and Port, while port 2 against 1 does not.
TEST_F(LocatorTest, IdentifierAndLocatorEquality) {
    const eitem_id_loc_values_match_pol_values one(HostPort("h", 1), "One");
    const eitem_id_loc_values_match_pol_values two(HostPort("h", 1), "Two");
    EXPECT_TRUE(one == two);  // names take no part
    EXPECT_FALSE(one != two);
    value_map upper;
    upper["HOST"] = data("h");
    upper["PORT"] = data(std::uint32_t{1});
    EXPECT_TRUE(one == eitem_id_loc_values_match_pol_values(upper, ""));
    EXPECT_FALSE(one == eitem_id_loc_values_match_pol_values(HostPort("h", 2), "One"));
    // Across classes, compared as the library compares them: through the base.
    const eitem_id& asId = one;
    // The text "One" is also the name of the first identifier, yet the classes differ, so the two
    // must not be equal.
    const eitem_id_loc_name_match_pol_value named("One");
    EXPECT_FALSE(asId == static_cast<const eitem_id&>(named));
    EXPECT_TRUE(eitem_id_loc_name_match_pol_value("A") == eitem_id_loc_name_match_pol_value("a"));
    EXPECT_FALSE(static_cast<const eitem_id&>(named) == asId);

    EXPECT_TRUE(NameLocator("V") == NameLocator("v"));
    EXPECT_FALSE(NameLocator("V") == NameLocator("W"));
    // Value names form a set here: neither order nor case counts, but a subset is not equal to the
    // whole.
    EXPECT_TRUE(ValuesLocator({"Host", "Port"}) == ValuesLocator({"PORT", "host"}));
    EXPECT_FALSE(ValuesLocator({"Host"}) == ValuesLocator({"Host", "Port"}));
    const ValuesLocator values;
    const NameLocator names;
    // Both orders are tried because either class may stand on the left, and the answer must be the
    // same.
    EXPECT_FALSE(static_cast<const eitem&>(values) == static_cast<const eitem&>(names));
    EXPECT_FALSE(static_cast<const eitem&>(names) == static_cast<const eitem&>(values));
}

}  // namespace
}  // namespace okvlib::reg
