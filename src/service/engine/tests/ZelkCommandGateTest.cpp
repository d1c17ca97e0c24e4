// The command gate and the pair store's shared saves: claims on other numbers go side by side, a
// shared number or the whole gate waits; changes committed at the same time are each applied once
// and all stored, and a failed save fails its change and keeps what was stored.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/OkvException.h"
#include "common/testing/RecordingLogger.h"
#include "platform/errors.h"
#include "src/service/engine/ZelkCommandGate.h"
#include "src/service/engine/ZelkPairStore.h"
#include "src/service/engine/testing/ZelkTestCases.h"

namespace {

using namespace std::chrono_literals;
using tandemix::protocol::QmZelkPair;

// How long a step that must not happen is given to happen anyway.
constexpr auto kNotYet = 100ms;
constexpr auto kDeadline = 10s;

// Holds a claim (or the whole gate) on a thread of its own until Release.
class Holder {
public:
    Holder(CZelkCommandGate& gate, std::vector<std::uint32_t> numbers, bool whole = false)
        : m_thread([this, &gate, numbers = std::move(numbers), whole] {
              const auto hold = [this] {
                  std::unique_lock guard(m_lock);
                  m_held = true;
                  m_changed.notify_all();
                  m_changed.wait(guard, [this] { return m_release; });
              };
              if (whole) {
                  const auto held = gate.HoldWhole();
                  // The thread that holds it takes it again and claims without waiting.
                  const auto again = gate.HoldWhole();
                  const auto own = gate.ClaimNumbers(numbers);
                  hold();
              } else {
                  const auto claim = gate.ClaimNumbers(numbers);
                  hold();
              }
          }) {}
    ~Holder() {
        Release();
        m_thread.join();
    }
    // Whether it holds what it asked for, waiting up to `wait`.
    bool Held(std::chrono::milliseconds wait) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, wait, [this] { return m_held; });
    }
    void Release() {
        std::lock_guard guard(m_lock);
        m_release = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_release = false;
    std::thread m_thread;
};

TEST(ZelkCommandGateTest, ClaimsOnOtherNumbersGoSideBySideAndASharedNumberWaits) {
    CZelkCommandGate gate;
    Holder first(gate, {5, 6});
    ASSERT_TRUE(first.Held(kDeadline));
    // Other numbers (0 stands for none) go at once.
    Holder other(gate, {7, 0, 8});
    EXPECT_TRUE(other.Held(kDeadline));
    // A number of the first claim waits until it is released.
    Holder shared(gate, {9, 6});
    EXPECT_FALSE(shared.Held(kNotYet));
    first.Release();
    EXPECT_TRUE(shared.Held(kDeadline));
    // Released numbers are free again, a number named twice in one claim included.
    other.Release();
    Holder again(gate, {7, 7, 8});
    EXPECT_TRUE(again.Held(kDeadline));
}

TEST(ZelkCommandGateTest, TheWholeGateWaitsForClaimsAndKeepsNewOnesOut) {
    CZelkCommandGate gate;
    Holder claim(gate, {5});
    ASSERT_TRUE(claim.Held(kDeadline));
    Holder whole(gate, {5, 7}, true);
    EXPECT_FALSE(whole.Held(kNotYet));
    // While the whole gate waits, a new claim on any number waits too. On a busy machine the
    // whole gate's thread may not wait yet when a claim comes: such a claim goes in, and is
    // taken back and made again until one waits.
    std::unique_ptr<Holder> late;
    const auto giveUp = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
        late = std::make_unique<Holder>(gate, std::vector<std::uint32_t>{8});
        if (!late->Held(kNotYet)) {
            break;
        }
        late.reset();
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "a claim never waited";
    }
    claim.Release();
    EXPECT_TRUE(whole.Held(kDeadline));
    EXPECT_FALSE(late->Held(kNotYet));
    whole.Release();
    EXPECT_TRUE(late->Held(kDeadline));
}

// A pair store in a registry of its own.
class PairStoreWorld {
public:
    PairStoreWorld() {
        char folder[] = "/tmp/tandemix-pairstore-XXXXXX";
        EXPECT_NE(mkdtemp(folder), nullptr);
        m_root = folder;
        setenv("TANDEMIX_ROOT", folder, 1);
    }
    ~PairStoreWorld() {
        unsetenv("TANDEMIX_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    std::shared_ptr<tandemix::testing::RecordingLogger> logger =
        std::make_shared<tandemix::testing::RecordingLogger>();

private:
    std::string m_root;
};

TEST(ZelkPairStoreTest, ChangesCommittedAtOnceAreEachAppliedOnceAndAllStored) {
    PairStoreWorld world;
    std::atomic<int> applied{0};
    {
        CZelkPairStore store(world.logger.get());
        ZelkConnectionMap loaded;
        store.Load(loaded);
        constexpr std::uint32_t kWriters = 16;
        std::vector<std::thread> writers;
        std::atomic<int> failures{0};
        for (std::uint32_t i = 0; i < kWriters; ++i) {
            writers.emplace_back([&, i] {
                const QmZelkPair pair{10 + 2 * i, 11 + 2 * i, 0, 0, 1, 0};
                try {
                    store.Commit(
                        [&](CZelkConnections& stored) {
                            ++applied;
                            stored.StorePair(pair);
                        },
                        1);
                } catch (COkvException* caught) {
                    okvlib::OwnException(caught);
                    ++failures;
                }
            });
        }
        for (std::thread& writer : writers) {
            writer.join();
        }
        EXPECT_EQ(failures.load(), 0);
        // Every change was applied once, to the save that held it.
        EXPECT_EQ(applied.load(), static_cast<int>(kWriters));
    }
    // A new load finds every pair: each commit returned once its save was written.
    CZelkPairStore reloaded(world.logger.get());
    ZelkConnectionMap map;
    reloaded.Load(map);
    EXPECT_EQ(map.size(), 32u);
    for (std::uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(map.count(10 + 2 * i), 1u) << i;
        EXPECT_EQ(map.count(11 + 2 * i), 1u) << i;
    }
}

TEST(ZelkPairStoreTest, AFailedSaveFailsItsChangesAndKeepsTheStoredList) {
    PairStoreWorld world;
    CZelkPairStore store(world.logger.get());
    ZelkConnectionMap loaded;
    store.Load(loaded);
    const QmZelkPair kept{5, 6, 0, 0, 1, 0};
    store.Commit([&](CZelkConnections& stored) { stored.StorePair(kept); }, 1);
    // A change that cannot be made fails the save that holds it, and only that save.
    const auto thrown = tandemix::testing::Thrown(
        [&] { store.Commit([](CZelkConnections&) { throw std::bad_alloc(); }, 77); });
    EXPECT_EQ(thrown.error, platform::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(thrown.line, 77u);
    const QmZelkPair next{7, 8, 0, 0, 1, 0};
    store.Commit([&](CZelkConnections& stored) { stored.StorePair(next); }, 1);
    CZelkPairStore reloaded(world.logger.get());
    ZelkConnectionMap map;
    reloaded.Load(map);
    EXPECT_EQ(map, tandemix::testing::MapOf({kept, next}));
}

}  // namespace
