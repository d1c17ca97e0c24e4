// A refresh helper for tests: keeps every refresh it receives, in order, and can hold a call
// inside itself until the test lets it go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "dep/serlib/public_ptr/SerialRefreshHelper.h"

namespace tandemix::testing {

class RecordingRefreshHelper : public CSerialRefreshHelper {
public:
    // 0xFFFFFFFF stands for OnRefreshAll; any other value is a port number of
    // OnPortStateChanged.
    static constexpr std::uint32_t kRefreshAll = 0xFFFFFFFFu;

    ~RecordingRefreshHelper() override = default;

    void OnRefreshAll() override { Record(kRefreshAll); }
    void OnPortStateChanged(std::uint32_t portNumber) override { Record(portNumber); }

    std::vector<std::uint32_t> Calls() const {
        std::lock_guard guard(m_mutex);
        return m_calls;
    }
    std::size_t CallCount() const {
        std::lock_guard guard(m_mutex);
        return m_calls.size();
    }

    // While held, every call waits inside the helper until Release.
    void Hold() {
        std::lock_guard guard(m_mutex);
        m_held = true;
    }
    void Release() {
        {
            std::lock_guard guard(m_mutex);
            m_held = false;
        }
        m_changed.notify_all();
    }
    // Waits until a call is inside the helper; false after the deadline.
    bool WaitInside(std::chrono::milliseconds deadline) {
        std::unique_lock guard(m_mutex);
        return m_changed.wait_for(guard, deadline, [this] { return m_inside > 0; });
    }

private:
    void Record(std::uint32_t value) {
        std::unique_lock guard(m_mutex);
        m_calls.push_back(value);
        ++m_inside;
        m_changed.notify_all();
        m_changed.wait(guard, [this] { return !m_held; });
        --m_inside;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::uint32_t> m_calls;
    bool m_held = false;
    int m_inside = 0;
};

}  // namespace tandemix::testing
