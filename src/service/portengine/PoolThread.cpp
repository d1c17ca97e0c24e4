/*
 * Drives a worker whose callback runs on a thread pool whenever its event is set. Start claims the
 * state, lets StartPool create and arm the wait, and then sets the event, so the first run begins
 * at once. PoolTriggerCallback runs the callback and arms the wait again, unless the worker is
 * one-shot or stopping. Stop goes through StopPool, which takes the wait out of its slot, so it is
 * torn down once.
 */
#include "src/service/portengine/PoolThread.h"

#include <exception>

#include "common/OkvException.h"
#include "platform/text.h"

using platform::PointerText;

CPoolThread<int>::CPoolThread(CCallbackHolder<int(void*)> callback, void* context,
                              std::uint32_t oneShot, std::string name,
                              const platform::CallbackEnvironment* environment, QmLoggerPtr logger)
    : IBaseThread("CPoolThread", std::move(name), std::move(logger)),
      m_callback(std::move(callback)),
      m_pContext(context),
      m_bOneShot(oneShot),
      m_pEnvironment(environment) {
    Log(4, "CPoolThread<int>::CPoolThread: (53)", "Constructor start...");
    if (m_callback.IsEmpty()) {
        throw new COkvException(platform::ERROR_INVALID_PARAMETER, m_className, 60, "");
    }
    m_hEvent = platform::CreateEventObject(false, false);
    if (!m_hEvent.IsValid()) {
        throw new COkvException(m_className, 64, "");
    }
    Log(4, "CPoolThread<int>::CPoolThread: (66)", "Constructor end");
}

CPoolThread<int>::~CPoolThread() {
    Log(4, "CPoolThread<int>::~CPoolThread: (71)", "[~] destructor start...");
    // A derived part is already destroyed here, so a worker whose run uses derived members has to
    // be stopped before this point.
    StopForce();
    Log(4, "CPoolThread<int>::~CPoolThread: (75)", "[~] destructor end.");
}

bool CPoolThread<int>::IsActive() {
    return m_state == Running && m_ptpWait.load() != nullptr;
}

bool CPoolThread<int>::Start() {
    int expected = Stopped;
    if (!m_state.compare_exchange_strong(expected, Starting)) {
        return false;
    }
    if (!StartPool()) {
        m_state = Stopped;
        return false;
    }
    m_state = Running;
    // Set only after the state says Running, since the first run may begin before this call
    // returns.
    if (platform::SetEventObject(m_hEvent.Get())) {
        return true;
    }
    // Not running after all: say so rather than leave a worker that never wakes.
    platform::LastErrorGuard keep;
    expected = Running;
    // If a concurrent Stop has already moved the state to Stopping, that call does the teardown
    // and this one leaves it alone.
    if (m_state.compare_exchange_strong(expected, Stopping)) {
        StopPool();
        m_state = Stopped;
    }
    return false;
}

bool CPoolThread<int>::StartPool() {
    if (m_ptpWait.load() != nullptr) {
        platform::SetLastError(platform::ERROR_ALREADY_EXISTS);
        return false;
    }
    // A signal left from an earlier start would otherwise fire the wait as soon as it is armed,
    // before Start has set Running.
    platform::ResetEventObject(m_hEvent.Get());
    auto wait = platform::PoolWait::Create(
        [this](platform::PoolWait& self, std::uint32_t result) {
            PoolTriggerCallback(self, result);
        },
        m_pEnvironment);
    if (!wait) {
        platform::LastErrorGuard keep;
        Log(0, "CPoolThread<int>::StartPool: (158)", "Failed to create threadpool wait: GLE = %d",
            static_cast<int>(keep.Saved()));
        return false;
    }
    m_ptpWait.store(wait);
    // Both flags are set before the wait is armed: a run that saw m_bRunning false would not arm
    // the next one.
    m_bRunning = true;
    m_bStopForce = false;
    if (!wait->Set(m_hEvent.Get(), platform::INFINITE)) {
        platform::LastErrorGuard keep;
        m_ptpWait.store(nullptr);
        m_bRunning = false;
        wait->Close();
        return false;
    }
    return true;
}

void CPoolThread<int>::PoolTriggerCallback(platform::PoolWait& wait, std::uint32_t waitResult) {
    if (IsLogged(4)) {
        Log(4, "CPoolThread<int>::PoolTriggerCallback: (188)",
            "PtpWait = 0x%s, WaitResult = %d begin...", PointerText(&wait).c_str(),
            static_cast<int>(waitResult));
    }
    try {
        m_callback(m_pContext);
    } catch (COkvException* caught) {
        auto error = okvlib::OwnException(caught);
        Log(0, "CPoolThread<int>::PoolTriggerCallback: ",
            "Exception: Error(%u), Module(\"%s\"), Line(%u), Desc(\"%s\")", error->Error,
            error->Module.c_str(), error->Line, error->Desc.c_str());
    } catch (const std::exception& caught) {
        Log(0, "CPoolThread<int>::PoolTriggerCallback: ", "Exception: Error(%u) Desc(\"%s\")",
            platform::GetLastError(), caught.what());
    }
    const char* outcome = "Stopped";
    // A one-shot worker (say m_bOneShot = 1) is not armed again, yet its state stays Running, so
    // it needs a Stop before Start accepts it again.
    if (m_bRunning && m_bOneShot == 0) {
        wait.Set(m_hEvent.Get(), platform::INFINITE);
        outcome = "Next wait added";
    }
    if (IsLogged(4)) {
        Log(4, "CPoolThread<int>::PoolTriggerCallback: (211)", "PtpWait = 0x%s End. %s",
            PointerText(&wait).c_str(), outcome);
    }
}

bool CPoolThread<int>::Stop() {
    int expected = Running;
    if (!m_state.compare_exchange_strong(expected, Stopping)) {
        return false;
    }
    StopPool();
    expected = Stopping;
    m_state.compare_exchange_strong(expected, Stopped);
    return true;
}

void CPoolThread<int>::StopPool() {
    // The exchange hands the wait to one caller; the local pointer keeps it alive until the last
    // callback has ended.
    auto wait = m_ptpWait.exchange(nullptr);
    if (!wait) {
        return;
    }
    m_bRunning = false;
    wait->Set(nullptr);
    // Closed before waiting: a run in progress that arms the wait again cannot start another.
    wait->Close();
    wait->WaitForCallbacks(true);
}

bool CPoolThread<int>::StopForce() {
    m_bStopForce = true;
    return Stop();
}
