// The layer of the port engine that talks to the driver's bus: it opens the driver session,
// carries plug requests over the bus handle with one pool I/O object, and takes their
// completions on the process default pool.
//
// It also keeps the map of plugged virtual ports (under its own port-map mutex, taken after the
// engine mutex) and plugs and unplugs them: the product engine builds each port object
// (CreatePortObject), the engine registers it and waits for its plug step, whose plug request
// travels through PlugPortRequest; the completion hands the driver index to the port, or, when
// ports were disabled meanwhile, cancels and unplugs it, or removes a driver port that no longer
// has an object.
//
// Construction either ends with the session open and the bus I/O started, or throws a
// COkvException and leaves no session behind. The destructor stops the bus I/O (no completion
// runs after that) and then closes the session.
#pragma once

#include <chrono>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/Handle.h"
#include "dep/serlib/public_ptr/VirtualPortEngine.h"
#include "dep/serlib/public_ptr/VirtualPortPtr.h"
#include "src/service/portengine/SerialPortsEngine.h"
#include "src/service/portengine/ThreadPoolIo.h"
#include "src/service/portengine/VirtualPortManagerSignal.h"

// The payload of a plug request's signal: four u32 in this order. The driver writes the index
// of the new port into the last one when it completes the request.
struct PortPlugData {
    std::uint32_t SessionId;
    std::uint32_t PortNumber;
    std::uint32_t VirtualPortNumber;
    std::uint32_t DriverIndex;
};
static_assert(sizeof(PortPlugData) == 16);

class CVirtualPortsEngineBase : public CSerialPortsEngine, public IVirtualPortEngine {
public:
    using BusIo = CThreadPoolIo<std::shared_ptr<VirtualPortManagerSignal>>;
    using BusRequest = BusIo::Request;
    using BusRequestPtr = BusIo::RequestPtr;

    // No index written yet: what a plug request carries until the driver completes it.
    static constexpr std::uint32_t kNoDriverIndex = 0xFFFFFFFF;
    // How long a plug waits for the driver's answer, so that the port's link exists (and an open
    // of it is served) when the plug returns.
    static constexpr std::chrono::milliseconds kPlugAnswerWait{5000};

    // The logger is the process's shared one (g_pServiceLogger). The device notifier is held
    // and released, nothing more.
    CVirtualPortsEngineBase(const char* serviceName, std::uint32_t version, const char* productCode,
                            std::shared_ptr<void> deviceNotifier, const char* skipPattern,
                            std::uint32_t includeDisabled);
    ~CVirtualPortsEngineBase() override;

    // Sends a plug request for the port to the bus. The result is the request in flight, or
    // empty when none was sent (the status, when asked for, tells why: a Windows error number,
    // 0 when the bus I/O is stopping).
    BusRequestPtr PlugPortRequest(std::uint32_t sessionId, std::uint32_t portNumber,
                                  std::uint32_t virtualPortNumber, const std::string& name,
                                  const std::string& plugText1,
                                  const std::string& deviceDescription, std::uint32_t isolation,
                                  std::uint32_t* status) override;
    virtual std::uint32_t IsStopping();
    // Unplugs every port of the map, lowest number first, each as UnplugVirtualPort does.
    virtual void UnplugAllPorts();
    // The product engine's port object for the number: never empty, its engine already this one.
    virtual VirtualPortPtr CreatePortObject(std::uint32_t portNumber, const char* portName,
                                            const std::string& plugText1,
                                            const std::string& deviceDescription,
                                            const std::string& productCode,
                                            std::uint32_t overlapped, const char* aliasFormat,
                                            std::uint32_t creatorWord) = 0;
    virtual std::string GetDeviceDescription() = 0;
    // Creates, gives the port this engine (which starts its queues), registers and plugs it.
    // Empty on failure (a port whose queues did not start counts as 995), with the plug status in
    // the thread's last error (52: the object exists; 995: any other failure). Throws 87 for a port
    // without number and name, 52 for a number whose port has begun plugging.
    virtual VirtualPortPtr PlugVirtualPort(std::uint32_t portNumber, const char* portName,
                                           const char* plugText1, const char* deviceDescription,
                                           std::uint32_t overlapped, const char* aliasFormat,
                                           std::uint32_t creatorWord);

    // 1 when the number is in the plugged-port map or its port is being unplugged (its name
    // may still be there).
    std::uint32_t HasPort(std::uint32_t portNumber) override;
    // Answered under the port-map mutex.
    NameHolder HolderOfName(std::uint32_t portNumber, std::string& target) override;
    VirtualPortPtr FindPort(std::uint32_t portNumber);
    // Throws 1168 when the number is not plugged. The port leaves the map under the port-map
    // mutex; its unplug, which waits for the driver, runs after the mutex is released.
    void UnplugVirtualPort(std::uint32_t portNumber);
    void UnplugPortObject(VirtualPortPtr port);

    // 1 when a cancel was issued, else 0.
    std::uint32_t PlugPortRequestCancel(BusRequestPtr request) override;

    // The completion of every plug request, on a thread of the default pool. It throws nothing.
    int ReadBusDriverDataCallback(std::uint32_t ioResult, BusRequestPtr& request,
                                  std::uint64_t bytes, BusIo* io, void* context);

    // The words of a request's plug data.
    static PortPlugData ReadPlugData(const BusRequest& request);

    // Ports refused so far because the machine's pseudo-terminals ran short (the driver's 112:
    // its reserve for the machine's own terminals, or the kernel's limit).
    std::uint64_t PtyRefusals() const noexcept { return m_ptyRefusals.load(); }

protected:
    // The product engine sets it to 1 when its destruction begins.
    std::atomic<std::uint32_t> m_dwStopping{0};
    std::unique_ptr<BusIo> m_pBusIo;
    platform::HANDLE m_hBus = nullptr;
    okvlib::CHandle m_portsMutex;
    std::map<std::uint32_t, VirtualPortPtr> m_pluggedPorts;
    // The numbers of ports taken off the map whose unplug has not finished yet.
    std::multiset<std::uint32_t> m_unpluggingPorts;
    std::string m_productCode;
    std::shared_ptr<void> m_pDeviceNotifier;

private:
    void Init_EngineBase();
    // A plug request the pseudo-terminal supply refused: one line that names the limit, and the
    // number noted for PlugVirtualPort, which answers 112 for it rather than the port's 995.
    void NotePtyRefusal(std::uint32_t number, const std::string& name);
    bool TakePtyRefusal(std::uint32_t number);
    void HandlePlugResult(std::uint32_t ioResult, const PortPlugData& data);
    void UnplugUnknownDriverPort(std::uint32_t ioResult, const PortPlugData& data);

    std::mutex m_ptyRefusedLock;
    std::set<std::uint32_t> m_ptyRefused;  // guarded by m_ptyRefusedLock
    std::atomic<std::uint64_t> m_ptyRefusals{0};
};
