// The driver layer's own I/O thread: an epoll loop over the descriptors of the back ends, tasks
// posted from any thread, and timers. Everything a port does happens on this thread, so a port's
// state needs no lock of its own; other threads post work to it or run work on it and wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/driver/CpuHold.h"
#include "platform/driver/LoopTask.h"

namespace platform::driver {

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Task = LoopTask;
    using FdHandler = std::function<void(std::uint32_t events)>;

    // `holdPeriod`: how long the thread keeps to its CPU while it carries messages (CpuHold).
    explicit EventLoop(std::chrono::milliseconds holdPeriod = CpuHold::kPeriod)
        : hold_(holdPeriod) {}
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Creates the descriptors and starts the thread; a Windows error number.
    std::uint32_t Start();
    // Runs the tasks already posted, then ends and joins the thread. Not on the loop thread.
    void Stop();

    // False, with the task dropped, once the loop is stopping.
    bool Post(Task task);
    // Runs the task on the loop thread and waits for it; at once when called on that thread.
    // False when the loop is stopping and the task did not run.
    bool Run(const std::function<void()>& task);
    bool OnLoopThread() const { return std::this_thread::get_id() == loopThread_.load(); }
    // Whether the calling thread is the thread of some loop (this one or another).
    static bool OnAnyLoopThread();
    // The loop whose thread calls, or null.
    static EventLoop* Current();
    // A handler of the calling loop read `bytes` from its descriptor: the turn's longest read
    // decides where the thread runs next (CpuHold). Nothing off a loop thread.
    static void NoteRead(std::size_t bytes);

    // Descriptor watches and timers, on the loop thread only. A handler or timer that is removed
    // is never called again, even from a batch of events already read.
    std::uint64_t AddFd(int fd, std::uint32_t events, FdHandler handler);
    void ModifyFd(std::uint64_t id, std::uint32_t events);
    void RemoveFd(std::uint64_t id);
    std::uint64_t AddTimer(Clock::time_point when, Task task);
    void CancelTimer(std::uint64_t id);

private:
    struct Watch {
        int fd;
        std::shared_ptr<FdHandler> handler;
    };

    void Loop();
    void Wake();
    void RunPosted();
    void RunTimers();
    // Sets the timer descriptor to the first deadline when that is sooner than the one it has.
    void ArmTimer();
    void TakeTimerExpiry();
    void CloseDescriptors();

    int epoll_ = -1;
    int wake_ = -1;
    int timer_ = -1;
    std::thread thread_;
    std::atomic<std::thread::id> loopThread_{};

    std::mutex lock_;  // guards posted_, stopping_ and woken_
    std::vector<Task> posted_;
    bool stopping_ = false;
    // A wake-up was written since the loop last took the posted tasks: later posts need none, as
    // the loop takes them in the same turn.
    bool woken_ = false;

    // Where the thread runs: the loop thread holds it, a hold's period may end on a pool thread.
    CpuHold hold_;

    // Loop thread only.
    std::size_t turnRead_ = 0;  // the longest read of this turn
    // The tasks of a turn, swapped with posted_: the two keep their room from turn to turn.
    std::vector<Task> taken_;
    std::uint64_t nextId_ = 0;
    std::map<std::uint64_t, Watch> watches_;
    std::multimap<Clock::time_point, std::uint64_t> timerOrder_;
    std::map<std::uint64_t, std::pair<Clock::time_point, std::shared_ptr<Task>>> timers_;
    // The deadline the timer descriptor is set to; max while it is not set.
    Clock::time_point armed_ = Clock::time_point::max();
};

}  // namespace platform::driver
