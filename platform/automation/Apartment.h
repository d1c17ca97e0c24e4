// The thread that owns a group of objects, seen as a queue of work: any thread posts work, and
// the owning thread runs it when it looks (RunPending), waits for it (WaitAndRun), or polls the
// descriptor in its own event loop. Posting never waits for the owning thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

namespace automation {

class Apartment {
public:
    Apartment();
    ~Apartment();
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

    // Queues the work for the owning thread; false when it could not be queued.
    bool Post(std::function<void()> work);
    // Runs the work queued so far (on the owning thread); the number run.
    std::size_t RunPending();
    // Waits until work is queued or the time has passed, then runs what is queued; false when
    // nothing came in time.
    bool WaitAndRun(std::chrono::milliseconds timeout);
    // Readable while work is queued (an eventfd), for poll and event loops.
    int Descriptor() const { return m_event; }

private:
    int m_event = -1;
    std::mutex m_lock;
    std::deque<std::function<void()>> m_work;
};

}  // namespace automation
