/*
 * Checks that a gate hands out its object only between Open and Close, and that Close waits for
 * the passes already taken. The first test walks through this on one thread, the second holds a
 * pass while another thread closes, and the third deletes the object after Close while four
 * threads keep calling. A pass tests false when it holds nothing, and its end is what lets a
 * waiting Close return.
 */
#include "src/service/GatedPointer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The counter is atomic because several threads may hold passes to one target and call it at the
// same time.
struct Target {
    std::atomic<int> calls{0};
    void Call() { ++calls; }
};

TEST(GatedPointerTest, PassesHoldTheObjectOnlyWhileItIsPublished) {
    CGatedPointer<Target> gate;
    EXPECT_FALSE(gate.Enter());
    Target target;
    gate.Open(&target);
    {
        auto pass = gate.Enter();
        ASSERT_TRUE(pass);
        pass->Call();
        // Moving a pass hands over its hold and leaves the source empty, so the object is released
        // once, at the end of the block.
        auto moved = std::move(pass);
        EXPECT_FALSE(pass);
        EXPECT_EQ(moved.get(), &target);
    }
    EXPECT_EQ(gate.Close(), &target);
    EXPECT_FALSE(gate.Enter());
    EXPECT_EQ(gate.Close(), nullptr);
    EXPECT_EQ(target.calls.load(), 1);
}

TEST(GatedPointerTest, CloseWaitsForThePassesTakenBefore) {
    CGatedPointer<Target> gate;
    Target target;
    gate.Open(&target);
    auto pass = gate.Enter();
    std::atomic<bool> closed{false};
    Target* returned = nullptr;
    std::thread closer([&] {
        returned = gate.Close();
        closed = true;
    });
    // Once closing has begun no new pass holds the object, and the close cannot have ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A pass taken by this condition ends with the condition itself, so the probing does not hold
    // up the close. The loop ends when Enter is refused, which shows that the closer has begun, or
    // at the deadline.
    while (gate.Enter() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(gate.Enter());
    EXPECT_FALSE(closed.load());
    pass->Call();
    { auto ended = std::move(pass); }
    // The join comes before the read of returned, which is a plain pointer written by the closer
    // thread.
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(returned, &target);
}

// Callers keep calling while the owner closes and deletes the object: none reaches freed memory
// (the sanitizer builds watch this).
TEST(GatedPointerTest, NoCallReachesTheObjectAfterCloseReturned) {
    CGatedPointer<Target> gate;
    gate.Open(new Target);
    std::atomic<bool> stop{false};
    std::atomic<int> skipped{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            while (!stop.load()) {
                if (auto pass = gate.Enter()) {
                    pass->Call();
                } else {
                    ++skipped;
                }
            }
        });
    }
    // The pass ends with each turn of the loop, also on break. If it were still held at the Close
    // below, this thread would wait for itself.
    while (true) {
        auto pass = gate.Enter();
        if (pass && pass->calls.load() >= 1000) {
            break;
        }
    }
    std::unique_ptr<Target> owned(gate.Close());
    const int calls = owned->calls.load();
    EXPECT_GE(calls, 1000);
    owned.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The callers must be seen being refused before they are stopped; otherwise the test could end
    // without an attempt on the closed gate.
    while (skipped.load() < 100 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    stop = true;
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_GE(skipped.load(), 100);
}

}  // namespace
