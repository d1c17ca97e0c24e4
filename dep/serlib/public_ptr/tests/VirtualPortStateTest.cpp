// The state rules of a virtual port: which changes the mask allows, what they clear as well, the
// status derived from a mask and the texts of masks.
#include <gtest/gtest.h>

#include "dep/serlib/public_ptr/VirtualPortState.h"
#include "dep/serlib/public_ptr/tests/VirtualPortTestSupport.h"

namespace tandemix::testing {
namespace {

// Held as std::uint32_t, the enumerators combine with | into plain unsigned masks, the same type
// as the mask and refused fields in the tables below.
constexpr std::uint32_t kAvailable = eVirtualPortStateMask_Available;
constexpr std::uint32_t kConnected = eVirtualPortStateMask_Connected;
constexpr std::uint32_t kConnecting = eVirtualPortStateMask_Connecting;
constexpr std::uint32_t kDisconnecting = eVirtualPortStateMask_Disconnecting;
constexpr std::uint32_t kConnectError = eVirtualPortStateMask_ConnectError;
constexpr std::uint32_t kCreated = eVirtualPortStateMask_VirtCreated;
constexpr std::uint32_t kCreating = eVirtualPortStateMask_VirtCreating;
constexpr std::uint32_t kDeleting = eVirtualPortStateMask_VirtDeleting;
constexpr std::uint32_t kCreateError = eVirtualPortStateMask_VirtCreateError;
constexpr std::uint32_t kOpened = eVirtualPortStateMask_VirtOpened;
constexpr std::uint32_t kOpening = eVirtualPortStateMask_VirtOpening;
constexpr std::uint32_t kClosing = eVirtualPortStateMask_VirtClosing;
constexpr std::uint32_t kOpenError = eVirtualPortStateMask_VirtOpenError;

// One row asks whether a single bit may be set or cleared in a given mask. The flags
// connectionless and indexKnown relax or tighten individual rules, and refused holds the bits that
// stand in the way.
struct RuleCase {
    const char* what;
    std::uint32_t mask;
    std::uint32_t bit;
    bool set;
    // Waives the need for a connection: opening from Available and VirtCreated alone is refused
    // with Connected when this is false and allowed when it is true.
    bool connectionless;
    // Matters when Connected is cleared: with a known index the change is refused until
    // Disconnecting is set, without one it goes through.
    bool indexKnown;
    // Zero means allowed. Otherwise the value mixes bits that are missing and bits that are in the
    // way: "opening unplugged" reports the absent VirtCreated, "opening while opened" the present
    // VirtOpened.
    std::uint32_t refused;
};

TEST(VirtualPortStateTest, RulesRefuseWhatTheMaskDoesNotAllow) {
    // The mask from which opening has nothing against it. Rows that add one bit to it therefore
    // show the effect of that bit alone, as in "opening twice", where only VirtOpening is refused.
    const std::uint32_t plugged = kAvailable | kConnected | kCreated;
    // The rules cover changes of exactly one bit. Setting Available and Connected together on an
    // empty mask yields 0, although Connected alone on an available port is refused for want of
    // Connecting.
    const RuleCase cases[] = {
        {"opening twice", plugged | kOpening, kOpening, true, false, false, kOpening},
        {"opening while opened", plugged | kOpened, kOpening, true, false, false, kOpened},
        {"opening unplugged", kAvailable | kConnected, kOpening, true, false, false, kCreated},
        {"opening unconnected", kAvailable | kCreated, kOpening, true, false, false, kConnected},
        {"opening connectionless", kAvailable | kCreated, kOpening, true, true, false, 0},
        {"deleting never plugged", kAvailable, kDeleting, true, false, false, 0x160},
        {"deleting twice", kAvailable | kCreated | kDeleting, kDeleting, true, false, false,
         kDeleting},
        {"create error alone", kAvailable, kCreateError, true, false, false, 0xC0},
        {"created without creating", kAvailable, kCreated, true, false, false, kCreating},
        {"creating while created", plugged, kCreating, true, false, false, kCreated},
        {"opened without opening", plugged, kOpened, true, false, false, kOpening},
        {"open error alone", plugged, kOpenError, true, false, false, kOpening | kClosing},
        {"connected needs connecting", kAvailable, kConnected, true, false, false, kConnecting},
        {"connected connectionless", 0, kConnected, true, true, false, 0},
        {"connecting twice", kAvailable | kConnecting, kConnecting, true, true, false, kConnecting},
        {"connect error idle", kAvailable, kConnectError, true, false, false,
         kConnecting | kDisconnecting},
        {"disconnecting while opening", plugged | kOpening, kDisconnecting, true, true, false,
         kOpening},
        {"clear opened while opening", plugged | kOpened | kOpening, kOpened, false, false, false,
         kClosing | kOpening},
        {"clear connected, index known", kAvailable | kConnected, kConnected, false, false, true,
         kDisconnecting},
        {"clear connected, index unknown", kAvailable | kConnected, kConnected, false, false, false,
         0},
        {"several bits", 0, kAvailable | kConnected, true, false, false, 0},
        {"no bit", plugged, 0, true, false, false, 0},
    };
    for (const RuleCase& c : cases) {
        // The braces fill the options by position, connectionless before indexKnown, so swapping
        // them would compile and test the wrong rule.
        EXPECT_EQ(CheckStateChange(c.mask, c.bit, c.set, {c.connectionless, c.indexKnown}),
                  c.refused)
            << c.what;
    }
}

// ApplyStateChange returns the new mask without asking whether the change is allowed; that is the
// business of CheckStateChange. Setting or clearing one bit also drops the bits which that change
// makes obsolete.
TEST(VirtualPortStateTest, ChangesClearWhatTheyEnd) {
    // Losing Available takes the four connection bits with it but leaves VirtCreated, because the
    // virtual device outlives the connection.
    EXPECT_EQ(ApplyStateChange(
                  kAvailable | kConnected | kConnecting | kDisconnecting | kConnectError | kCreated,
                  kAvailable, false),
              kCreated);
    // Without the created device none of the open, opening and closing bits can stay, so the mask
    // ends up empty.
    EXPECT_EQ(ApplyStateChange(kCreated | kOpened | kClosing | kOpening, kCreated, false), 0u);
    // Success ends the transition and wipes the earlier failure: both VirtOpening and
    // VirtOpenError disappear when VirtOpened is set.
    EXPECT_EQ(ApplyStateChange(kCreated | kOpening | kOpenError, kOpened, true),
              kCreated | kOpened);
    EXPECT_EQ(ApplyStateChange(kCreating, kCreated, true), kCreated);
    // A change of no bit, or of two bits at once as in the next check, leaves the mask exactly as
    // it was rather than applying part of it.
    EXPECT_EQ(ApplyStateChange(kCreated, 0, true), kCreated);
    EXPECT_EQ(ApplyStateChange(kCreated, kOpening | kOpened, true), kCreated);
}

// The first number of the pair is the status proper and the second its detail, which is 1 in each
// row without an error bit. Availability is decided first: with Connected, VirtCreated and
// VirtOpened set but Available missing, the status is still 12.
TEST(VirtualPortStateTest, StatusFollowsTheMask) {
    struct Case {
        std::uint32_t mask;
        // Decides whether a port without Connected counts as merely available: Available with
        // VirtCreating gives 19 on a connectionless port, while a port that needs a connection
        // stays at 11 until Connected is set.
        bool connectionless;
        // The same error bit can give different details: VirtOpenError yields 15 on a port that is
        // not open and 18 on one that is.
        PortStatusPair expected;
    } cases[] = {
        {0, false, {12, 1}},
        {kConnected | kCreated | kOpened, false, {12, 1}},
        {kAvailable, false, {11, 1}},
        {kAvailable | kCreateError, false, {11, 20}},
        {kAvailable | kCreating, true, {19, 1}},
        {kAvailable | kConnected, false, {19, 1}},
        {kAvailable | kCreated, true, {3, 1}},
        {kAvailable | kCreated | kOpenError, true, {3, 15}},
        {kAvailable | kCreated | kOpening, true, {13, 1}},
        {kAvailable | kCreated | kOpened, true, {14, 1}},
        {kAvailable | kCreated | kOpened | kOpenError, true, {14, 18}},
        {kAvailable | kCreated | kOpened | kClosing, true, {16, 1}},
        {kAvailable | kCreated | kOpened, false, {14, 1}},
    };
    for (const Case& c : cases) {
        // The mask is printed in hexadecimal on failure, so that its bits can be read off
        // directly.
        EXPECT_EQ(DerivePortStatus(c.mask, c.connectionless), c.expected) << std::hex << c.mask;
    }
}

TEST(VirtualPortStateTest, TextsOfMasksAndStatuses) {
    EXPECT_EQ(StateText(0), "");
    // Only bits that are set are listed, each on its own line. The comparison is exact down to the
    // tabs, and the Connected line has one leading tab fewer than the Available line.
    EXPECT_EQ(StateText(kAvailable | kConnected),
              "\n\t\t\tAvailable      \t(eVirtualPortStateMask_Available)"
              "\n\t\tConnected       \t(eVirtualPortStateMask_Connected)");
    // The second argument picks the rows and the first supplies their values, so VirtOpening is
    // listed as FALSE here instead of being left out.
    EXPECT_EQ(StateTable(kOpened, kOpened | kOpening),
              "\n\t\t\tVirtOpened      \tTRUE \t\t(eVirtualPortStateMask_VirtOpened)"
              "\n\t\t\tVirtOpening     \tFALSE\t\t(eVirtualPortStateMask_VirtOpening)");
    EXPECT_STREQ(StateMaskName(kClosing), "eVirtualPortStateMask_VirtClosing");
    // A name exists for single bits only; a combination falls back to the unknown text.
    EXPECT_STREQ(StateMaskName(kClosing | kOpened), "Unknown port state");
    EXPECT_STREQ(PortStatusName(14), "eQmWrtRdpVStatusPortOpened");
    EXPECT_STREQ(PortStatusName(21), "Unknown");
}

// A suite of its own is needed because GoogleTest does not allow TEST and TEST_F under the same
// suite name.
class PortStateTest : public PortFixture {};

TEST_F(PortStateTest, ForbiddenChangeLeavesTheMaskAndSendsNothing) {
    auto port = MakePort(5);
    ASSERT_EQ(port->SetPortState(kAvailable, true), 0u);
    // Notifications arrive on another thread, so the first one is awaited before the refused
    // change is tried.
    ASSERT_TRUE(Eventually([&] { return port->Statuses().size() == 1; }));
    EXPECT_EQ(port->SetPortState(kDeleting, true), 0x160u);
    EXPECT_EQ(port->StateMask(), kAvailable);
    EXPECT_TRUE(logger->Contains("forbidden because of missing/extra mask value(s) 0x160"));
    // An allowed change that keeps the status pair sends no notification either.
    EXPECT_EQ(port->SetPortState(kOpenError, false), 0u);
    EXPECT_EQ(port->SetPortState(kAvailable, false), 0u);
    ASSERT_TRUE(Eventually([&] { return port->Statuses().size() == 2; }));
    // Exactly two entries in this order also prove that the two changes in between were silent: a
    // notification from either would have come before the 12.
    EXPECT_EQ(port->Statuses(), (std::vector<std::uint32_t>{11, 12}));
    EXPECT_EQ(port->GetPortInfo(0).Status, 12u);
}

TEST_F(PortStateTest, RefusedNotificationKeepsTheStoredStatus) {
    auto port = MakePort(5);
    // With the signal handler stopped the notification cannot be delivered. The state change must
    // still succeed and be stored, since only the report of it fails.
    port->StopSignalHandler(false);
    EXPECT_EQ(port->SetPortState(kAvailable, true), 0u);
    EXPECT_EQ(port->GetPortInfo(0).Status, 11u);
    EXPECT_TRUE(logger->Contains("failed to send state: eQmWrtRdpVStatusPortAvailable"));
    EXPECT_TRUE(port->Statuses().empty());
}

}  // namespace
}  // namespace tandemix::testing
