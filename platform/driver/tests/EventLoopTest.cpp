// The driver layer's loop on its own: timers fire on its thread, in deadline order, without any
// descriptor or post waking it; the thread keeps to its CPU while its turns carry messages, and
// no other thread keeps to that CPU with it.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/driver/EventLoop.h"
#include "platform/errors.h"
#include "platform/sync.h"
#include "platform/thread_start.h"
#include "platform/threadpool.h"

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

// The CPUs in a list as /proc writes it ("0-3,6,8-9").
int CountCpus(const std::string& list) {
    int count = 0;
    std::istringstream ranges(list);
    std::string range;
    while (std::getline(ranges, range, ',')) {
        int first = 0;
        int last = 0;
        const int read = std::sscanf(range.c_str(), "%d-%d", &first, &last);
        count += read == 2 ? last - first + 1 : read == 1 ? 1 : 0;
    }
    return count;
}

// How many CPUs each thread of this process may run on, by thread id, as its status in /proc has
// it (Cpus_allowed_list); a thread that ends while they are read is left out.
std::map<int, int> CpusOfEachThread() {
    std::map<int, int> cpus;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream status(task.path() / "status");
        const std::string key = "Cpus_allowed_list:";
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with(key)) {
                cpus[std::stoi(task.path().filename().string())] =
                    CountCpus(line.substr(key.size()));
            }
        }
    }
    return cpus;
}

// An environment for objects of a private pool of their own, which has no thread yet.
CallbackEnvironment NewPool() {
    CallbackEnvironment environment;
    environment.pool = ThreadPool::Create();
    return environment;
}

// Every way the code a loop runs can start a thread, each started while the loop is held: the new
// thread runs where the process may, not on the loop's one CPU; so does the worker the pool's
// timer thread starts, and so does the timer thread itself, which runs nothing of a caller's.
TEST_F(EventLoopHold, ThreadsAHeldLoopStartsRunWhereTheProcessMay) {
    EventLoop loop(1h);  // held until the test ends
    ASSERT_EQ(loop.Start(), ERROR_SUCCESS);
    ASSERT_EQ(CpusAfterReads(loop, 1, CpuHold::kMessageTurns), 1);
    // Private pools with no thread yet, so that their first ones start on the loop: one for a
    // work item, one whose first worker its timer thread starts.
    const CallbackEnvironment workPool = NewPool();
    const CallbackEnvironment timerPool = NewPool();
    const HANDLE neverSet = CreateEventObject(true, false);
    ASSERT_NE(neverSet, nullptr);
    using Report = std::function<void()>;
    // Starts a thread that calls the report, on the loop thread; returns what ends it.
    using Start = std::function<std::function<void()>(Report)>;
    struct Case {
        const char* what;
        Start start;
    };
    const Case cases[] = {
        {"StartThread (the driver layer's threads)",
         [](Report report) -> std::function<void()> {
             auto thread = std::make_shared<std::thread>(StartThread(report));
             return [thread] { thread->join(); };
         }},
        {"CreateThreadObject",
         [](Report report) -> std::function<void()> {
             const HANDLE thread = CreateThreadObject(
                 [report] {
                     report();
                     return 0u;
                 },
                 false);
             return [thread] {
                 EXPECT_EQ(WaitForObject(thread, 10000), WAIT_OBJECT_0);
                 CloseObjectHandle(thread);
             };
         }},
        {"a pool's worker",
         [&](Report report) -> std::function<void()> {
             auto work = PoolWork::Create([report](PoolWork&) { report(); }, &workPool);
             work->Submit();
             return [work] { work->WaitForCallbacks(false); };
         }},
        {"a worker the pool's timer thread starts",
         [&](Report report) -> std::function<void()> {
             auto wait =
                 PoolWait::Create([report](PoolWait&, std::uint32_t) { report(); }, &timerPool);
             wait->Set(neverSet, 0);  // times out at once
             return [wait] { wait->WaitForCallbacks(false); };
         }},
    };
    int loopThread = 0;
    for (const Case& c : cases) {
        std::promise<int> cpus;
        std::function<void()> end;
        ASSERT_TRUE(loop.Run([&] {
            loopThread = gettid();
            end = c.start([&cpus] { cpus.set_value(AllowedCpus()); });
        }));
        std::future<int> seen = cpus.get_future();
        ASSERT_EQ(seen.wait_for(10s), std::future_status::ready) << c.what;
        EXPECT_EQ(seen.get(), all_) << c.what;
        end();
    }
    for (const auto& [thread, cpus] : CpusOfEachThread()) {
        EXPECT_EQ(cpus, thread == loopThread ? 1 : all_) << "thread " << thread;
    }
    CloseObjectHandle(neverSet);
    loop.Stop();
}

// A hold ends by itself after the loop's hold period, with no read to end it, also while the
// loop is busy in a task all that time: then no thread of the process keeps to one CPU, neither
// the loop's nor one it started while held.
TEST_F(EventLoopHold, AfterTheHoldPeriodNoThreadKeepsToOneCpu) {
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "the loop busy in a task" : "the loop waiting");
        EventLoop loop(20ms);
        ASSERT_EQ(loop.Start(), ERROR_SUCCESS);
        ASSERT_EQ(CpusAfterReads(loop, 1, CpuHold::kMessageTurns), 1);
        std::promise<void> endTask;
        std::future<void> taskEnds = endTask.get_future();
        std::promise<void> started;
        std::thread startedHeld;
        ASSERT_TRUE(loop.Post([&] {
            startedHeld = StartThread([&taskEnds] { taskEnds.wait_for(10s); });
            started.set_value();
            if (busy) {
                taskEnds.wait_for(10s);
            }
        }));
        ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::string held;  // "thread:CPUs " of each thread on fewer CPUs than the process
        do {
            held.clear();
            for (const auto& [thread, cpus] : CpusOfEachThread()) {
                if (cpus != all_) {
                    held += std::to_string(thread) + ":" + std::to_string(cpus) + " ";
                }
            }
        } while (!held.empty() && std::chrono::steady_clock::now() < deadline);
        endTask.set_value();
        startedHeld.join();
        EXPECT_EQ(held, "");
        loop.Stop();
    }
}

}  // namespace
}  // namespace platform::driver
