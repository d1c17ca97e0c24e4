// What the product engine uses of the port engines below it: the engine mutex and flags, the
// system's serial ports, and the plugging, finding and unplugging of virtual port objects.
// CZelkEngine implements it over the engine chain it derives from; tests implement it with a
// recording double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "common/OkvException.h"
#include "common/SyncObj.h"
#include "dep/serlib/public_ptr/SerialPortPtr.h"
#include "platform/errors.h"

// What the port list shows of a plugged virtual port.
struct ZelkPlugPortStatus {
    std::uint32_t stateMask = 0;
    std::uint32_t processId = 0xFFFFFFFF;  // the application that opened the port, or none
    std::uint32_t overlapped = 0;          // its COM name is given through an alias
};

// One port of a batch plug: what PlugVirtualPort is given for it, the ring it belongs to, and
// what it gave: the port object, or none with the reason (the thread's last error) in `error`, or
// what it threw. A port whose ring-mate was refused is not tried.
struct ZelkPortPlug {
    std::uint32_t number = 0;
    const char* name = nullptr;
    const char* reservedText = "";
    const char* deviceDescription = "";
    std::uint32_t overlapped = 0;
    const char* overlappedNameFormat = "";
    std::uint32_t flag = 0;
    std::size_t ring = 0;

    bool tried = false;
    std::shared_ptr<CSerialPort_Ptr> port;
    std::uint32_t error = 0;
    std::unique_ptr<COkvException> thrown;
};

// The system's serial ports: COM number -> information word (1 found on a device of this
// system's own virtual-port bus that no plugged port holds, 0 any other serial port).
using ZelkPhysicalPortMap = std::map<std::uint32_t, std::uint32_t>;

class IZelkPortEngine {
public:
    // The state bit of a port that an application has open.
    static constexpr std::uint32_t kStateVirtOpened = 0x200;
    static constexpr std::uint32_t kAllPorts = 0xFFFFFFFF;

    virtual ~IZelkPortEngine() = default;

    // The engine mutex: a Win32 mutex, so its owner may take it again.
    virtual platform::HANDLE EngineMutex() = 0;

    // The enabled flag (0 = disabled) and the stopping flag.
    virtual std::uint32_t GetEnabledFlag() = 0;
    virtual void SetEnabledFlag(std::uint32_t value) = 0;
    virtual std::uint32_t IsStopping() = 0;
    virtual void SetStopping() = 0;

    // The system's serial ports. GetPortState: 1 when the number is one of them (and *info its
    // word when info is given), else 0; PhysicalPorts: a copy of them all. Both take the engine
    // mutex.
    virtual std::uint32_t GetPortState(std::uint32_t number, std::uint32_t* info) = 0;
    virtual ZelkPhysicalPortMap PhysicalPorts() = 0;
    // Rebuilds the list of the system's serial ports (the chain's own enumeration).
    virtual void RefreshPorts() = 0;
    // Whether the first enumeration has finished, waiting up to ms for it.
    virtual bool WaitFirstEnumeration(std::uint32_t ms) = 0;
    // Whether the first enumeration has finished, without waiting and without a log line.
    virtual bool FirstEnumerationDone() = 0;
    virtual void SuspendPortRefresh() = 0;
    virtual void ResumePortRefresh() = 0;
    // The chain's own enable: on enable an enumeration and the flag; on disable the flag and
    // every port object unplugged. Throws COkvException*.
    virtual void EnableChain(std::uint32_t value) = 0;
    // Starts the serial-port watcher and refresh threads; StopThreads ends and joins them.
    virtual void Run() = 0;
    virtual void StopThreads() = 0;

    // Plugs a new port object; empty, with the reason in the thread's last error, when it could
    // not be made. Throws COkvException* 52 when the number is already in use.
    virtual std::shared_ptr<CSerialPort_Ptr> PlugVirtualPort(std::uint32_t number, const char* name,
                                                             const char* reservedText,
                                                             const char* deviceDescription,
                                                             std::uint32_t overlapped,
                                                             const char* overlappedNameFormat,
                                                             std::uint32_t flag) = 0;
    // Plugs each port as PlugVirtualPort does, filling in its results, except those of a ring
    // whose other port was refused; an engine may plug them at once. Once every port of a ring
    // has been tried, ringPlugged (when given) is called with the ring, on the calling thread
    // for a ring that was refused without a plug, else possibly on another thread while the
    // calling one waits. This one plugs them one after the other, in order, each ring's ports
    // next to one another.
    virtual void PlugVirtualPorts(std::vector<ZelkPortPlug>& plugs,
                                  const std::function<void(std::size_t ring)>& ringPlugged) {
        for (std::size_t i = 0; i < plugs.size(); ++i) {
            const bool mateRefused = i > 0 && plugs[i - 1].ring == plugs[i].ring &&
                                     plugs[i - 1].tried && !plugs[i - 1].port;
            if (!mateRefused) {
                PlugOne(plugs[i]);
            }
            const bool ringEnds = i + 1 == plugs.size() || plugs[i + 1].ring != plugs[i].ring;
            if (ringEnds && ringPlugged) {
                ringPlugged(plugs[i].ring);
            }
        }
    }
    // One port of a batch, as PlugVirtualPort plugs it.
    void PlugOne(ZelkPortPlug& plug) {
        plug.tried = true;
        try {
            plug.port =
                PlugVirtualPort(plug.number, plug.name, plug.reservedText, plug.deviceDescription,
                                plug.overlapped, plug.overlappedNameFormat, plug.flag);
            plug.error = plug.port ? 0 : platform::GetLastError();
        } catch (COkvException* caught) {
            plug.thrown.reset(caught);
        }
    }
    // Ports refused so far because the machine's pseudo-terminals ran short.
    virtual std::uint64_t PtyRefusals() { return 0; }
    // Unplugs the port object of the number; throws COkvException* 1168 when there is none.
    virtual void UnplugVirtualPort(std::uint32_t index, std::uint32_t number,
                                   std::uint32_t flag) = 0;
    // Unplugs the port object of each number as UnplugVirtualPort does; an engine may unplug them
    // at once. Answers what each threw, in order (empty where it threw nothing). This one unplugs
    // them one after the other.
    virtual std::vector<std::unique_ptr<COkvException>> UnplugVirtualPorts(
        const std::vector<std::uint32_t>& numbers) {
        std::vector<std::unique_ptr<COkvException>> thrown(numbers.size());
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            try {
                UnplugVirtualPort(0xFFFFFFFF, numbers[i], 0);
            } catch (COkvException* caught) {
                thrown[i].reset(caught);
            }
        }
        return thrown;
    }
    virtual void UnplugAllPorts() = 0;
    // The plugged port object of the number, empty when there is none.
    virtual std::shared_ptr<CSerialPort_Ptr> FindPort(std::uint32_t number) = 0;
    // The state of the plugged port object of the number; false when there is none.
    virtual bool ReadPortStatus(std::uint32_t number, ZelkPlugPortStatus* status) = 0;
};

// Holds the engine mutex of a port engine for a scope.
class CZelkEngineLock {
public:
    explicit CZelkEngineLock(IZelkPortEngine& engine)
        : m_mutex(engine.EngineMutex()), m_locker(&m_mutex) {
        m_locker.Lock(platform::INFINITE);
    }
    void Unlock() { m_locker.Unlock(); }

private:
    okvlib::CMutexObj m_mutex;
    okvlib::CSyncLocker m_locker;
};
