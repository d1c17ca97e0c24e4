// The product engine's model on its own: the checks of the connection map, the rings to plug,
// the port list, and the API-side pointer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/OkvException.h"
#include "dep/serlib/public_ptr/testing/RecordingRefreshHelper.h"
#include "src/service/engine/ZelkApiSide.h"
#include "src/service/engine/ZelkConnections.h"
#include "src/service/engine/ZelkPortRecords.h"
#include "src/service/engine/testing/RecordingApiSide.h"
#include "src/service/engine/testing/ZelkTestCases.h"

namespace {

using tandemix::protocol::QmZelkPair;
using tandemix::protocol::QmZelkPortRecord;
using tandemix::testing::MapOf;
using tandemix::testing::Thrown;
using tandemix::testing::ThrownError;

constexpr std::uint32_t kOk = 0;

// One row of the table: the stored map to start from, the check to run on it, and the error and
// line its exception must carry. The line is compared exactly because several checks raise the
// same error; 236 and 251 both go with error 52, and only the line tells which one fired.
struct CheckCase {
    const char* name;
    ZelkConnectionMap map;
    std::function<void(const CZelkConnections&)> check;
    std::uint32_t error;
    std::uint32_t line;
};

TEST(ZelkConnectionsTest, ChecksRaiseTheirErrorsAndChangeNothing) {
    const QmZelkPair pair56{5, 6, 0, 0, 1, 0};
    // A zero second number marks a loopback, which occupies its number just as a pair does: adding
    // 6-8 or 8-6 over it gives error 52.
    const QmZelkPair loop6{6, 0, 0, 3, 1, 0};
    // Filled by hand because MapOf stores both ends of a pair, and these rows need an end without
    // its partner's entry.
    ZelkConnectionMap halfKnown;
    halfKnown[5] = pair56;  // 5 says it is paired with 6, 6 is not stored
    const std::vector<CheckCase> cases = {
        {"zero first number",
         {},
         [](auto&) { CZelkConnections::CheckPairArguments(nullptr); },
         87,
         173},
        {"zero second number",
         {},
         [](auto&) {
             const QmZelkPair r{5, 0, 0, 0, 0, 0};
             CZelkConnections::CheckPairArguments(&r);
         },
         87,
         173},
        {"new pair", MapOf({pair56}),
         [](auto& c) {
             // True means the pair is new and may be stored; false, in the next two rows, means it
             // is already there in either order, which is not an error.
             EXPECT_TRUE(c.CheckAddPair({7, 8}));
         },
         kOk, 0},
        {"same pair again", MapOf({pair56}),
         [](auto& c) {
             EXPECT_FALSE(c.CheckAddPair({5, 6}));
         },
         kOk, 0},
        {"same pair reversed", MapOf({pair56}),
         [](auto& c) {
             EXPECT_FALSE(c.CheckAddPair({6, 5}));
         },
         kOk, 0},
        {"first number in another pair", MapOf({pair56}),
         [](auto& c) {
             // Number 5 is already joined to 6, so 5-7 fails on its first number at 236. The
             // mirrored request 7-5 fails on its second number at 251.
             c.CheckAddPair({5, 7});
         },
         52, 236},
        {"second number in another pair", MapOf({pair56}),
         [](auto& c) {
             c.CheckAddPair({7, 5});
         },
         52, 251},
        {"pair over a loopback", MapOf({loop6}),
         [](auto& c) {
             c.CheckAddPair({6, 8});
         },
         52, 236},
        {"pair onto a loopback", MapOf({loop6}),
         [](auto& c) {
             c.CheckAddPair({8, 6});
         },
         52, 251},
        {"half known, first stored", halfKnown,
         [](auto& c) {
             // The entry of 5 names 6, yet 6 has no entry, so this is neither a known pair nor a
             // free one and gets error 10 instead of false.
             c.CheckAddPair({5, 6});
         },
         10, 242},
        {"half known, second stored", halfKnown,
         [](auto& c) {
             c.CheckAddPair({6, 5});
         },
         10, 257},
        {"loopback arguments",
         {},
         [](auto&) {
             const QmZelkPair r{5, 6, 0, 0, 0, 0};
             CZelkConnections::CheckLoopbackArguments(&r);
         },
         87,
         331},
        {"loopback on a pair end", MapOf({pair56}),
         [](auto& c) {
             // 6 was given as the second number of the pair, but it has an entry of its own and so
             // is taken for a loopback too.
             c.CheckAddLoopback({6, 0});
         },
         52, 380},
        {"loopback again", MapOf({loop6}),
         [](auto& c) {
             EXPECT_FALSE(c.CheckAddLoopback({6, 0}));
         },
         kOk, 0},
        {"remove with a zero", MapOf({pair56}), [](auto& c) { c.CheckRemovePair(5, 0); }, 87, 435},
        {"remove unknown", MapOf({pair56}), [](auto& c) { c.CheckRemovePair(7, 5); }, 1168, 446},
        {"remove other partner", MapOf({pair56}), [](auto& c) { c.CheckRemovePair(5, 7); }, 1168,
         449},
        {"remove reversed", MapOf({pair56}), [](auto& c) { c.CheckRemovePair(6, 5); }, kOk, 0},
        {"remove loopback zero", {}, [](auto& c) { c.CheckRemoveLoopback(0); }, 87, 501},
        {"remove loopback unknown", MapOf({pair56}), [](auto& c) { c.CheckRemoveLoopback(9); },
         1168, 511},
        {"remove loopback on a pair end", MapOf({pair56}),
         [](auto& c) { c.CheckRemoveLoopback(6); }, 1168, 514},
    };
    for (const CheckCase& test : cases) {
        SCOPED_TRACE(test.name);
        const CZelkConnections connections(test.map);
        // Thrown turns an exception into plain values, so the map comparison below also runs for
        // the checks that fail.
        const ThrownError thrown = Thrown([&] { test.check(connections); });
        EXPECT_EQ(thrown.error, test.error);
        EXPECT_EQ(thrown.line, test.line);
        if (thrown.error != kOk) {
            EXPECT_EQ(thrown.module, "ZelkEngine");
            EXPECT_EQ(thrown.desc, "");
        }
        EXPECT_EQ(connections.Map(), test.map);
    }
}

TEST(ZelkConnectionsTest, StoresBothEndsAndPlugsEachRingOnce) {
    CZelkConnections connections;
    // Storing 7-2 also writes an entry under 2 with the two numbers swapped and the other four
    // fields copied unchanged.
    connections.StorePair({7, 2, 1, 2, 0, 1});
    connections.StoreLoopback({5, 0, 0, 3, 1, 0});
    const ZelkConnectionMap expected = {
        {2, {2, 7, 1, 2, 0, 1}}, {5, {5, 0, 0, 3, 1, 0}}, {7, {7, 2, 1, 2, 0, 1}}};
    EXPECT_EQ(connections.Map(), expected);

    // Three entries give two rings: the pair comes out once, from its lower number 2, and the
    // entry under 7 adds no second ring.
    const auto rings = connections.RingsToPlug();
    ASSERT_EQ(rings.size(), 2u);
    EXPECT_EQ(rings[0].record, (QmZelkPair{2, 7, 1, 2, 0, 1}));
    EXPECT_FALSE(rings[0].loopback);
    EXPECT_EQ(rings[1].record, (QmZelkPair{5, 0, 0, 3, 1, 0}));
    EXPECT_TRUE(rings[1].loopback);

    // The same pair added the other way round replaces both entries.
    connections.StorePair({2, 7, 0, 0, 0, 0});
    // The call named 2 first, so reading 7 shows that the swapped entry is overwritten as well and
    // the two ends keep the same settings.
    EXPECT_EQ(connections.Map().at(7), (QmZelkPair{7, 2, 0, 0, 0, 0}));
    // Clear hands back every number that had an entry, both ends of the pair included, and leaves
    // the map empty.
    EXPECT_EQ(connections.Clear(), (std::set<std::uint32_t>{2, 5, 7}));
    EXPECT_TRUE(connections.Map().empty());
}

TEST(ZelkPortRecordsTest, PhysicalFirstThenEveryStoredNumberAscending) {
    // Both inputs are given out of order: 3 before 1, and the pair as 6-5. The mapped value of a
    // physical port ends up in PhysicalInfo.
    const ZelkPhysicalPortMap physical = {{3, 0}, {1, 1}};
    const ZelkConnectionMap map = MapOf({{6, 5, 1, 2, 1, 0}, {9, 0, 0, 3, 1, 0}});
    const auto records =
        BuildZelkPortRecords(physical, map, [](std::uint32_t number, ZelkPlugPortStatus* status) {
            // A false return leaves the status fields of the record at their defaults, as expected
            // for 6 and 9.
            if (number != 5) {
                return false;  // only 5 is plugged
            }
            status->stateMask = 0x200 | 0x1;
            status->processId = 4242;
            status->overlapped = 1;
            return true;
        });
    QmZelkPortRecord p1;
    p1.Pair.PortNo1 = 1;
    p1.Physical = 1;
    p1.PhysicalInfo = 1;
    QmZelkPortRecord p3;
    p3.Pair.PortNo1 = 3;
    p3.Physical = 1;
    QmZelkPortRecord v5;
    v5.Pair = {5, 6, 1, 2, 1, 0};
    v5.Enabled = 1;
    v5.PortOpened = 1;
    v5.Pid = 4242;
    v5.Overlapped = 1;
    // Its partner 5 is plugged, but each end is asked for separately, so this record shows neither
    // Enabled nor PortOpened.
    QmZelkPortRecord v6;
    v6.Pair = {6, 5, 1, 2, 1, 0};
    QmZelkPortRecord v9;
    v9.Pair = {9, 0, 0, 3, 1, 0};
    EXPECT_EQ(records, (std::vector<QmZelkPortRecord>{p1, p3, v5, v6, v9}));
}

TEST(ZelkApiSidePointerTest, CallsReachTheApiSideOnlyWhileItIsSet) {
    CZelkApiSidePointer pointer;
    tandemix::testing::RecordingApiSide api;
    // With returns false without running the callback, so this refresh must be absent from the
    // calls compared at the end.
    EXPECT_FALSE(pointer.With([](IZelkApiSide& a) { a.OnGeneralRefresh(1); }));
    EXPECT_EQ(pointer.RefreshHolder(), nullptr);

    pointer.Set(&api);
    // Taken while the API side is set and kept beyond Clear, to show that a holder already handed
    // out is cut off too.
    const SerialRefreshHelperHolderPtr holder = pointer.RefreshHolder();
    ASSERT_NE(holder, nullptr);
    EXPECT_TRUE(pointer.With([&](IZelkApiSide& a) {
        a.OnGeneralRefresh(101);
        // A call made from inside another one does not wait.
        EXPECT_TRUE(pointer.With([](IZelkApiSide& inner) { inner.OnEnableStateChanged(1, 0); }));
    }));
    EXPECT_TRUE(holder->OnPortStateChanged(5));

    // The holder stays a valid object after this, but its calls return false and no longer reach
    // api.
    pointer.Clear();
    EXPECT_FALSE(pointer.With([](IZelkApiSide& a) { a.OnGeneralRefresh(1); }));
    // A node built while the API side was set reports nothing once it is cleared.
    EXPECT_FALSE(holder->OnRefreshAll());
    EXPECT_EQ(api.Calls(), (std::vector<std::string>{"General 101", "Enable 1", "PortState 5"}));
}

// Clearing waits for a call that is inside the API side; no call starts after it.
TEST(ZelkApiSidePointerTest, ClearWaitsForCallsInside) {
    CZelkApiSidePointer pointer;
    tandemix::testing::RecordingApiSide api;
    pointer.Set(&api);
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    // Atomic because the clearer writes it without holding the lock, while the other flags are
    // only touched under it.
    std::atomic<bool> cleared{false};
    std::thread caller([&] {
        pointer.With([&](IZelkApiSide& a) {
            std::unique_lock guard(lock);
            inside = true;
            changed.notify_all();
            // Waiting gives up the lock but stays inside With, so the main thread can set release
            // while the call still counts as running.
            changed.wait(guard, [&] { return release; });
            a.OnGeneralRefresh(7);
            EXPECT_FALSE(cleared.load());
        });
    });
    {
        std::unique_lock guard(lock);
        // The clearer may start only once the call is inside; if Clear came first, With would
        // return false and the callback would never run.
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return inside; }));
    }
    std::thread clearer([&] {
        pointer.Clear();
        // Set only after Clear has returned, so the caller seeing false means Clear has not been
        // seen to finish during its call.
        cleared = true;
    });
    // The clearer cannot finish while the call is inside; once it finishes the call is done.
    {
        std::lock_guard guard(lock);
        // Changed under the lock so that the caller cannot test the predicate, miss the
        // notification and then sleep for good.
        release = true;
    }
    changed.notify_all();
    clearer.join();
    caller.join();
    EXPECT_TRUE(cleared);
    EXPECT_EQ(api.Calls(), (std::vector<std::string>{"General 7"}));
}

}  // namespace
