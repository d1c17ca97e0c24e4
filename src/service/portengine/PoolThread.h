// A pool worker: a thread-pool wait on an auto-reset event. Setting the event runs the worker's
// callback once on a pool thread; the wait is armed again after each run, so runs of one worker
// never overlap and an event set during a run starts the next run right after it. Holds no
// thread while idle.
//
// Start and Stop: Start is accepted only when stopped, Stop only when running; otherwise they
// return false and change nothing. Start returns false (with the last error) whenever the worker
// is not running afterwards: owners must check each worker's Start. Stop waits for a run in
// progress and must not be called from the worker's own run. StopForce also asks a running
// derived worker to end its run early (m_bStopForce).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/Handle.h"
#include "platform/threadpool.h"
#include "src/service/portengine/BaseThread.h"
#include "src/service/portengine/CallbackHolder.h"

template <typename T>
class CPoolThread;

// The worker's wait object while started: read, set and exchanged under its own small lock.
class PoolWaitSlot {
public:
    std::shared_ptr<platform::PoolWait> load() const {
        std::lock_guard guard(m_mutex);
        return m_wait;
    }
    void store(std::shared_ptr<platform::PoolWait> wait) {
        std::lock_guard guard(m_mutex);
        m_wait = std::move(wait);
    }
    std::shared_ptr<platform::PoolWait> exchange(std::shared_ptr<platform::PoolWait> wait) {
        std::lock_guard guard(m_mutex);
        m_wait.swap(wait);
        return wait;
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<platform::PoolWait> m_wait;
};

template <>
class CPoolThread<int> : public virtual IBaseThread {
public:
    enum State : int { Stopping = 1, Starting = 2, Running = 3, Stopped = 4 };

    // Throws COkvException (87) for an empty callback and (last error) when the event cannot be
    // made. The environment (the service pool's m_tpEnvironment) must outlive the worker.
    CPoolThread(CCallbackHolder<int(void*)> callback, void* context, std::uint32_t oneShot,
                std::string name, const platform::CallbackEnvironment* environment,
                QmLoggerPtr logger);
    ~CPoolThread() override;

    bool IsActive() override;
    bool Start() override;
    bool Stop() override;
    bool StopForce();

protected:
    bool StartPool();
    void StopPool();
    void PoolTriggerCallback(platform::PoolWait& wait, std::uint32_t waitResult);

    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bStopForce{false};
    std::atomic<int> m_state{Stopped};
    okvlib::CHandle m_hEvent;
    CCallbackHolder<int(void*)> m_callback;
    void* m_pContext;
    std::uint32_t m_bOneShot;
    PoolWaitSlot m_ptpWait;
    const platform::CallbackEnvironment* m_pEnvironment;
};
