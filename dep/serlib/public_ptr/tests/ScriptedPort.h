// A port built directly on CVirtualPortBase for its tests: it connects itself as the product
// port does, answers opens as the test scripts them, confirms closes through the queue and
// records its status notifications and its unplug.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "dep/serlib/public_ptr/VirtualPortBasePtr.h"
#include "platform/driver/qmzelapi.h"

namespace tandemix::testing {

class ScriptedPort : public CVirtualPortBase {
public:
    // The engine is not owned and must outlive the port. It may be null, in which case plug
    // requests fail.
    ScriptedPort(QmLoggerPtr logger, std::uint32_t portNumber, IVirtualPortEngine* engine,
                 const char* name = nullptr)
        : CVirtualPortBase(std::move(logger), 0xFFFFFFFFu, nullptr, portNumber, name, nullptr,
                           nullptr, nullptr, "", "Quillomark Virtual Serial Port", "ZELK"),
          engine_(engine) {}
    ~ScriptedPort() override {
        // Stopped here and not left to the base destructor, because work still running may call
        // the overrides below, which need this class and its fields to be alive.
        StopSignalHandler(false);
        StopIo();
        StopDataPath();
    }

    // How the next opens are answered: 0 accepts, anything else refuses with that error.
    std::atomic<std::uint32_t> openAnswer{0};
    // Set when a confirmation had to wait for the first-data flag and gave up.
    std::atomic<bool> confirmStuck{false};
    std::atomic<int> finallyUnplugged{0};
    // Bytes the peer had received when each close of this port was handled.
    std::function<std::size_t()> peerBytes;
    // Gets one entry for each handled close, and only when peerBytes is set. It has no lock, so
    // read it once the closes are over.
    std::vector<std::size_t> peerBytesAtClose;

    std::vector<std::uint32_t> Statuses() {
        std::lock_guard guard(lock_);
        return statuses_;
    }
    bool WaitForStatus(std::uint32_t status, std::chrono::milliseconds limit) {
        std::unique_lock guard(lock_);
        // Looks at the latest status only. If 1 is followed by 2 before the waiter wakes, a wait
        // for 1 can run to its limit; Statuses() still shows both.
        return changed_.wait_for(guard, limit,
                                 [&] { return !statuses_.empty() && statuses_.back() == status; });
    }
    bool PlugPortRequestCancel(PlugRequestPtr request) override {
        return engine_ != nullptr && engine_->PlugPortRequestCancel(std::move(request)) != 0;
    }
    void OnStartPlug() override { Connect(); }
    void Connect() override {
        // The mask is read again after Connecting is set, so Connected follows only if that bit is
        // really on. A port that is already connected and not connecting is left alone.
        if ((StateMask() & eVirtualPortStateMask_Connected) == 0) {
            SetPortState(eVirtualPortStateMask_Connecting, true);
        }
        if ((StateMask() & eVirtualPortStateMask_Connecting) != 0) {
            SetPortState(eVirtualPortStateMask_Connected, true);
        }
    }
    std::uint32_t OnUnplugRequest() override { return 0; }
    void RequestPlug(PlugRequestPtr& request, std::uint32_t sessionId, std::uint32_t portNumber,
                     std::uint32_t virtualPortNumber, const std::string& name,
                     const std::string& plugText1, const std::string& plugText2,
                     std::uint32_t physicalPortNumber, std::uint32_t* error) override {
        // The answer when there is no engine; the request is then left as the caller passed it.
        std::uint32_t status = 1631;
        if (engine_ != nullptr) {
            request = engine_->PlugPortRequest(sessionId, portNumber, virtualPortNumber, name,
                                               plugText1, plugText2, physicalPortNumber, &status);
        }
        if (error != nullptr) {
            *error = status;
        }
    }
    void FinallyUnpluged(std::uint32_t) override { ++finallyUnplugged; }
    IVirtualPortEngine* GetEngine() override { return engine_; }
    std::uint32_t PlugAndWait() override {
        // Turns the task result into an error number: 0 for success, 52 when the object already
        // exists and 995 for any other outcome.
        switch (PostStartPlugAndWait(0)) {
            case Signal::eTaskError_Success:
                return 0;
            case Signal::eTaskError_ObjectAlreadyExists:
                return 52;
            default:
                return 995;
        }
    }
    bool CanConnect() override { return true; }
    // Answers 0 when the port is open and 1 when it is not. SendOpenQuery turns that round into
    // true for open.
    std::uint32_t ConfirmOpen(std::uint32_t opened, std::uint32_t error) override {
        if (opened == 0) {
            AnswerOpen(error);
            SetPortState(eVirtualPortStateMask_VirtOpenError, true);
            return 1;
        }
        // An open that was already confirmed is not answered a second time.
        if (IsOpened()) {
            return 0;
        }
        if (!AnswerOpen(0)) {
            return 1;
        }
        {
            std::unique_lock guard(m_firstDataMutex);
            // Waits for the flag to be 0 and sets it under the same lock, so no other holder of
            // m_firstDataMutex can step in between. After two seconds it gives up: the open has
            // been answered, but VirtOpened is not set and confirmStuck tells the test.
            if (!m_firstDataCondition.wait_for(guard, std::chrono::seconds(2),
                                               [this] { return m_firstDataFlag == 0; })) {
                confirmStuck = true;
                return 1;
            }
            m_firstDataFlag = 0xFFFFFFFFu;
        }
        // Set after the block above has released m_firstDataMutex, so whatever this change sets
        // off runs without that mutex held.
        SetPortState(eVirtualPortStateMask_VirtOpened, true);
        return 0;
    }
    bool SendOpenQuery(std::uint32_t) override {
        const std::uint32_t answer = openAnswer.load();
        // An answer of 0 becomes ConfirmOpen(1, 0). An answer of 5 becomes ConfirmOpen(0, 5),
        // which refuses with error 5 and makes this return false.
        return ConfirmOpen(answer == 0 ? 1 : 0, answer) == 0;
    }
    bool HandleClose() override {
        if (peerBytes) {
            // Sampled before the confirmation is posted, so it shows what the peer had received
            // before the close could complete.
            peerBytesAtClose.push_back(peerBytes());
        }
        PostConfirmClose(0);
        return true;
    }
    bool GetNoticeText(std::string&) override { return false; }
    std::uint32_t GetPhysicalPortNumber() override { return 0; }
    std::uint32_t GetVirtualPortNumber() override { return GetPortNumber(); }
    std::uint32_t OnPortStatusChanged(const PortInfo& info) override {
        std::lock_guard guard(lock_);
        // Each notification is kept in order, repeats included, and waiters are woken to look at
        // the newest one.
        statuses_.push_back(info.Status);
        changed_.notify_all();
        return 0;
    }
    std::uint32_t DataSeen() const { return m_dataSeen.load(); }

private:
    IVirtualPortEngine* engine_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::uint32_t> statuses_;
};

}  // namespace tandemix::testing
