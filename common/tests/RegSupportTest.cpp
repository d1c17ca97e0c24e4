/*
 * Tests three helpers of okvlib: a value guarded by its own lock, a replaceable log hook, and a
 * buffer that serves small requests from inline storage and larger ones from the heap. The hook is
 * shared by the whole process, so each test that installs a logger removes it again, and the test
 * without a logger relies on that.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/MallocBuffer.h"
#include "common/RegLog.h"
#include "common/ThreadSafe.h"
#include "platform/text.h"

namespace okvlib {
namespace {

class ThrowingLog : public ILog {
public:
    void write(std::uint32_t, const char*, va_list) override { throw std::runtime_error("full"); }
};

class CapturingLog : public ILog {
public:
    // The text is formatted inside the call because the argument list is valid only until write
    // returns.
    void write(std::uint32_t level, const char* format, va_list args) override {
        level_ = level;
        text_ = platform::FormatV(format, args);
    }
    // Starts at a level no test logs with, so a logger that was not called can't pass for one that
    // was.
    std::uint32_t level_ = 99;
    std::string text_;
};

// Installs a logger for one test and takes it out again.
class InstalledLog {
public:
    explicit InstalledLog(ILog* log) { reg::log_hook().set(log); }
    ~InstalledLog() { reg::log_hook().set(nullptr); }
};

TEST(threadsafe, GetSetAssignAndConvert) {
    threadsafe<std::string> value("first");
    EXPECT_EQ(value.get(), "first");
    EXPECT_TRUE(value.set("second"));
    EXPECT_EQ(static_cast<std::string>(value), "second");
    value = std::string("third");
    threadsafe<std::string> other(value);
    EXPECT_EQ(other.get(), "third");
    other = std::string("fourth");
    value = other;
    EXPECT_EQ(value.get(), "fourth");
    value = value;  // the other object's lock is given back before this one's is taken
    EXPECT_EQ(value.get(), "fourth");
}

TEST(threadsafe, AutoLockerHoldsItAcrossSteps) {
    threadsafe<int> value(1);
    {
        __auto_locker guard(&value);
        // Constructing the guard does not lock; this call does, and the end of the block gives the
        // lock back. Held across both get and set, it turns the increment into a single step for
        // other threads.
        guard.lock();
        ASSERT_TRUE(guard.locked());
        value.set(value.get() + 1);  // the lock is recursive
    }
    EXPECT_EQ(value.get(), 2);
}

TEST(threadsafe, ConcurrentReadersNeverSeeATornValue) {
    threadsafe<std::string> value(std::string(100, 'a'));
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&value, t] {
            for (int i = 0; i < 2000; ++i) {
                // Each writer stores 100 equal letters, so a string with mixed letters could only
                // come from a write seen halfway.
                value.set(std::string(100, t == 0 ? 'a' : 'b'));
            }
        });
    }
    bool torn = false;
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
            const std::string seen = value.get();
            // torn is a plain bool because just this thread writes it, and the test reads it only
            // after the join. seen[0] is valid since the value starts with 100 letters and stays
            // that long.
            torn = torn || seen != std::string(100, seen[0]);
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(torn);
}

TEST(RegLog, WithoutALoggerMessagesGoNowhere) {
    EXPECT_EQ(reg::log_hook().get(), nullptr);
    EXPECT_FALSE(reg::log(0, "nothing %d", 1));
}

TEST(RegLog, AnInstalledLoggerGetsLevelAndText) {
    CapturingLog capture;
    // Declared after the logger it installs, so it is destroyed first and the hook is cleared
    // while the logger still exists.
    InstalledLog installed(&capture);
    EXPECT_TRUE(reg::log(1, "okvlib::reg::x: %s=%u", "Value", 7u));
    EXPECT_EQ(capture.level_, 1u);
    EXPECT_EQ(capture.text_, "okvlib::reg::x: Value=7");
}

TEST(RegLog, ALoggerThatThrowsDoesNotReachTheCaller) {
    ThrowingLog throwing;
    InstalledLog installed(&throwing);
    // Starts as true, so the false expected below must have come from the call.
    bool result = true;
    EXPECT_NO_THROW(result = reg::log(0, "text"));
    EXPECT_FALSE(result);
}

// A logger for many threads at once.
class CountingLog : public ILog {
public:
    void write(std::uint32_t, const char*, va_list) override { ++count_; }
    // Three threads log at the same time, so the count has to be atomic.
    std::atomic<int> count_{0};
};

TEST(RegLog, ReplacingTheLoggerWhileOthersLogIsSafe) {
    CountingLog counting;
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t) {
        loggers.emplace_back([&stop] {
            while (!stop.load()) {
                reg::log(0, "message %d", 1);
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        // Alternates between the logger and none. The last round has i = 1999 and leaves the hook
        // empty, which is why the logger is installed once more below.
        reg::log_hook() = i % 2 == 0 ? static_cast<ILog*>(&counting) : nullptr;
    }
    reg::log_hook().set(&counting);
    // Wait (with a deadline) until a message has reached the logger installed last.
    const int before = counting.count_.load();
    // The limit on the rounds lets the test fail rather than hang if no message arrives.
    for (int spins = 0; counting.count_.load() == before && spins < 10000000; ++spins) {
        std::this_thread::yield();
    }
    // The threads loop until they see this flag, so it must be set before the join.
    stop = true;
    for (auto& thread : loggers) {
        thread.join();
    }
    // Cleared before counting goes out of scope, since the hook holds only a pointer to it.
    reg::log_hook().set(nullptr);
    EXPECT_GT(counting.count_.load(), before);
}

TEST(fmalloc_buffer, InlineForSmallRequestsHeapThatOnlyGrows) {
    fmalloc_buffer<256> buffer;
    EXPECT_EQ(buffer.inline_size(), 256u);
    // Even a request for 0 bytes gets a usable address. The inline limit is inclusive: 256 still
    // fits, and 257 is the first size that goes to the heap.
    void* const inlineStorage = buffer.malloc(0);
    ASSERT_NE(inlineStorage, nullptr);
    EXPECT_EQ(buffer.malloc(256), inlineStorage);
    EXPECT_EQ(buffer.heap_size(), 0u);

    void* const heap = buffer.malloc(257);
    ASSERT_NE(heap, nullptr);
    EXPECT_NE(heap, inlineStorage);
    EXPECT_EQ(buffer.heap_size(), 257u);
    static_cast<char*>(heap)[256] = 'x';  // all 257 bytes are usable

    // A small request goes back to the inline storage, but the heap block is kept, so the next
    // request for 257 returns the same address without a new allocation.
    EXPECT_EQ(buffer.malloc(200), inlineStorage);
    EXPECT_EQ(buffer.heap_size(), 257u);
    EXPECT_EQ(buffer.malloc(257), heap);  // fits the block it has

    // Growing may move the block, so heap must not be used from here on.
    void* const grown = buffer.malloc(300);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(buffer.heap_size(), 300u);
    static_cast<char*>(grown)[299] = 'y';
}

TEST(fmalloc_buffer, AFailedGrowthKeepsTheOldBlock) {
    fmalloc_buffer<1024> buffer;
    void* const heap = buffer.malloc(2000);
    ASSERT_NE(heap, nullptr);
    // Far more than an allocation can deliver. The null result must cost neither the block nor its
    // recorded size, so 1500, too big for the 1024 inline bytes, is still served from the old
    // 2000.
    EXPECT_EQ(buffer.malloc(UINT64_MAX / 2), nullptr);
    EXPECT_EQ(buffer.heap_size(), 2000u);
    EXPECT_EQ(buffer.malloc(1500), heap);
}

}  // namespace
}  // namespace okvlib
