/*
 * Counts submissions under one mutex and lets a single thread make one run per count. Submitters,
 * idle waiters and the worker share one condition variable with different conditions, hence
 * notify_all.
 */
#include "common/QmLoggerCleanup.h"

CQmLoggerCleanup::CQmLoggerCleanup(std::function<void()> work)
    : m_work(std::move(work)), m_thread([this] { Run(); }) {}

CQmLoggerCleanup::~CQmLoggerCleanup() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void CQmLoggerCleanup::Submit() {
    {
        std::lock_guard lock(m_mutex);
        ++m_pending;
    }
    m_changed.notify_all();
}

void CQmLoggerCleanup::WaitIdle() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_pending == 0 && !m_running; });
}

void CQmLoggerCleanup::Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_pending != 0 || m_stopping; });
        if (m_pending == 0) {
            return;  // stopping, and every submitted run has been made
        }
        // The count drops before the run, so m_running must cover the unlocked call, or WaitIdle
        // would return too early.
        --m_pending;
        m_running = true;
        lock.unlock();
        m_work();
        lock.lock();
        m_running = false;
        m_changed.notify_all();
    }
}
