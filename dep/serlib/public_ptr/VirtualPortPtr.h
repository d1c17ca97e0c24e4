// The concrete per-port object of the service: how an application's open and close are answered
// and announced along the ring, how a plug request reaches the engine, how the port keeps itself
// alive while plugged, and the COM name of an overlapped port: the existing device keeps an
// alias, the port takes the name over and gives it back when it goes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "dep/serlib/public_ptr/VirtualPortBasePtr.h"

class CSerialAlias;
class CDisplacedComName;

class CVirtualPort : public CVirtualPortBase {
public:
    // Told when the driver removed the port: (creator context, driver index, port number,
    // session id); the result is ignored.
    using UnplugCallback = std::uint32_t (*)(std::uint8_t* context, std::uint32_t driverIndex,
                                             std::uint32_t portNumber, std::uint32_t sessionId);

    // Throws a COkvException pointer: (1003, "VirtualPort", 147) when the port already has a
    // driver index, or what the alias and the base class throw; the COM name and the alias are
    // put back first.
    CVirtualPort(QmLoggerPtr logger, std::uint32_t portNumber, const char* portName,
                 const char* plugText1, const char* plugText2, const char* unplugText,
                 std::uint32_t overlapped, const char* aliasNameFormat, std::uintptr_t creator1,
                 std::uintptr_t creator2, std::uintptr_t creator3, std::uint32_t sessionId,
                 std::uint32_t noStart, std::uint32_t unused);
    ~CVirtualPort() override;

    std::string GetDescription() override;

    // ---- the ring ----
    void RefreshState(std::uint32_t value) override;
    void NotifyOpened(SerialObjectPtr from) override;
    void OnPeerClosed(SerialObjectPtr from) override;
    std::uint32_t OnSerialData(SerialObjectPtr from, const std::uint8_t* data,
                               std::uint32_t length) override;
    std::uint32_t SetBreak(SerialObjectPtr from, std::uint32_t on) override;
    std::uint32_t GetPinout() override { return StoredPinout(); }
    std::uint32_t GetDtrToDcd() override { return StoredDtrToDcd(); }
    std::uint32_t GetDtrToRi() override { return StoredDtrToRi(); }
    void SetFixedBaudRate(std::uint32_t enabled, std::uint32_t rate) override;
    void SetFixedLineControl(std::uint32_t enabled, std::uint32_t dataBits, std::uint32_t parity,
                             std::uint32_t stopBits) override;
    void SetFixedFlowControl(std::uint32_t enabled, std::uint32_t mode) override;
    std::uint32_t SetRealSpeed(std::uint32_t realSpeed) override;
    std::uint32_t SetPhysicalSide(std::uint32_t physicalSide) override;

    // ---- the port ----
    bool PlugPortRequestCancel(PlugRequestPtr request) override;
    void OnStartPlug() override;
    void Connect() override;
    std::uint32_t OnUnplugRequest() override { return 0; }
    void RequestPlug(PlugRequestPtr& request, std::uint32_t sessionId, std::uint32_t portNumber,
                     std::uint32_t virtualPortNumber, const std::string& name,
                     const std::string& plugText1, const std::string& plugText2,
                     std::uint32_t physicalPortNumber, std::uint32_t* error) override;
    std::uint32_t CompletePlug(std::uint32_t driverIndex, std::uint32_t plugError) override;
    bool NotifyPortStatusChange() override;
    void FinallyUnpluged(std::uint32_t driverIndex) override;
    IVirtualPortEngine* GetEngine() override { return m_engine.load(); }
    // 0, 52 (the port exists already) or 995 (any other failure).
    std::uint32_t PlugAndWait() override;
    std::uint32_t ConfirmOpen(std::uint32_t opened, std::uint32_t error) override;
    bool SendOpenQuery(std::uint32_t processId) override;
    bool HandleClose() override;
    bool GetNoticeText(std::string&) override { return false; }
    std::uint32_t GetPhysicalPortNumber() override { return 0; }
    std::uint32_t GetVirtualPortNumber() override { return GetPortNumber(); }
    std::uint32_t OnPortStatusChanged(const PortInfo&) override { return 0; }
    virtual void SetCreatorContext(const std::uint8_t* context);
    virtual std::uint8_t* GetCreatorContext() { return m_creatorContext.data(); }
    virtual std::uint32_t OnOpenPort();
    virtual void OnClosePort(std::uint32_t);

    // Stores the engine and starts the port's queues (StartVPBase's result).
    std::uint32_t SetEngine(IVirtualPortEngine* engine);
    std::uint32_t GetSessionId();
    // Whether the port took the COM name over from another device.
    std::uint32_t HasSavedDosName() const { return m_savedFlag; }
    // 0 when the port already has a driver index; otherwise keeps the callback and context.
    std::uint32_t PlugDeviceByPortNumber(std::uintptr_t, std::uintptr_t, std::uintptr_t,
                                         UnplugCallback callback, const std::uint8_t* context);
    std::uint32_t PlugDeviceByPortName(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c,
                                       UnplugCallback callback, const std::uint8_t* context) {
        return PlugDeviceByPortNumber(a, b, c, callback, context);
    }
    std::uint32_t SetTimeoutsMultiplier(std::uint32_t multiplier);
    // The process that has the port open; 0xFFFFFFFF when none.
    std::uint32_t OpenerProcessId() const { return m_openerProcessId.load(); }

private:
    void TakeOverComName(std::uint32_t overlapped, const char* aliasNameFormat);
    void GiveBackComName();

    std::mutex m_selfLock;
    std::shared_ptr<CVirtualPort> m_self;
    std::atomic<UnplugCallback> m_unplugCallback{nullptr};
    std::atomic<IVirtualPortEngine*> m_engine{nullptr};
    std::array<std::uint8_t, 16> m_creatorContext{};
    std::unique_ptr<CSerialAlias> m_alias;
    std::atomic<std::uint32_t> m_openerProcessId{0xFFFFFFFFu};
    // The COM name taken from another device, with that device's target and identity.
    std::unique_ptr<CDisplacedComName> m_savedDosName;
    std::uint32_t m_savedFlag = 0;
};

using VirtualPortPtr = std::shared_ptr<CVirtualPort>;

// The alias name a format gives for a port number: the format's one "%d" or "%u" replaced by
// the number, "%%" by "%". Empty for a format with any other conversion.
std::string FormatAliasName(const std::string& format, std::uint32_t portNumber);
