// A plain node (not a port) for the node tests: it counts the calls that reach it and keeps the
// line-setting calls in order.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "dep/serlib/public_ptr/SerialObjectPtr.h"

namespace tandemix::testing {

// The refreshes, the two notifications and ReservedH are noted here and then handled by the base
// class. Opens, closes, data and line settings end at this node. The counters are atomic so a test
// can read them while other threads make calls.
class ProbeNode : public CSerialObject_Ptr {
public:
    explicit ProbeNode(QmLoggerPtr logger) : CSerialObject_Ptr(std::move(logger)) {}

    std::string GetDescription() override { return PlainDescription(this); }

    void Refresh() override {
        // Counted before the base runs, so the count is already up when the base acts on the call.
        ++refreshes;
        CSerialObject_Ptr::Refresh();
    }
    void RefreshState(std::uint32_t value) override {
        ++stateRefreshes;
        CSerialObject_Ptr::RefreshState(value);
    }
    // Accepts without counting, so this node never refuses an open.
    std::uint32_t OnPeerOpened(SerialObjectPtr) override { return 1; }
    void OnPeerClosed(SerialObjectPtr) override {}
    void NotifyOpened(SerialObjectPtr from) override {
        ++notifiedOpened;
        CSerialObject_Ptr::NotifyOpened(from);
    }
    void NotifyClosed(SerialObjectPtr from) override {
        ++notifiedClosed;
        CSerialObject_Ptr::NotifyClosed(from);
    }
    std::uint32_t OnSerialData(SerialObjectPtr, const std::uint8_t*, std::uint32_t) override {
        // Only the number of calls is kept; the bytes and their length are not looked at.
        ++serialData;
        return 1;
    }
    std::uint32_t ReservedH(SerialObjectPtr from, std::uint32_t value) override {
        // Keeps the last call only, with the sender as a plain pointer for comparison. These two
        // fields have no lock, so read them after the calling thread has finished.
        reservedHFrom = from.get();
        reservedHValue = value;
        return CSerialObject_Ptr::ReservedH(from, value);
    }
    std::uint32_t SetDataBits(SerialObjectPtr, std::uint32_t value) override {
        return Setting("SetDataBits", value);
    }
    std::uint32_t SetParity(SerialObjectPtr, std::uint32_t value) override {
        return Setting("SetParity", value);
    }
    std::uint32_t SetStopBits(SerialObjectPtr, std::uint32_t value) override {
        return Setting("SetStopBits", value);
    }
    std::uint32_t SetBreak(SerialObjectPtr, std::uint32_t value) override {
        return Setting("SetBreak", value);
    }

    std::vector<std::pair<std::string, std::uint32_t>> Settings() {
        std::lock_guard guard(mutex);
        return settings;
    }

    std::atomic<int> refreshes{0};
    std::atomic<int> stateRefreshes{0};
    std::atomic<int> notifiedOpened{0};
    std::atomic<int> notifiedClosed{0};
    std::atomic<int> serialData{0};
    CSerialObject_Ptr* reservedHFrom = nullptr;
    std::uint32_t reservedHValue = 0;

private:
    // The four setters share one list, so their order can be checked: SetDataBits with 8 and then
    // SetParity with 2 gives {"SetDataBits", 8}, {"SetParity", 2}.
    std::uint32_t Setting(const char* op, std::uint32_t value) {
        std::lock_guard guard(mutex);
        settings.emplace_back(op, value);
        return 1;
    }

    std::mutex mutex;
    std::vector<std::pair<std::string, std::uint32_t>> settings;
};

}  // namespace tandemix::testing
