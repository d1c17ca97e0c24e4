// The driver layer's loop on its own: timers fire on its thread, in deadline order, without any
// descriptor or post waking it; the thread keeps to its CPU while its turns carry messages.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/driver/EventLoop.h"
#include "platform/errors.h"

namespace platform::driver {
namespace {

using namespace std::chrono_literals;

// What the timers of a test did, in the order they fired.
class FiredLog {
public:
    void Add(const std::string& name) {
        std::lock_guard guard(lock_);
        names_.push_back(name);
        changed_.notify_all();
    }
    // The names once `count` have fired, or what fired by the deadline.
    std::vector<std::string> WaitFor(std::size_t count) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, 10s, [&] { return names_.size() >= count; });
        return names_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
};

// Timers set in an order other than their deadlines', one set from another timer sooner than one
// already waiting, one due before it is set, and cancelled ones (the first deadline among them)
// that leave the loop's single timer set early: each live one fires once, in deadline order.
TEST(EventLoop, TimersFireInDeadlineOrderAndCancelledOnesNever) {
    struct Timer {
        const char* name;
        std::chrono::milliseconds after;  // from the start; negative: already due
        bool cancel;
    };
    const Timer timers[] = {{"late", 120ms, false},  {"cancelled-first", 5ms, true},
                            {"middle", 60ms, false}, {"due", -5ms, false},
                            {"early", 30ms, false},  {"cancelled-late", 90ms, true}};
    EventLoop loop;
    ASSERT_EQ(loop.Start(), ERROR_SUCCESS);
    FiredLog log;
    ASSERT_TRUE(loop.Run([&] {
        const auto start = EventLoop::Clock::now();
        std::vector<std::uint64_t> cancels;
        for (const Timer& timer : timers) {
            const std::string name = timer.name;
            const std::uint64_t id =
                loop.AddTimer(start + timer.after, [&log, name] { log.Add(name); });
            if (timer.cancel) {
                cancels.push_back(id);
            }
        }
        // Fires between "early" and "middle", and sets one sooner than "middle" from its own turn.
        loop.AddTimer(start + 40ms, [&loop, &log] {
            log.Add("setter");
            loop.AddTimer(EventLoop::Clock::now() + 5ms, [&log] { log.Add("set-by-setter"); });
        });
        for (const std::uint64_t id : cancels) {
            loop.CancelTimer(id);
        }
    }));
    const std::vector<std::string> expected = {"due",           "early",  "setter",
                                               "set-by-setter", "middle", "late"};
    EXPECT_EQ(log.WaitFor(expected.size()), expected);
    // Past the cancelled ones' deadlines nothing else fired.
    ASSERT_TRUE(loop.Run([] {}));
    EXPECT_EQ(log.WaitFor(expected.size()), expected);
    loop.Stop();
}

// How many CPUs the calling thread may run on.
int AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
}

// Notes a read of `bytes` in each of `turns` turns of the loop, each its own turn (a timer the
// one before set), and returns how many CPUs the loop's thread may run on in the turn after the
// last (-1 if that turn did not come).
int CpusAfterReads(EventLoop& loop, std::size_t bytes, int turns) {
    std::promise<int> cpus;
    std::function<void(int)> step = [&](int left) {
        if (left == 0) {
            cpus.set_value(AllowedCpus());
            return;
        }
        EventLoop::NoteRead(bytes);
        loop.AddTimer(EventLoop::Clock::now(), [&step, left] { step(left - 1); });
    };
    if (!loop.Post([&step, turns] { step(turns); })) {
        return -1;
    }
    std::future<int> result = cpus.get_future();
    return result.wait_for(10s) == std::future_status::ready ? result.get() : -1;
}

class EventLoopHold : public ::testing::Test {
protected:
    void SetUp() override {
        all_ = AllowedCpus();
        if (all_ < 2) {
            GTEST_SKIP() << "the process may run on one CPU only";
        }
    }
    int all_ = 0;
};

// Turns of short reads hold the thread on one CPU once there were kMessageTurns of them in a
// row; turns that read nothing leave the hold as it is; a read of a stream lets the thread go at
// once and starts the count again.
TEST_F(EventLoopHold, MessagesHoldTheThreadOnItsCpuAndAStreamLetsItGo) {
    constexpr std::size_t kMessage = CpuHold::kMessageBytes;
    constexpr std::size_t kStream = CpuHold::kMessageBytes + 1;
    constexpr int kTurns = CpuHold::kMessageTurns;
    EventLoop loop;
    ASSERT_EQ(loop.Start(), ERROR_SUCCESS);
    struct Step {
        std::size_t bytes;
        int turns;
        int expectedCpus;  // 0: all the process has
    };
    const Step steps[] = {
        {1, kTurns - 1, 0},  // not yet
        {kStream, 1, 0},     // a stream's read starts the count again
        {kMessage, kTurns - 1, 0},
        {kMessage, 1, 1},       // the kTurns-th message in a row
        {0, 3, 1},              // turns without a read
        {kMessage, kTurns, 1},  // held already
        {kStream, 1, 0},        // let go
        {1, kTurns, 1},         // and held again
    };
    for (const Step& step : steps) {
        const int expected = step.expectedCpus == 0 ? all_ : step.expectedCpus;
        EXPECT_EQ(CpusAfterReads(loop, step.bytes, step.turns), expected)
            << step.turns << " turns of " << step.bytes << " bytes";
    }
    loop.Stop();
}

// Keeps the loop's thread to the first `count` CPUs the process may run on, as taskset would.
void SetLoopCpus(EventLoop& loop, int count) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &some);
            ++taken;
        }
    }
    int result = -1;
    ASSERT_TRUE(loop.Run([&] { result = sched_setaffinity(0, sizeof(some), &some); }));
    ASSERT_EQ(result, 0);
}

// A release gives back the CPUs the thread had before the hold, not all the process has; CPUs
// set from outside while it is held stay as they were set.
TEST_F(EventLoopHold, CpusSetFromOutsideAreKept) {
    if (all_ < 3) {
        GTEST_SKIP() << "needs three CPUs to tell the sets apart";
    }
    constexpr std::size_t kStream = CpuHold::kMessageBytes + 1;
    EventLoop loop;
    ASSERT_EQ(loop.Start(), ERROR_SUCCESS);
    SetLoopCpus(loop, 2);
    ASSERT_EQ(CpusAfterReads(loop, 1, CpuHold::kMessageTurns), 1);
    EXPECT_EQ(CpusAfterReads(loop, kStream, 1), 2);
    ASSERT_EQ(CpusAfterReads(loop, 1, CpuHold::kMessageTurns), 1);
    SetLoopCpus(loop, 3);
    EXPECT_EQ(CpusAfterReads(loop, kStream, 1), 3);
    loop.Stop();
}

// A hold ends by itself after the loop's hold period, with no read to end it.
TEST_F(EventLoopHold, AHoldEndsAfterItsPeriod) {
    EventLoop loop(20ms);
    ASSERT_EQ(loop.Start(), ERROR_SUCCESS);
    ASSERT_EQ(CpusAfterReads(loop, 1, CpuHold::kMessageTurns), 1);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int cpus = 1;
    while (cpus != all_ && std::chrono::steady_clock::now() < deadline) {
        cpus = CpusAfterReads(loop, 0, 0);
        ASSERT_NE(cpus, -1);
    }
    EXPECT_EQ(cpus, all_);
    loop.Stop();
}

}  // namespace
}  // namespace platform::driver
