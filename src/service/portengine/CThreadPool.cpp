/*
 * Builds and tears down the process's private thread pool with the cleanup group and callback
 * environment tied to it. Construction ends with all of them ready or with an exception, and
 * destruction waits for the group's callbacks before letting the pool go.
 */
#include "src/service/portengine/CThreadPool.h"

#include "common/OkvException.h"
#include "platform/text.h"

std::unique_ptr<CThreadPool> g_pThreadPool;

void DestroyThreadPool() {
    if (!g_pThreadPool) {
        return;
    }
    delete g_pThreadPool.get();
    // The object is already deleted, so release() just clears the pointer; reset() would delete it
    // a second time.
    static_cast<void>(g_pThreadPool.release());
}

namespace {

constexpr std::uint32_t kMinimumThreads = 4;

}  // namespace

CThreadPool::CThreadPool(std::uint32_t maxThreads, QmLoggerPtr logger)
    : m_dwMaxThreads(maxThreads) {
    m_pLogger = std::move(logger);
    // A constructor that throws runs no destructor of its own class, so Create itself drops a
    // half-made group before returning false.
    if (!Create()) {
        throw new COkvException("ThreadPool", 58, "");
    }
}

CThreadPool::~CThreadPool() {
    Close();
}

std::string CThreadPool::GetDescription() {
    return PlainDescription(this);
}

bool CThreadPool::Create() {
    m_tpEnvironment = platform::CallbackEnvironment{};
    m_ptpCleanupGroup = platform::CleanupGroup::Create();
    if (!m_ptpCleanupGroup) {
        platform::LastErrorGuard keep;
        Log(0, "CThreadPool::Create: (252)",
            "[obj: 0x%s] CreateThreadpoolCleanupGroup() failed. GLE=%d",
            platform::PointerText(this).c_str(), static_cast<int>(keep.Saved()));
    } else {
        m_ptpPool = platform::ThreadPool::Create();
        if (!m_ptpPool) {
            platform::LastErrorGuard keep;
            Log(0, "CThreadPool::Create: (258)", "[obj: 0x%s] CreateThreadpool() failed. GLE=%d",
                platform::PointerText(this).c_str(), static_cast<int>(keep.Saved()));
        }
    }
    if (!m_ptpCleanupGroup || !m_ptpPool) {
        platform::LastErrorGuard keep;
        m_ptpCleanupGroup.reset();
        m_ptpPool.reset();
        return false;
    }
    m_tpEnvironment.pool = m_ptpPool;
    m_tpEnvironment.cleanupGroup = m_ptpCleanupGroup;
    m_tpEnvironment.cleanupCancel = [] {};
    m_ptpPool->SetMinimumThreads(kMinimumThreads);  // the pool still works with fewer
    m_ptpPool->SetMaximumThreads(m_dwMaxThreads);
    return true;
}

void CThreadPool::Close() {
    // Create leaves the pool and the group both set or both null, so this test also covers the
    // group used below.
    if (!m_ptpPool) {
        return;
    }
    Log(2, "CThreadPool::Close: (289)", "[obj: 0x%s] Close threadpool: wait callbacks...",
        platform::PointerText(this).c_str());
    // This blocks until the group's callbacks have finished, so a callback of the group must not
    // destroy the pool: it would wait for itself.
    m_ptpCleanupGroup->CloseMembers(false);
    Log(2, "CThreadPool::Close: (291)", "[obj: 0x%s] Close threadpool: wait callbacks... Success",
        platform::PointerText(this).c_str());
    m_ptpCleanupGroup->Close();
    // The environment refers to the pool and the group, so it is emptied before the members
    // release them.
    m_tpEnvironment = platform::CallbackEnvironment{};
    m_ptpCleanupGroup.reset();
    m_ptpPool.reset();
}
