// A stand-in for the engine in the port tests: a driver session over the fake back end whose
// bus completions are handed to the port that asked for the plug, as the engine does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "dep/serlib/public_ptr/VirtualPortBasePtr.h"
#include "platform/driver/FakeBackEnd.h"
#include "platform/driver/qmzelapi.h"
#include "platform/driver/testing/DriverClient.h"
#include "platform/errors.h"
#include "platform/io.h"

// The engine's own declaration has more values; the tests use the one a plug request carries.
enum VIRTUAL_PORT_MANAGER_SIGNAL : std::int32_t {
    ePortManagerIO_PortPlugResult = 100,
};

namespace Signal {
// Must stand before the first use of TaskSignal with this enum, or the general template would be
// instantiated instead.
template <>
struct SignalTraits<VIRTUAL_PORT_MANAGER_SIGNAL> {
    static constexpr const char* kTypeName = "VIRTUAL_PORT_MANAGER_SIGNAL";
    static const char* Name(VIRTUAL_PORT_MANAGER_SIGNAL) { return "ePortManagerIO_PortPlugResult"; }
};
}  // namespace Signal

namespace tandemix::testing {

// PlugPortRequest files a request in pending_ under the address of its OVERLAPPED and starts the
// driver call. The completion arrives through Sink at Completed, which takes the entry out and
// posts the result to the registered port. lock_ guards the maps and counters and is not held
// while the driver or a port is called.
class FakePortEngine : public IVirtualPortEngine {
public:
    using PlugSignal = Signal::TaskSignal<VIRTUAL_PORT_MANAGER_SIGNAL>;

    FakePortEngine() : sink_(std::make_shared<Sink>(*this)) {
        // The fake back end must be installed before QmZelInitApi opens the session, and the sink
        // bound before a plug request is sent. If opening fails, bus_ stays null and Ready() is
        // false.
        platform::driver::SetDriverOptions({fake_, nullptr});
        bus_ = QmZelInitApi();
        if (bus_ != nullptr) {
            platform::FindDevice(bus_)->BindSink(sink_);
            QmZelSetProductInfo("ZELK");
        }
    }
    ~FakePortEngine() {
        if (bus_ != nullptr) {
            // The session is closed while sink_ and fake_ still exist, since members are destroyed
            // after this body; then the driver options go back to their defaults.
            QmZelCloseApi();
        }
        platform::driver::SetDriverOptions({});
    }

    bool Ready() const { return bus_ != nullptr; }
    platform::driver::FakeBackEnd& Fake() { return *fake_; }
    std::shared_ptr<platform::driver::FakeProgram> Program(const std::string& name) {
        return fake_->Program(name);
    }

    // The port that completions for this port number go to.
    void Register(std::uint32_t portNumber, const std::shared_ptr<CVirtualPortBase>& port) {
        std::lock_guard guard(lock_);
        // Held weakly, so the engine does not keep a port alive. Registering a number again
        // replaces the earlier port.
        ports_[portNumber] = port;
    }
    // Plug requests sent, and those that failed at once.
    int Requests() {
        std::lock_guard guard(lock_);
        return requests_;
    }
    // The next plug request fails with this error.
    void FailNextPlug(std::uint32_t error) {
        std::lock_guard guard(lock_);
        failNext_ = error;
    }

    PlugRequestPtr PlugPortRequest(std::uint32_t sessionId, std::uint32_t portNumber,
                                   std::uint32_t virtualPortNumber, const std::string& name,
                                   const std::string& plugText1,
                                   const std::string& deviceDescription, std::uint32_t isolation,
                                   std::uint32_t* status) override {
        // The fourth word is the slot for the device index, which the driver call fills in and
        // Completed reads back.
        const std::uint32_t words[4] = {sessionId, portNumber, virtualPortNumber, 0};
        auto signal =
            std::make_shared<PlugSignal>(ePortManagerIO_PortPlugResult, words, sizeof(words));
        auto request = std::make_shared<typename PlugRequestPtr::element_type>(signal);
        std::uint32_t fail = 0;
        {
            std::lock_guard guard(lock_);
            ++requests_;
            fail = failNext_;
            // The scripted failure is used up by this one request. It still counts in requests_,
            // but it never reaches the driver.
            failNext_ = 0;
            if (fail == 0) {
                // Filed before the driver call, because the completion may come on another thread
                // before that call returns. The entry also holds the request, which keeps the
                // OVERLAPPED valid while the I/O is running.
                pending_[&request->m_overlapped] = {request, virtualPortNumber};
            }
        }
        if (fail != 0) {
            if (status != nullptr) {
                *status = fail;
            }
            return nullptr;
        }
        // Points into the signal's own buffer, so the slot lives as long as the request does.
        auto* index = static_cast<std::uint32_t*>(signal->m_buffer.Data) + 3;
        std::uint32_t pending = 0;
        const int plugged =
            QmZelPluginPortEx(name.c_str(), deviceDescription.c_str(), plugText1.c_str(), nullptr,
                              nullptr, nullptr, sessionId, isolation, index, 4, &pending,
                              &request->m_overlapped, nullptr, nullptr, nullptr, 0);
        // Read straight after the driver call, before another call can replace the thread's last
        // error.
        const std::uint32_t error = platform::GetLastError();
        if (status != nullptr) {
            *status = error;
        }
        // Only a call that succeeds and is marked pending leaves a completion to wait for.
        // Otherwise the entry is taken out and the caller gets null, with the error in status.
        if (plugged == 0 || pending == 0) {
            std::lock_guard guard(lock_);
            pending_.erase(&request->m_overlapped);
            return nullptr;
        }
        return request;
    }

    std::uint32_t PlugPortRequestCancel(PlugRequestPtr request) override {
        if (!request) {
            return 0;
        }
        // This only asks for the cancel. The entry stays in pending_ until Completed takes it out,
        // so 1 means asked, not finished.
        platform::CancelDeviceIo(bus_, &request->m_overlapped);
        return 1;
    }

private:
    struct Pending {
        PlugRequestPtr request;
        std::uint32_t portNumber;
    };
    // Holds a plain reference to the engine, so it must not be called after the engine is gone.
    class Sink : public platform::IoCompletionSink {
    public:
        explicit Sink(FakePortEngine& owner) : owner_(owner) {}
        void OnIoCompleted(platform::OVERLAPPED* overlapped, std::uint32_t error,
                           std::uint64_t) override {
            owner_.Completed(overlapped, error);
        }

    private:
        FakePortEngine& owner_;
    };

    void Completed(platform::OVERLAPPED* overlapped, std::uint32_t error) {
        std::shared_ptr<CVirtualPortBase> port;
        std::uint32_t index = 0xFFFFFFFFu;
        {
            std::lock_guard guard(lock_);
            auto found = pending_.find(overlapped);
            // Completions that match no filed plug request are ignored, such as one whose entry
            // was already taken out.
            if (found == pending_.end()) {
                return;
            }
            // Read before the erase below, because the entry may hold the last reference to the
            // request and its buffer.
            index = static_cast<const std::uint32_t*>(
                found->second.request->m_signal->m_buffer.Data)[3];
            auto registered = ports_.find(found->second.portNumber);
            if (registered != ports_.end()) {
                port = registered->second.lock();
            }
            pending_.erase(found);
        }
        if (port) {
            // Called after lock_ is released, so the port may call back into the engine. A failed
            // plug is posted with the index 0xFFFFFFFF, whatever the slot holds.
            port->PostCompletePlug(error == 0 ? index : 0xFFFFFFFFu, error);
        } else if (error == 0) {
            // The plug worked but its port is gone, so the device is unplugged here; otherwise it
            // would stay on the bus with no owner.
            QmZelUnplugPortEx(index, "ZELK", 0);
        }
    }

    // Declared before fake_, so it is built first and destroyed after it.
    platform::driver::testing::TemporaryRoot root_;
    std::shared_ptr<platform::driver::FakeBackEnd> fake_ =
        std::make_shared<platform::driver::FakeBackEnd>();
    std::shared_ptr<Sink> sink_;
    platform::HANDLE bus_ = nullptr;
    std::mutex lock_;
    std::map<platform::OVERLAPPED*, Pending> pending_;
    std::map<std::uint32_t, std::weak_ptr<CVirtualPortBase>> ports_;
    int requests_ = 0;
    std::uint32_t failNext_ = 0;
};

}  // namespace tandemix::testing
