// The logger's clean-up worker: one thread that runs the clean-up work once per submission, in
// the background. Destroying it lets every submitted run finish first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class CQmLoggerCleanup {
public:
    // Throws std::system_error when the thread cannot be started.
    explicit CQmLoggerCleanup(std::function<void()> work);
    ~CQmLoggerCleanup();
    CQmLoggerCleanup(const CQmLoggerCleanup&) = delete;
    CQmLoggerCleanup& operator=(const CQmLoggerCleanup&) = delete;

    void Submit();
    // Waits until every run submitted so far has ended.
    void WaitIdle();

private:
    void Run();

    std::function<void()> m_work;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint32_t m_pending = 0;
    bool m_running = false;
    bool m_stopping = false;
    std::thread m_thread;  // last, so that it starts once the rest is built
};
