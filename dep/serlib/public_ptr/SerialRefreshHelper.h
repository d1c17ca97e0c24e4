// How a ring reports to the service's API side: a pass-through node hands status refreshes to a
// refresh helper, which the API side implements. Nodes never hold the helper itself: they hold a
// shared holder that the service clears before it deletes the API side, so a refresh that
// arrives later finds no helper instead of a freed one.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>

class CSerialRefreshHelper {
public:
    virtual ~CSerialRefreshHelper() = default;
    // Every client is to re-read everything.
    virtual void OnRefreshAll() = 0;
    // The open state of one port changed.
    virtual void OnPortStateChanged(std::uint32_t portNumber) = 0;
};

class CSerialRefreshHelperHolder {
public:
    explicit CSerialRefreshHelperHolder(CSerialRefreshHelper* helper = nullptr) noexcept
        : m_pHelper(helper) {}
    CSerialRefreshHelperHolder(const CSerialRefreshHelperHolder&) = delete;
    CSerialRefreshHelperHolder& operator=(const CSerialRefreshHelperHolder&) = delete;

    // Each answers whether a helper was reached. Calls from several threads run side by side;
    // a helper must not call back into a ring from inside them.
    bool OnRefreshAll();
    bool OnPortStateChanged(std::uint32_t portNumber);

    // Sets the helper; a null helper drops every refresh.
    void Set(CSerialRefreshHelper* helper);
    // Drops the helper. When it returns no call reaches the old helper any more: calls already
    // inside it have returned, so the helper may be deleted.
    void Clear() { Set(nullptr); }
    bool IsSet();

private:
    std::shared_mutex m_lock;
    CSerialRefreshHelper* m_pHelper;
};

using SerialRefreshHelperHolderPtr = std::shared_ptr<CSerialRefreshHelperHolder>;
