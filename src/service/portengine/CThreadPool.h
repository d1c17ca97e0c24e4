// The service's private thread pool: a pool of at least 4 threads and at most the given maximum,
// a cleanup group for every object created on it, and the callback environment that binds new
// pool objects to both. The signal queues and work queues are created in &m_tpEnvironment; the
// pool I/O objects use the process default pool instead.
//
// The process keeps exactly one in g_pThreadPool, filled by the service main before anything
// uses it and destroyed at process exit, after the owners of the pool objects have closed them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/BaseLogger.h"
#include "platform/threadpool.h"

class CThreadPool : public CommonHelper::QmLogger::CBaseLogger {
public:
    // Throws COkvException (last error, "ThreadPool", 58) when the pool cannot be made.
    CThreadPool(std::uint32_t maxThreads, QmLoggerPtr logger);
    // Waits for every callback of every object still in the group, then releases the pool.
    ~CThreadPool() override;

    std::string GetDescription() override;

    std::shared_ptr<platform::ThreadPool> m_ptpPool;
    platform::CallbackEnvironment m_tpEnvironment;
    std::shared_ptr<platform::CleanupGroup> m_ptpCleanupGroup;
    std::uint32_t m_dwMaxThreads;

private:
    bool Create();
    void Close();
};

extern std::unique_ptr<CThreadPool> g_pThreadPool;

// Ends the process's pool: the object is destroyed (every callback still running waited for)
// while g_pThreadPool still points to it, then the pointer is cleared, so that a callback which
// looks at the pointer meanwhile never sees it change under it (unique_ptr::reset would clear
// the pointer first).
void DestroyThreadPool();
