/*
 * Checks registry keys end to end: how paths are normalized and compared, how values are written,
 * read, listed and deleted, and how subkeys are searched and removed. The fixture gives each
 * KeyTest a store of its own, so a test builds the keys it needs and can count on nothing else
 * being there. Operations report through optional out-parameters beside their return value, and
 * much of the checking is about which of these is set: an error, an absent value or an absent key.
 * The last test runs without the fixture, to cover logging with no logger installed.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "common/reg/RegKey.h"
#include "common/reg/tests/RegFixture.h"
#include "platform/registry/Registry.h"

namespace okvlib::reg {
namespace {

using KeyTest = testing::RegFixture;
using platform::registry::REG_EXPAND_SZ;

TEST_F(KeyTest, ConstructionEqualityAndNavigation) {
    // Leading, trailing and doubled backslashes are dropped from the path, while its letter case
    // is kept. Comparison ignores case but does count the root and the registry view, as the next
    // lines show.
    const key upper(HKEY_LOCAL_MACHINE, 0, "\\SOFTWARE\\\\Quillomark\\");
    EXPECT_EQ(upper.get_path().str(), "SOFTWARE\\Quillomark");
    EXPECT_TRUE(upper == key(HKEY_LOCAL_MACHINE, 0, "Software\\quillomark"));
    EXPECT_TRUE(upper != key(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "Software\\quillomark"));
    EXPECT_TRUE(upper != key(HKEY_CURRENT_USER, 0, "Software\\quillomark"));
    EXPECT_EQ(upper.get_name(), "Quillomark");
    EXPECT_EQ(upper.get_parent(), key(HKEY_LOCAL_MACHINE, 0, "SOFTWARE"));
    EXPECT_TRUE(upper.is_full_key());
    EXPECT_TRUE(upper.is_defined());

    const key root(HKEY_LOCAL_MACHINE, 0, "");
    // An empty path is the root itself, so there is no parent to return and the result is an
    // undefined key.
    EXPECT_FALSE(root.get_parent().is_defined());
    EXPECT_EQ(root.get_subkey("Software"), key(HKEY_LOCAL_MACHINE, 0, "Software"));
    EXPECT_EQ(root.get_subkey_path("A\\\\B").str(), "A\\B");
    EXPECT_TRUE(root.exists());

    const key noRoot(nullptr, 0, "Software");
    EXPECT_FALSE(noRoot.is_defined());
    EXPECT_TRUE(
        log_.Contains("okvlib::reg::key::key: hRootKey is NULL. dwX64Mapping=0(None), "
                      "Path=\"Software\""));
    // A view the constructor does not accept leaves the key undefined, and thus equal to a
    // default-constructed one, instead of falling back to the default view.
    const key badView(HKEY_LOCAL_MACHINE, 0x300, "Software");
    EXPECT_FALSE(badView.is_defined());
    EXPECT_TRUE(log_.Contains("Invalid parameter dwX64Mapping=0x300(Unknown)"));
    EXPECT_EQ(badView, key());

    // The undefined key fails in the access layer, with its message.
    log_.Clear();
    std::uint32_t failed = 0;
    EXPECT_FALSE(noRoot.create(nullptr, &failed));
    EXPECT_EQ(failed, 1u);
    EXPECT_TRUE(log_.Contains("okvlib::reg::api::create_key: Invalid parameter."));
}

TEST_F(KeyTest, ValuesRoundTripAndReport) {
    const key product(HKEY_LOCAL_MACHINE, 0, "Software\\Quillomark\\Tandemix");
    // The outputs start at 9, so the zeros expected below prove that the call writes them even
    // when it has nothing to report.
    std::uint32_t failed = 9;
    std::uint32_t notFound = 9;
    std::uint32_t missing = 9;
    // The key itself does not exist yet, which sets missing and leaves notFound at 0. Once the key
    // exists, reading the value "Absent" gives the reverse: notFound is 1 and missing is 0.
    EXPECT_FALSE(product.get_value("LogLevel", &failed, &notFound, &missing).is_defined());
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(notFound, 0u);
    EXPECT_EQ(missing, 1u);

    ASSERT_TRUE(product.set_value("LogLevel", data(std::uint32_t{3}), &failed));  // creates it
    ASSERT_TRUE(product.set_value("Name", data("Tandemix €"), &failed));
    const std::string big(1000, 'b');  // beyond the inline storage of a read
    ASSERT_TRUE(product.set_value("Big", data(big.data(), 1000u), &failed));
    EXPECT_EQ(static_cast<std::uint32_t>(product.get_value("loglevel", &failed, nullptr, nullptr)),
              3u);
    EXPECT_EQ(static_cast<std::string>(product.get_value("NAME", nullptr, nullptr, nullptr)),
              "Tandemix €");
    EXPECT_EQ(product.get_value("Big", nullptr, nullptr, nullptr), data(big.data(), 1000u));
    EXPECT_FALSE(product.get_value("Absent", &failed, &notFound, &missing).is_defined());
    EXPECT_EQ(notFound, 1u);
    EXPECT_EQ(missing, 0u);

    // Undefined data counts as a failure with a message, not as a request to delete the value.
    EXPECT_FALSE(product.set_value("Nothing", data(), &failed));
    EXPECT_EQ(failed, 1u);
    EXPECT_TRUE(log_.Contains("okvlib::reg::key::set_value: rData is not defined."));

    EXPECT_TRUE(product.value_exists("Name", &failed, &missing));
    EXPECT_FALSE(product.value_exists("Absent", &failed, &missing));

    // Absent names are left out of the result: three are asked for and two come back. Lookup in
    // the map ignores case, so "loglevel" finds "LogLevel".
    const value_map values = product.get_values({"LogLevel", "Absent", "Name"}, &failed, &missing);
    EXPECT_EQ(values.size(), 2u);
    EXPECT_EQ(values.count("loglevel"), 1u);

    // Deleting a list succeeds even if some names are absent, or if the list is empty. Deleting a
    // single absent value returns false and sets notFound.
    EXPECT_TRUE(product.delete_values({"Absent", "Name"}, &failed, &missing));
    EXPECT_FALSE(product.value_exists("Name", &failed, &missing));
    EXPECT_TRUE(product.delete_values({}, &failed, &missing));
    EXPECT_FALSE(product.delete_value("Name", &failed, &notFound, &missing));
    EXPECT_EQ(notFound, 1u);

    const key missingKey(HKEY_LOCAL_MACHINE, 0, "Software\\Missing");
    // The caller's map is emptied even though the call fails, so old entries can't be taken for
    // values just read.
    value_map stale;
    stale["Old"] = data("x");
    EXPECT_FALSE(missingKey.get_values({"A"}, stale, &failed, &missing));
    EXPECT_TRUE(stale.empty());
    EXPECT_EQ(missing, 1u);
    EXPECT_FALSE(missingKey.delete_values({"A"}, &failed, &missing));
    EXPECT_EQ(missing, 1u);
    // With no values to write, the call succeeds although the key is missing.
    EXPECT_TRUE(missingKey.set_values({}, &failed));
}

TEST_F(KeyTest, UnsupportedTypesAndCaseOnlyDifferences) {
    const key product(HKEY_CURRENT_USER, 0, "Software\\Types");
    HKEY raw = product.create(nullptr);
    ASSERT_NE(raw, nullptr);
    const std::uint8_t expand[] = {'a', 0, 0, 0};
    // The value is written through the platform layer because its type is one that data can't
    // hold; reading it back through the key must then fail.
    ASSERT_EQ(platform::registry::SetValue(raw, "Expand", REG_EXPAND_SZ, expand, 4), 0u);
    reg_key_holder owned(raw);

    std::uint32_t failed = 0;
    std::uint32_t notFound = 0;
    std::uint32_t missing = 0;
    data value;
    EXPECT_FALSE(product.get_value("Expand", value, &failed, &notFound, &missing));
    EXPECT_EQ(failed, 1u);

    ASSERT_TRUE(product.set_value("Name", data("one"), &failed));
    // The second write replaces the data but keeps the name as first stored: the value reads
    // "two", and the list of names still shows "Name".
    ASSERT_TRUE(product.set_value("NAME", data("two"), &failed));  // the same value
    const value_map all = product.enum_values(&failed, &missing);
    // An unsupported value does not make the enumeration fail, although reading that value by
    // itself does.
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(static_cast<std::string>(all.at("name")), "two");
    EXPECT_FALSE(all.at("expand").is_defined());  // listed, but not held
    EXPECT_EQ(product.enum_value_names(&failed, &missing),
              (std::list<std::string>{"Expand", "Name"}));
}

TEST_F(KeyTest, SubkeysDeleteAndSearch) {
    const key top(HKEY_CURRENT_USER, 0, "Software\\Top");
    // B is created only as the parent of B1 and B2, so it has no Id of its own, and a search must
    // pass over it without a match.
    for (const char* path : {"A", "B\\B1", "B\\B2", "C"}) {
        ASSERT_TRUE(top.get_subkey(path).set_value("Id", data(path), nullptr));
    }
    std::uint32_t failed = 0;
    std::uint32_t missing = 0;
    EXPECT_EQ(top.enum_subkey_names(&failed, &missing), (std::list<std::string>{"A", "B", "C"}));
    const std::list<key> subkeys = top.enum_subkeys(&failed, &missing);
    ASSERT_EQ(subkeys.size(), 3u);
    EXPECT_EQ(subkeys.back(), key(HKEY_CURRENT_USER, 0, "Software\\Top\\C"));

    std::list<std::string> visited;
    // Builds a predicate that also records each key it is shown, so the order and the end of a
    // search can be checked.
    auto idIs = [&](const char* wanted) {
        return [&visited, wanted](const key& k, int*) {
            visited.push_back(k.get_path().str());
            return static_cast<std::string>(k.get_value("Id", nullptr, nullptr, nullptr)) == wanted;
        };
    };
    std::uint32_t notFound = 0;
    EXPECT_TRUE(top.find_subkey(idIs("C"), &failed, &notFound));
    EXPECT_FALSE(top.find_subkey(idIs("B\\B2"), &failed, &notFound));  // direct subkeys only
    EXPECT_EQ(notFound, 1u);
    // Emptied so that the list holds the recursive walk alone. The walk visits a key before its
    // subkeys and ends at the match: A, B, B1, B2, and C is not reached.
    visited.clear();
    EXPECT_TRUE(top.find_subkey_recursive(idIs("B\\B2"), &failed, &notFound));
    EXPECT_EQ(visited, (std::list<std::string>{"Software\\Top\\A", "Software\\Top\\B",
                                               "Software\\Top\\B\\B1", "Software\\Top\\B\\B2"}));
    // The comma expression reports an error through err and returns false. The search must pass
    // this on as a failure, not as a plain lack of a match.
    EXPECT_FALSE(
        top.find_subkey([](const key&, int* err) { return *err = 1, false; }, &failed, &notFound));
    EXPECT_EQ(failed, 1u);
    EXPECT_FALSE(
        key(HKEY_CURRENT_USER, 0, "Software\\None").find_subkey(idIs("A"), &failed, &notFound));
    EXPECT_EQ(notFound, 1u);
    EXPECT_EQ(failed, 0u);

    EXPECT_FALSE(top.delete_key(&failed, &notFound));  // it has subkeys
    EXPECT_EQ(failed, 1u);
    EXPECT_TRUE(top.get_subkey("A").delete_key(&failed, &notFound));
    EXPECT_FALSE(top.get_subkey("A").delete_key(&failed, &notFound));
    EXPECT_EQ(notFound, 1u);
    EXPECT_TRUE(top.delete_tree(&failed, &notFound));
    EXPECT_FALSE(top.exists());
    // This form returns whether the question could be answered and puts the answer in the first
    // argument, which starts as true to show that it is overwritten.
    bool exists = true;
    EXPECT_TRUE(top.exists(&exists, &failed));
    EXPECT_FALSE(exists);
}

TEST_F(KeyTest, ARootDeletedUnderTheKeyMarksItRemoved) {
    const key parent(HKEY_CURRENT_USER, 0, "Software\\Parent");
    ASSERT_TRUE(parent.get_subkey("Child").set_value("V", data("x"), nullptr));
    // The child is rooted at an open handle instead of a predefined root. The tree is then deleted
    // by its path, behind the back of that handle.
    const HKEY handle = parent.open(nullptr, nullptr);
    ASSERT_NE(handle, nullptr);
    reg_key_holder owned(handle);
    const key child(handle, 0, "Child");
    ASSERT_TRUE(child.exists());
    ASSERT_EQ(platform::registry::DeleteTree(HKEY_CURRENT_USER, "Software\\Parent"), 0u);

    std::uint32_t failed = 0;
    std::uint32_t notFound = 0;
    std::uint32_t missing = 0;
    // The first read after the deletion reports a missing key, and from then on the key counts as
    // removed.
    EXPECT_FALSE(child.get_value("V", &failed, &notFound, &missing).is_defined());
    EXPECT_EQ(missing, 1u);
    EXPECT_TRUE(child.is_removed());
    const key copy(child);
    EXPECT_TRUE(copy.is_removed());  // copies carry the mark
    EXPECT_FALSE(copy.get_subkey("X").is_defined());
    log_.Clear();
    // Every later operation fails at once, without reaching the registry or the log.
    EXPECT_FALSE(child.set_value("V", data("y"), &failed));
    // Both outputs are zero although the calls return false, so a caller that looks at them alone
    // can't see this case and has to ask is_removed.
    EXPECT_EQ(failed, 0u);
    EXPECT_FALSE(child.create(nullptr, &failed));
    EXPECT_FALSE(child.delete_tree(&failed, &notFound));
    EXPECT_EQ(failed + notFound, 0u);
    EXPECT_FALSE(child.exists());
    EXPECT_EQ(log_.Count(), 0u);
}

// Plain TEST is used because the fixture would install a logger. The first check also relies on
// earlier tests in the same process having cleared the hook.
TEST(KeyWithoutLogger, OperationsThatLogStillComplete) {
    ASSERT_EQ(log_hook().get(), nullptr);
    const key undefined(nullptr, 0, "Software");
    std::uint32_t failed = 0;
    EXPECT_FALSE(undefined.set_value("V", data("x"), &failed));
    EXPECT_EQ(failed, 1u);
}

}  // namespace
}  // namespace okvlib::reg
