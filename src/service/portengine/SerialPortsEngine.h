// The root of the service's port engines: the picture of the serial ports that exist on the
// system besides the engine's own virtual ports, the watcher of the serial-port device map in the
// registry and the refresh thread that re-enumerates after a change, and the enabling and
// disabling of all virtual ports, directly or on the engine's enable worker.
//
// The device enumerator (CInstallDriver) lists the system's serial ports and the ports of our own
// driver layer; the probe of the DOS names COM1 to COM16 adds the names that no device has.
//
// Threads: the watcher and the refresh thread are created suspended by the constructor and start
// with Run; the enable worker starts with the first EnablePortsInThread. StopThreads stops and
// joins all three; the most derived destructor calls it first, so no thread reaches a part of
// the engine that is being destroyed.
//
// Enumerations are serialised: one runs at a time. While the refresh is suspended no enumeration
// starts; a change of the device map that arrives meanwhile is enumerated after the resume.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/Handle.h"
#include "common/QmLogger.h"
#include "platform/sync.h"

class CInstallDriver;

class CSerialPortsEngine {
public:
    // Throws COkvException ("SerialPortsEngine") when a kernel object or a thread cannot be made,
    // and passes on the error object of a device enumerator that cannot be built.
    CSerialPortsEngine(const char* serviceName, std::uint32_t version, QmLoggerPtr logger,
                       const char* skipPattern, std::uint32_t includeDisabled);
    virtual ~CSerialPortsEngine();
    CSerialPortsEngine(const CSerialPortsEngine&) = delete;
    CSerialPortsEngine& operator=(const CSerialPortsEngine&) = delete;

    // Starts the watcher and the refresh thread.
    virtual void Run();
    // Enumerates first when enabling (unless the refresh is suspended), then stores the value.
    virtual void Enable(std::uint32_t enable);
    // Rebuilds the port-state map and the listed set; does nothing while suspended.
    virtual void EnumeratePorts(const std::string& skipPattern);
    virtual void OnDevicePortName(const std::string& portName, std::uint32_t number,
                                  std::uint32_t instance);
    virtual void OnPortListed(std::uint32_t number);
    virtual void OnPortUnlisted(std::uint32_t number);
    // 1 when the number is one of the engine's own plugged ports.
    virtual std::uint32_t HasPort(std::uint32_t number);

    // Who holds the COM name of a number at this moment: one of the engine's own ports, somebody
    // else (the name is defined; `target` gets its first target), or nobody (the last error tells
    // why). Engines with a map of plugged ports answer under the map's lock, because a port of
    // theirs is put on the map before its name is made and loses its name before it leaves the
    // map: under that lock a defined name that is not theirs is never one of their own ports
    // coming or going.
    enum class NameHolder { Own, Other, Nobody };
    virtual NameHolder HolderOfName(std::uint32_t number, std::string& target);

    // Queues Enable(enable) on the engine's enable worker and returns at once. Requests run one
    // at a time in the order they were made; after StopThreads they are refused.
    void EnablePortsInThread(std::uint32_t enable);
    // Finishes the request that runs, drops those still queued and joins the worker.
    void StopEnableWorker();

    // Switch enumeration off and on; they do not nest.
    void SuspendPortRefresh();
    void ResumePortRefresh();
    // True when an enumeration has finished within the time-out.
    bool WaitFirstEnumeration(std::uint32_t timeoutMs);
    // Whether an enumeration has finished, at once and without a log line.
    bool FirstEnumerationDone();
    // 1 with the map value when the number is in the port-state map, else 0.
    std::uint32_t GetPortState(std::uint32_t number, std::uint32_t* state);
    // 1 while suspended, or (with alsoStop) once the threads are told to stop.
    std::uint32_t IsRefreshSuspended(std::uint32_t alsoStop);
    // Stops and joins the enable worker, the watcher and the refresh thread.
    void StopThreads();

    // The engine mutex: a recursive mutex that guards the maps here and that the derived engines
    // hold around their work on ports, pairs and loopbacks.
    platform::HANDLE EngineMutex() const { return m_hEngineMutex.Get(); }
    std::uint32_t IsEnabled() const { return m_enabled.load(); }
    const std::string& GetSkipPattern() const { return m_skipPattern; }
    // The listed set of the last enumeration.
    std::set<std::uint32_t> GetListedPorts();
    std::map<std::uint32_t, std::uint32_t> GetPortStates();

protected:
    // Called once one of the engine's own ports has been unplugged (its device gone, HasPort
    // answering 0): an enumeration that was running meanwhile lists the ports again.
    void NoteOwnPortsChanged();
    // For tests: the device enumerator of the next enumerations, over a fake device tree.
    void SetDeviceEnumerator(std::unique_ptr<CInstallDriver> enumerator);
    void Log(std::uint32_t level, const char* method, std::uint32_t line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    // A whole log text, when a logger is attached and the level is on.
    void LogText(std::uint32_t level, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

    std::string m_companyText;
    std::string m_deviceDescription;
    std::uint32_t m_oldSystem = 0;
    okvlib::CHandle m_hStopEvent;
    okvlib::CHandle m_hEngineMutex;
    std::map<std::uint32_t, std::uint32_t> m_portStates;
    std::set<std::uint32_t> m_listedPorts;
    QmLoggerPtr m_pLogger;
    okvlib::CHandle m_hWatcherThread;
    okvlib::CHandle m_hRefreshThread;
    std::unique_ptr<CInstallDriver> m_pInstallDriver;
    okvlib::CHandle m_hSuspendEvent;
    okvlib::CHandle m_hFirstEnumerationEvent;
    std::string m_skipPattern;
    std::uint32_t m_includeDisabled = 0;
    okvlib::CHandle m_hRefreshRequestMutex;
    std::uint32_t m_refreshRequested = 0;
    std::atomic<std::uint32_t> m_enabled{0};
    platform::CriticalSection m_enableLock;

private:
    std::uint32_t WatcherThread();
    std::uint32_t RefreshThread();
    void RequestRefresh();
    bool SettleBurst();
    std::uint32_t TakeRefreshRequest();
    // One enumeration at a time: false when the refresh was suspended or stopped meanwhile.
    bool BeginEnumeration();
    void EndEnumeration();
    void ListDevices(const std::string& skipPattern, std::map<std::uint32_t, std::uint32_t>& states,
                     std::set<std::uint32_t>& listed);
    void ProbeDosNames(std::map<std::uint32_t, std::uint32_t>& states,
                       std::set<std::uint32_t>& listed);
    void NotifyListChanges(const std::set<std::uint32_t>& before);
    void EnableWorker();
    void StopThread(okvlib::CHandle& thread);
    void CreateObjects();

    std::mutex m_enumerationLock;  // guards m_enumerating
    std::condition_variable m_enumerationDone;
    bool m_enumerating = false;
    std::atomic<std::uint64_t> m_ownPortsGeneration{0};  // see NoteOwnPortsChanged
    okvlib::CHandle m_hRefreshEvent;  // auto-reset; set with every refresh request

    std::mutex m_enableQueueLock;  // guards what follows
    std::condition_variable m_enableQueueChanged;
    std::deque<std::uint32_t> m_enableRequests;
    bool m_enableWorkerStopping = false;
    std::thread m_enableWorker;
};
