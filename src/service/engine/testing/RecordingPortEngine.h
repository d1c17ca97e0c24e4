// A port engine for tests of the product engine: it keeps every call the engine makes of it, in
// order, as short texts ("Plug 5 name=<null> ovl=0", "Speed 5 1", "Unplug 6" ...), plugs
// recording port nodes, and fails the plugs a test names.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/OkvException.h"
#include "dep/serlib/public_ptr/testing/RecordingSerialPort.h"
#include "platform/errors.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "src/service/engine/ZelkPortEngine.h"

namespace tandemix::testing {

// Answers the product engine's port calls from maps in memory, so a test can steer the results and
// then check what was asked. Calls arrive through the IZelkPortEngine overrides; those that plug,
// unplug, refresh, suspend, resume or run something add a text to one log, while queries and flag
// changes add none. Plugged ports hold a reference back and write to the same log, which keeps
// engine and port calls in one order. A test sets hooks, failures and physical ports first, then
// reads the log and the ports.
class RecordingPortEngine;

// A plugged port: records its settings calls in the engine's log.
class RecordingPlugPort : public RecordingSerialPort {
public:
    RecordingPlugPort(std::uint32_t number, RecordingPortEngine& engine, std::uint32_t overlapped)
        : RecordingSerialPort(number, nullptr), m_engine(engine), m_overlapped(overlapped) {}

    // Both setters are defined below the engine class, because their bodies call Record and need
    // its complete type.
    std::uint32_t SetRealSpeed(std::uint32_t realSpeed) override;
    std::uint32_t SetPinout(std::uint32_t pinout, std::uint32_t dtrToDcd,
                            std::uint32_t dtrToRi) override;

    std::uint32_t Overlapped() const { return m_overlapped; }
    // Atomic because ReadPortStatus loads these after m_lock is released, while a test may be
    // changing them from another thread.
    std::atomic<std::uint32_t> stateMask{0};
    std::atomic<std::uint32_t> processId{0xFFFFFFFF};

private:
    // Not owned. A shared pointer to a port can outlast its unplug, but its setters must not be
    // called once the engine is gone.
    RecordingPortEngine& m_engine;
    const std::uint32_t m_overlapped;
};

class RecordingPortEngine : public IZelkPortEngine {
public:
    // How a plug of a number fails: with an empty result and the error as last error, or by
    // throwing the error.
    struct PlugFailure {
        std::uint32_t error = platform::ERROR_DUP_NAME;
        bool throws = false;
    };

    RecordingPortEngine() : m_mutex(platform::CreateMutexObject(false)) {}
    ~RecordingPortEngine() override { platform::CloseObjectHandle(m_mutex); }

    // Settings of the test.
    void FailPlug(std::uint32_t number, PlugFailure failure) {
        std::lock_guard guard(m_lock);
        // The entry is not used up by a plug: the number keeps failing, and a second call for it
        // replaces the first.
        m_failures[number] = failure;
    }
    // What the system's serial ports are now, and what the next enumeration finds.
    void SetPhysical(ZelkPhysicalPortMap ports) {
        std::lock_guard guard(m_lock);
        // Copied before the move below, so both maps hold the same ports and a refresh changes
        // nothing until SetNextPhysical is called.
        m_physical = ports;
        m_nextPhysical = std::move(ports);
    }
    // Leaves the present ports alone. With 1 present and {1, 3} set here, GetPortState(3) answers
    // 0 until RefreshPorts has run, then 1.
    void SetNextPhysical(ZelkPhysicalPortMap ports) {
        std::lock_guard guard(m_lock);
        m_nextPhysical = std::move(ports);
    }
    void SetFirstEnumerationDone(bool done) {
        std::lock_guard guard(m_lock);
        m_firstDone = done;
    }
    // Called by an enabling EnableChain, as the chain calls the product engine's enumeration.
    void SetEnumerateHook(std::function<void()> hook) { m_enumerate = std::move(hook); }
    // Called with the number at the start of each plug and unplug, before anything is recorded
    // (a test holds a command there). Set before the calls they are to see.
    void SetPlugHook(std::function<void(std::uint32_t)> hook) { m_plugHook = std::move(hook); }
    void SetUnplugHook(std::function<void(std::uint32_t)> hook) { m_unplugHook = std::move(hook); }

    std::vector<std::string> Calls() const {
        std::lock_guard guard(m_lock);
        return m_calls;
    }
    void ClearCalls() {
        std::lock_guard guard(m_lock);
        m_calls.clear();
    }
    std::shared_ptr<RecordingPlugPort> Port(std::uint32_t number) const {
        std::lock_guard guard(m_lock);
        const auto entry = m_ports.find(number);
        return entry != m_ports.end() ? entry->second : nullptr;
    }
    // In ascending order, as the map is sorted by number, whatever the order of plugging.
    std::vector<std::uint32_t> PluggedNumbers() const {
        std::lock_guard guard(m_lock);
        std::vector<std::uint32_t> numbers;
        for (const auto& entry : m_ports) {
            numbers.push_back(entry.first);
        }
        return numbers;
    }
    // Takes m_lock, which is not recursive: a method already holding it must append to m_calls
    // directly or it would deadlock.
    void Record(std::string call) {
        std::lock_guard guard(m_lock);
        m_calls.push_back(std::move(call));
    }

    // IZelkPortEngine
    platform::HANDLE EngineMutex() override { return m_mutex; }
    std::uint32_t GetEnabledFlag() override { return m_enabled.load(); }
    void SetEnabledFlag(std::uint32_t value) override { m_enabled = value; }
    std::uint32_t IsStopping() override { return m_stopping.load(); }
    void SetStopping() override { m_stopping = 1; }

    std::uint32_t GetPortState(std::uint32_t number, std::uint32_t* info) override {
        std::lock_guard guard(m_lock);
        const auto entry = m_physical.find(number);
        if (entry == m_physical.end()) {
            return 0;
        }
        // The info is optional, and is left untouched when the port is not found.
        if (info != nullptr) {
            *info = entry->second;
        }
        return 1;
    }
    ZelkPhysicalPortMap PhysicalPorts() override {
        std::lock_guard guard(m_lock);
        return m_physical;
    }
    void RefreshPorts() override {
        std::lock_guard guard(m_lock);
        m_calls.push_back("Refresh");
        // Copied, not moved, so a further refresh finds the same ports again.
        m_physical = m_nextPhysical;
        m_firstDone = true;
    }
    // Does not wait: the argument is ignored and the present flag is the answer, so a test sees
    // the "not yet done" case at once.
    bool WaitFirstEnumeration(std::uint32_t) override { return FirstEnumerationDone(); }
    bool FirstEnumerationDone() override {
        std::lock_guard guard(m_lock);
        return m_firstDone;
    }
    void SuspendPortRefresh() override { Record("Suspend"); }
    void ResumePortRefresh() override { Record("Resume"); }
    void EnableChain(std::uint32_t value) override {
        Record(platform::Format("ChainEnable %u", value));
        // Runs without m_lock, so the hook may call back into this engine, for example to refresh
        // or list ports.
        if (value != 0 && m_enumerate) {
            m_enumerate();
        }
        // Set after the hook, which therefore still sees the former value through GetEnabledFlag.
        m_enabled = value;
        // Disabling drops the ports without an "Unplug" text for them; the log shows just
        // "ChainEnable 0".
        if (value == 0) {
            std::lock_guard guard(m_lock);
            m_ports.clear();
        }
    }
    void Run() override { Record("Run"); }
    void StopThreads() override { Record("StopThreads"); }

    std::shared_ptr<CSerialPort_Ptr> PlugVirtualPort(std::uint32_t number, const char* name,
                                                     const char* reservedText,
                                                     const char* deviceDescription,
                                                     std::uint32_t overlapped,
                                                     const char* overlappedNameFormat,
                                                     std::uint32_t flag) override {
        // Called before m_lock is taken: a test that holds a plug here does not block the log or
        // the other ports.
        if (m_plugHook) {
            m_plugHook(number);
        }
        std::lock_guard guard(m_lock);
        // Logged ahead of the checks below, so a plug that fails is in the log too.
        m_calls.push_back(platform::Format("Plug %u name=%s ovl=%u", number,
                                           name == nullptr ? "<null>" : name, overlapped));
        m_plugTexts = platform::Format("%s|%s|%s|%u", reservedText, deviceDescription,
                                       overlappedNameFormat, flag);
        // Checked before the failures a test set: a number already plugged throws ERROR_DUP_NAME
        // even if FailPlug named another error for it.
        if (m_ports.count(number) != 0) {
            throw new COkvException(platform::ERROR_DUP_NAME, "VirtualPortsEngine", 1);
        }
        const auto failure = m_failures.find(number);
        if (failure != m_failures.end()) {
            if (failure->second.throws) {
                throw new COkvException(failure->second.error, "VirtualPortsEngine", 2);
            }
            // The empty result carries no reason; the caller has to fetch it from the last error.
            platform::SetLastError(failure->second.error);
            return nullptr;
        }
        auto port = std::make_shared<RecordingPlugPort>(number, *this, overlapped);
        m_ports[number] = port;
        return port;
    }
    void UnplugVirtualPort(std::uint32_t, std::uint32_t number, std::uint32_t) override {
        if (m_unplugHook) {
            m_unplugHook(number);
        }
        std::lock_guard guard(m_lock);
        // The erase count tells both cases apart: 0 logs "Unplug 6 (none)" and throws, 1 logs
        // "Unplug 6". If the map held the last reference, the port is destroyed under m_lock, so
        // its destructor must not call Record.
        if (m_ports.erase(number) == 0) {
            m_calls.push_back(platform::Format("Unplug %u (none)", number));
            throw new COkvException(platform::ERROR_NOT_FOUND, "VirtualPortsEngineBase", 3);
        }
        m_calls.push_back(platform::Format("Unplug %u", number));
    }
    void UnplugAllPorts() override {
        std::lock_guard guard(m_lock);
        m_calls.push_back("UnplugAll");
        m_ports.clear();
    }
    std::shared_ptr<CSerialPort_Ptr> FindPort(std::uint32_t number) override {
        return Port(number);
    }
    bool ReadPortStatus(std::uint32_t number, ZelkPlugPortStatus* status) override {
        // The shared pointer keeps the port alive through the loads below, even if another thread
        // unplugs it meanwhile. For a number not plugged, status stays unwritten.
        const std::shared_ptr<RecordingPlugPort> port = Port(number);
        if (!port) {
            return false;
        }
        status->stateMask = port->stateMask.load();
        status->processId = port->processId.load();
        status->overlapped = port->Overlapped();
        return true;
    }

    // The fixed plug parameters of the last plug: "reserved|description|format|flag".
    std::string PlugTexts() const {
        std::lock_guard guard(m_lock);
        return m_plugTexts;
    }

private:
    // Created and closed by this object; EngineMutex hands out the handle itself, so it is valid
    // only during this object's life. The methods here guard their data with m_lock instead.
    platform::HANDLE m_mutex;
    // Mutable so that the const getters can lock it. It guards the log, the maps, m_firstDone and
    // m_plugTexts, but not the hooks or the atomics.
    mutable std::mutex m_lock;
    std::vector<std::string> m_calls;
    std::map<std::uint32_t, PlugFailure> m_failures;
    std::map<std::uint32_t, std::shared_ptr<RecordingPlugPort>> m_ports;
    ZelkPhysicalPortMap m_physical;
    ZelkPhysicalPortMap m_nextPhysical;
    bool m_firstDone = false;
    std::string m_plugTexts;
    std::function<void()> m_enumerate;
    std::function<void(std::uint32_t)> m_plugHook;
    std::function<void(std::uint32_t)> m_unplugHook;
    std::atomic<std::uint32_t> m_enabled{0};
    std::atomic<std::uint32_t> m_stopping{0};
};

inline std::uint32_t RecordingPlugPort::SetRealSpeed(std::uint32_t realSpeed) {
    // Logged before the base call, whose result is passed on unchanged. Speed 1200 on port 5 gives
    // "Speed 5 1200".
    m_engine.Record(platform::Format("Speed %u %u", GetPortNumber(), realSpeed));
    return RecordingSerialPort::SetRealSpeed(realSpeed);
}

inline std::uint32_t RecordingPlugPort::SetPinout(std::uint32_t pinout, std::uint32_t dtrToDcd,
                                                  std::uint32_t dtrToRi) {
    m_engine.Record(
        platform::Format("Pinout %u %u %u %u", GetPortNumber(), pinout, dtrToDcd, dtrToRi));
    return RecordingSerialPort::SetPinout(pinout, dtrToDcd, dtrToRi);
}

}  // namespace tandemix::testing
