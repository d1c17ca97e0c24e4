#include "platform/rights.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

constexpr std::uint32_t kService = 4242;  // the user the service runs as, in these cases
constexpr std::uint32_t kNobody = 65534;

TEST(Rights, WhoMayChangePortsAndMachineSettings) {
    const std::optional<std::uint32_t> group = PortDeviceGroup();
    struct Case {
        const char* who;
        UserIdentity user;
        bool ports;
        bool machine;
    };
    std::vector<Case> cases = {
        {"root", {0, 0}, true, true},
        {"the service's own user", {kService, kService}, true, true},
        {"a user outside the group", {kNobody, kNobody}, false, false},
    };
    if (group) {
        // The group as its primary group is enough; machine settings stay root's.
        cases.push_back({"a member of the port group", {kNobody, *group}, true, false});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(MayChangePorts(c.user, kService), c.ports) << c.who;
        EXPECT_EQ(MayChangeMachineSettings(c.user, kService), c.machine) << c.who;
    }
}

TEST(Rights, SupplementaryGroupsCount) {
    // root is a member of its own group, whatever else it is; a user without an entry has only
    // the group it came with.
    EXPECT_TRUE(IsMemberOfGroup({0, 12345}, 0));
    EXPECT_FALSE(IsMemberOfGroup({4000123, 4000123}, 0));
    EXPECT_TRUE(IsMemberOfGroup({4000123, 4000123}, 4000123));
}

}  // namespace
}  // namespace platform
