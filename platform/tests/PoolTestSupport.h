// Small synchronisation helpers for the tests of the thread pool and of what runs on it: every
// wait has a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tandemix::testing {

using namespace std::chrono_literals;

// A counter that tests wait on.
class Counter {
public:
    void Add(int n = 1) {
        std::lock_guard guard(mutex_);
        value_ += n;
        changed_.notify_all();
    }
    int Value() {
        std::lock_guard guard(mutex_);
        return value_;
    }
    bool WaitFor(int target, std::chrono::milliseconds limit = 10000ms) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, limit, [&] { return value_ >= target; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int value_ = 0;
};

// Opened once; whoever waits on it blocks until then (or the deadline).
class Gate {
public:
    void Open() {
        std::lock_guard guard(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool Wait(std::chrono::milliseconds limit = 10000ms) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, limit, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Values seen in order, from any thread.
template <typename V>
class Journal {
public:
    void Add(V value) {
        std::lock_guard guard(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }
    bool WaitForCount(std::size_t count, std::chrono::milliseconds limit = 10000ms) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, limit, [&] { return values_.size() >= count; });
    }
    std::vector<V> Values() {
        std::lock_guard guard(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<V> values_;
};

// Polls a condition until it holds or the deadline passes.
template <typename Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds limit = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

}  // namespace tandemix::testing
