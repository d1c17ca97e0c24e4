// The driver layer's loop on its own: timers fire on its thread, in deadline order, without any
// descriptor or post waking it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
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

}  // namespace
}  // namespace platform::driver
