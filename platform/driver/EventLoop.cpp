#include "platform/driver/EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <limits>
#include <utility>

#include "platform/errors.h"
#include "platform/thread_start.h"
#include "platform/threadpool.h"

namespace platform::driver {

namespace {
constexpr std::uint64_t kWakeId = 0;
// Watch ids count up from 1 and never reach it.
constexpr std::uint64_t kTimerId = std::numeric_limits<std::uint64_t>::max();
// The loop whose thread this is, or null.
thread_local EventLoop* tlsLoop = nullptr;
}  // namespace

bool EventLoop::OnAnyLoopThread() {
    return tlsLoop != nullptr;
}

EventLoop* EventLoop::Current() {
    return tlsLoop;
}

void EventLoop::NoteRead(std::size_t bytes) {
    if (tlsLoop != nullptr && bytes > tlsLoop->turnRead_) {
        tlsLoop->turnRead_ = bytes;
    }
}

EventLoop::~EventLoop() {
    Stop();
}

std::uint32_t EventLoop::Start() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        return ErrorFromErrno(errno);
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        const std::uint32_t error = ErrorFromErrno(errno);
        CloseDescriptors();
        return error;
    }
    // The steady clock is CLOCK_MONOTONIC, so the timer's deadlines are the timers' own.
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer_ < 0) {
        const std::uint32_t error = ErrorFromErrno(errno);
        CloseDescriptors();
        return error;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    event.data.u64 = kTimerId;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &event);
    std::lock_guard guard(lock_);
    thread_ = StartThread([this] { Loop(); });
    return ERROR_SUCCESS;
}

void EventLoop::Stop() {
    bool running = false;
    {
        std::lock_guard guard(lock_);
        running = thread_.joinable() && !stopping_;
        stopping_ = true;
    }
    if (running) {
        Wake();
        thread_.join();
    }
    CloseDescriptors();
}

void EventLoop::CloseDescriptors() {
    for (int* fd : {&timer_, &wake_, &epoll_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

bool EventLoop::Post(Task task) {
    // The loop runs what its own tasks post before it waits again; other threads wake it once
    // for all they post until it takes the tasks.
    const bool onLoop = OnLoopThread();
    bool wake = false;
    {
        std::lock_guard guard(lock_);
        if (stopping_ || !thread_.joinable()) {
            return false;
        }
        posted_.push_back(std::move(task));
        if (!onLoop && !woken_) {
            woken_ = true;
            wake = true;
        }
    }
    if (wake) {
        Wake();
    }
    return true;
}

bool EventLoop::Run(const std::function<void()>& task) {
    if (OnLoopThread()) {
        task();
        return true;
    }
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    const bool posted = Post([&] {
        task();
        std::lock_guard guard(doneLock);
        done = true;
        doneSignal.notify_one();
    });
    if (!posted) {
        return false;
    }
    std::unique_lock guard(doneLock);
    doneSignal.wait(guard, [&] { return done; });
    return true;
}

void EventLoop::Wake() {
    const std::uint64_t one = 1;
    // A full counter still wakes the loop, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof(one));
}

std::uint64_t EventLoop::AddFd(int fd, std::uint32_t events, FdHandler handler) {
    const std::uint64_t id = ++nextId_;
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
        return 0;
    }
    watches_.emplace(id, Watch{fd, std::make_shared<FdHandler>(std::move(handler))});
    return id;
}

void EventLoop::ModifyFd(std::uint64_t id, std::uint32_t events) {
    const auto it = watches_.find(id);
    if (it == watches_.end()) {
        return;
    }
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, it->second.fd, &event);
}

void EventLoop::RemoveFd(std::uint64_t id) {
    const auto it = watches_.find(id);
    if (it == watches_.end()) {
        return;
    }
    epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    watches_.erase(it);
}

std::uint64_t EventLoop::AddTimer(Clock::time_point when, Task task) {
    const std::uint64_t id = ++nextId_;
    timers_.emplace(id, std::make_pair(when, std::make_shared<Task>(std::move(task))));
    timerOrder_.emplace(when, id);
    ArmTimer();
    return id;
}

void EventLoop::CancelTimer(std::uint64_t id) {
    const auto it = timers_.find(id);
    if (it == timers_.end()) {
        return;
    }
    auto [first, last] = timerOrder_.equal_range(it->second.first);
    for (auto order = first; order != last; ++order) {
        if (order->second == id) {
            timerOrder_.erase(order);
            break;
        }
    }
    timers_.erase(it);
}

void EventLoop::ArmTimer() {
    // Set only when the first deadline comes sooner than the one set: a cancelled timer leaves the
    // descriptor's deadline as it was, and the turn it fires in sets the next one.
    if (timerOrder_.empty() || timerOrder_.begin()->first >= armed_) {
        return;
    }
    const auto when = timerOrder_.begin()->first.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when);
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
    spec.it_value.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(when - seconds).count());
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) {
        spec.it_value.tv_nsec = 1;  // zero would disarm it
    }
    if (timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0) {
        armed_ = timerOrder_.begin()->first;
    }
}

void EventLoop::TakeTimerExpiry() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t r = read(timer_, &count, sizeof(count));
    armed_ = Clock::time_point::max();
}

void EventLoop::RunPosted() {
    // Rounds of tasks posted by tasks; past the limit the loop wakes itself and looks at its
    // descriptors first.
    constexpr int kRounds = 64;
    for (int round = 0; round < kRounds; ++round) {
        {
            std::lock_guard guard(lock_);
            taken_.swap(posted_);
            woken_ = false;
        }
        if (taken_.empty()) {
            return;
        }
        for (Task& task : taken_) {
            task();
        }
        taken_.clear();
    }
    Wake();
}

void EventLoop::RunTimers() {
    const auto now = Clock::now();
    while (!timerOrder_.empty() && timerOrder_.begin()->first <= now) {
        const std::uint64_t id = timerOrder_.begin()->second;
        timerOrder_.erase(timerOrder_.begin());
        const auto it = timers_.find(id);
        if (it == timers_.end()) {
            continue;
        }
        std::shared_ptr<Task> task = it->second.second;
        timers_.erase(it);
        (*task)();
    }
    ArmTimer();
}

void EventLoop::Loop() {
    loopThread_ = std::this_thread::get_id();
    // The completions of port devices run their handlers here when these ask for it: no caller
    // waits on this thread while holding what such a handler takes (it hands a completion to the
    // pool instead), and the driver calls a handler makes to ports of other loops do not wait.
    LetCompletionsRunHere(true);
    tlsLoop = this;
    constexpr int kBatch = 32;
    epoll_event events[kBatch];
    for (;;) {
        // No timeout: the timers' descriptor wakes the loop, so a wait arms no timer of its own.
        const int n = epoll_wait(epoll_, events, kBatch, -1);
        // Timers are looked at only when their descriptor fires: it is always set to the first
        // deadline or sooner (ArmTimer), so a turn for the ports reads no clock.
        bool timerFired = false;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            if (id == kWakeId) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t r = read(wake_, &count, sizeof(count));
                continue;
            }
            if (id == kTimerId) {
                TakeTimerExpiry();
                timerFired = true;
                continue;
            }
            const auto it = watches_.find(id);
            if (it == watches_.end()) {
                continue;
            }
            std::shared_ptr<FdHandler> handler = it->second.handler;
            (*handler)(events[i].events);
        }
        if (timerFired) {
            RunTimers();
        }
        RunPosted();
        if (turnRead_ != 0) {
            hold_.AfterTurn(std::exchange(turnRead_, 0));
        }
        std::lock_guard guard(lock_);
        if (stopping_ && posted_.empty()) {
            break;
        }
    }
    hold_.Release();  // before the thread's id is free for another
}

}  // namespace platform::driver
