// The API-side pointer as a gate: calls reach the API side only while it is set, clearing it
// waits for the calls already inside, and no call reaches an API side after the clear returned,
// neither through the pointer nor through a ring's refresh holder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "src/service/engine/ZelkApiSide.h"

namespace {

struct CountingApiSide : IZelkApiSide {
    std::atomic<int> calls{0};
    void OnRefreshAll() override { ++calls; }
    void OnPortStateChanged(std::uint32_t) override { ++calls; }
    void OnNewPortArrivedOrDisappeared(std::uint32_t, std::uint32_t, std::uint32_t) override {
        ++calls;
    }
    void OnEnableStateChanged(std::uint32_t, std::uint32_t) override { ++calls; }
    void OnGeneralRefresh(std::uint32_t) override { ++calls; }
};

TEST(ZelkApiSidePointerTest, CallsReachTheApiSideOnlyWhileItIsSet) {
    CZelkApiSidePointer pointer;
    CountingApiSide api;
    EXPECT_FALSE(pointer.With([](IZelkApiSide& side) { side.OnRefreshAll(); }));
    EXPECT_EQ(pointer.RefreshHolder(), nullptr);
    pointer.Set(&api);
    EXPECT_TRUE(pointer.IsSet());
    EXPECT_TRUE(pointer.With([](IZelkApiSide& side) { side.OnGeneralRefresh(101); }));
    // A call made from inside another one on the same thread goes through.
    EXPECT_TRUE(pointer.With([&](IZelkApiSide&) {
        EXPECT_TRUE(pointer.With([](IZelkApiSide& side) { side.OnRefreshAll(); }));
    }));
    const auto holder = pointer.RefreshHolder();
    ASSERT_NE(holder, nullptr);
    EXPECT_TRUE(holder->OnPortStateChanged(5));
    pointer.Clear();
    EXPECT_FALSE(pointer.IsSet());
    EXPECT_FALSE(pointer.With([](IZelkApiSide& side) { side.OnRefreshAll(); }));
    EXPECT_FALSE(holder->OnPortStateChanged(5));
    EXPECT_EQ(api.calls.load(), 3);
}

TEST(ZelkApiSidePointerTest, ClearWaitsForTheCallsInside) {
    CZelkApiSidePointer pointer;
    CountingApiSide api;
    pointer.Set(&api);
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> cleared{false};
    std::thread caller([&] {
        pointer.With([&](IZelkApiSide& side) {
            inside = true;
            while (!release.load()) {
                std::this_thread::yield();
            }
            side.OnRefreshAll();
        });
    });
    while (!inside.load()) {
        std::this_thread::yield();
    }
    std::thread clearer([&] {
        pointer.Clear();
        cleared = true;
    });
    // Once the clear has begun no new call reaches the API side, and the clear cannot end while
    // the first call is inside.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pointer.IsSet() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(pointer.With([](IZelkApiSide& side) { side.OnRefreshAll(); }));
    EXPECT_FALSE(cleared.load());
    release = true;
    caller.join();
    clearer.join();
    EXPECT_TRUE(cleared.load());
    EXPECT_EQ(api.calls.load(), 1);
}

// Callers keep calling while the owner clears the pointer and deletes the API side: none reaches
// freed memory (the sanitizer builds watch this).
TEST(ZelkApiSidePointerTest, NoCallReachesTheApiSideAfterTheClearReturned) {
    CZelkApiSidePointer pointer;
    auto owned = std::make_unique<CountingApiSide>();
    pointer.Set(owned.get());
    const auto holder = pointer.RefreshHolder();
    std::atomic<bool> stop{false};
    std::atomic<int> skipped{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&, i] {
            while (!stop.load()) {
                const bool reached =
                    i % 2 == 0 ? pointer.With([](IZelkApiSide& side) { side.OnRefreshAll(); })
                               : holder->OnRefreshAll();
                if (!reached) {
                    ++skipped;
                }
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (owned->calls.load() < 1000 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    pointer.Clear();
    EXPECT_GE(owned->calls.load(), 1000);
    owned.reset();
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
