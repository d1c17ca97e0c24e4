// The service's product engine: the engine chain of the port engines below, with the product's
// identity, running CZelkEngineCore (pairs, loopbacks, their rings, enabling, the port list) over
// it. The service main creates one with new after the API side and deletes it at stop.
//
// The port objects of the rings are the product's virtual ports (CZelkVirtualPort), built by
// CreatePortObject.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/service/engine/ZelkEngineCore.h"
#include "src/service/portengine/VirtualPortsEngine.h"

class CZelkEngine : public CVirtualPortsEngine {
public:
    using QmZelkPair = tandemix::protocol::QmZelkPair;
    using QmZelkPortRecord = tandemix::protocol::QmZelkPortRecord;

    static constexpr const char* kServiceName = "qmzelksrv";
    static constexpr std::uint32_t kVersion = 0x00050905;
    static constexpr const char* kProductCode = "ZELK";
    static constexpr const char* kInstancePrefix = "QUILLOMARK\\ZELK";
    static constexpr const char* kSkipPattern = "QUILLOMARK\\";

    // Builds the engine chain (a failure there throws) and loads the saved pairs; a refused
    // product information or a failed load is logged and leaves the configuration empty.
    CZelkEngine();
    ~CZelkEngine() override;

    // Runs the port engines' threads and waits up to 20000 ms for their first enumeration.
    void Start();

    void AddPair(const QmZelkPair* record) { m_core.AddPair(record); }
    void AddLoopback(const QmZelkPair* record) { m_core.AddLoopback(record); }
    void RemovePair(std::uint32_t port1, std::uint32_t port2) { m_core.RemovePair(port1, port2); }
    void RemoveLoopback(std::uint32_t port) { m_core.RemoveLoopback(port); }
    void RemoveAll() { m_core.RemoveAll(); }
    void FillPortRecords(std::vector<QmZelkPortRecord>& records) {
        m_core.FillPortRecords(records);
    }
    bool IsPortOpened(std::uint32_t port, std::uint32_t* opened) {
        return m_core.IsPortOpened(port, opened);
    }
    void OnRefreshPort(std::uint32_t port) { m_core.OnRefreshPort(port); }
    void SendToApiPortChanged(std::uint32_t change, std::uint32_t port, std::uint32_t opened) {
        m_core.SendToApiPortChanged(change, port, opened);
    }
    // Throws the Windows error of a failed write.
    void SetCheckForNewVersion(std::uint32_t value, std::uint32_t create) {
        m_core.SetCheckForNewVersion(value, create);
    }

    // Overrides of the engine chain.
    virtual void SuspendRefresh() { SuspendPortRefresh(); }
    virtual void ResumeRefresh() { ResumePortRefresh(); }
    void Enable(std::uint32_t value) override { m_core.Enable(value); }
    virtual bool IsEnabledInSettings() { return m_core.IsEnabledInSettings(); }
    // The argument is not used: the engine always enumerates with its own skip pattern.
    void EnumeratePorts(const std::string& skipPattern) override;
    // A product port named "COM<number>"; the name, the product code and the creator word are
    // not used by it. Throws what the port's constructor throws.
    VirtualPortPtr CreatePortObject(std::uint32_t number, const char* portName,
                                    const std::string& plugText1,
                                    const std::string& deviceDescription,
                                    const std::string& productCode, std::uint32_t overlapped,
                                    const char* aliasFormat, std::uint32_t flag) override;

    CZelkEngineCore& Core() noexcept { return m_core; }

private:
    // The port engines as the product engine uses them: this engine's chain.
    class CChain : public IZelkPortEngine {
    public:
        explicit CChain(CZelkEngine& engine) : m_engine(engine) {}

        platform::HANDLE EngineMutex() override { return m_engine.EngineMutex(); }
        std::uint32_t GetEnabledFlag() override { return m_engine.IsEnabled(); }
        void SetEnabledFlag(std::uint32_t value) override { m_engine.m_enabled = value; }
        std::uint32_t IsStopping() override { return m_engine.m_dwStopping.load(); }
        void SetStopping() override { m_engine.m_dwStopping = 1; }
        std::uint32_t GetPortState(std::uint32_t number, std::uint32_t* info) override {
            return m_engine.GetPortState(number, info);
        }
        ZelkPhysicalPortMap PhysicalPorts() override { return m_engine.GetPortStates(); }
        void RefreshPorts() override { m_engine.RefreshPorts(); }
        bool WaitFirstEnumeration(std::uint32_t ms) override {
            return m_engine.WaitFirstEnumeration(ms);
        }
        bool FirstEnumerationDone() override { return m_engine.FirstEnumerationDone(); }
        void SuspendPortRefresh() override { m_engine.SuspendPortRefresh(); }
        void ResumePortRefresh() override { m_engine.ResumePortRefresh(); }
        void EnableChain(std::uint32_t value) override {
            m_engine.CVirtualPortsEngine::Enable(value);
        }
        void Run() override { m_engine.CSerialPortsEngine::Run(); }
        void StopThreads() override { m_engine.StopThreads(); }
        std::shared_ptr<CSerialPort_Ptr> PlugVirtualPort(std::uint32_t number, const char* name,
                                                         const char* reservedText,
                                                         const char* deviceDescription,
                                                         std::uint32_t overlapped,
                                                         const char* overlappedNameFormat,
                                                         std::uint32_t flag) override;
        // Checks every port under the engine mutex, then plugs those that may be plugged on a
        // few threads at once, without the mutex (a caller that holds it, as an enable does,
        // keeps it; a command has claimed the numbers); a ring is reported by the thread that
        // tried its last port.
        void PlugVirtualPorts(std::vector<ZelkPortPlug>& plugs,
                              const std::function<void(std::size_t ring)>& ringPlugged) override;
        void UnplugVirtualPort(std::uint32_t index, std::uint32_t number,
                               std::uint32_t flag) override {
            m_engine.CVirtualPortsEngine::UnplugVirtualPort(index, number, flag);
        }
        // Each port but the first on a thread of its own, the first on the calling one.
        std::vector<std::unique_ptr<COkvException>> UnplugVirtualPorts(
            const std::vector<std::uint32_t>& numbers) override;
        void UnplugAllPorts() override { m_engine.UnplugAllPorts(); }
        std::uint64_t PtyRefusals() override { return m_engine.PtyRefusals(); }
        std::shared_ptr<CSerialPort_Ptr> FindPort(std::uint32_t number) override;
        bool ReadPortStatus(std::uint32_t number, ZelkPlugPortStatus* status) override;

    private:
        CZelkEngine& m_engine;
    };

    CChain m_chain;
    CZelkEngineCore m_core;
};
