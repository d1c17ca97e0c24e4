/*
 * Keeps a current picture of the system's COM ports: which numbers exist (m_listedPorts) and a
 * state for those that other devices hold (m_portStates). The watcher thread waits for changes of
 * the serial device maps in the registry and requests a refresh; the refresh thread lets a burst
 * settle and calls EnumeratePorts, which builds new tables, swaps them in under m_hEngineMutex and
 * reports the differences to the hooks. Both threads are created suspended and do nothing until
 * Run. A separate worker carries out queued Enable calls, and StopThreads ends all three in a
 * fixed order.
 */
#include "src/service/portengine/SerialPortsEngine.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>

#include "common/AutoLocker.h"
#include "common/OkvException.h"
#include "platform/driver/DosNames.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/registry/Registry.h"
#include "platform/text.h"
#include "src/service/InstallDriver.h"
#include "src/service/portengine/ComNames.h"

namespace {

using namespace platform::registry;

constexpr const char* kSerialComm = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr const char* kIsoSerialComm = "HARDWARE\\DEVICEMAP\\ISOSERIALCOMM";
constexpr const char* kDeviceMap = "HARDWARE\\DEVICEMAP";
constexpr const char* kHardware = "HARDWARE";
constexpr std::uint32_t kNotifyFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                        REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;
constexpr std::uint32_t kWatchTimeoutMs = 60000;
constexpr std::uint32_t kSuspendPollMs = 100;
constexpr std::uint32_t kRefreshPeriodMs = 250;
constexpr std::uint32_t kAfterEnumerationMs = 50;
// How long the refresh thread lets a burst of changes settle before it enumerates them once.
constexpr std::uint32_t kSettleMs = 100;
constexpr std::uint32_t kSettleLimitMs = 400;
// Passes of one enumeration while the engine's own ports keep changing under it; the last one
// is kept whatever happened meanwhile.
constexpr std::uint32_t kEnumerationPasses = 4;
// Highest COM number ProbeDosNames asks for: 16, or 256 when m_oldSystem is set.
constexpr std::uint32_t kProbeLimit = 16;
constexpr std::uint32_t kProbeLimitOldSystem = 256;
// How often an enumeration that waits for another one looks whether it is still wanted.
constexpr auto kEnumerationRetry = std::chrono::milliseconds(20);

// A registry key that this thread opened, closed when the holder goes.
class WatchedKey {
public:
    WatchedKey() = default;
    ~WatchedKey() { Close(); }
    WatchedKey(const WatchedKey&) = delete;
    WatchedKey& operator=(const WatchedKey&) = delete;

    // May be called in each pass: a key already open is kept, and a failed open is tried again
    // next time.
    bool Open(const char* path) {
        if (key_ == nullptr && OpenKey(HKEY_LOCAL_MACHINE, path, KEY_READ, &key_) != 0) {
            key_ = nullptr;
        }
        return key_ != nullptr;
    }
    // Arms the notification; a key deleted meanwhile is closed so the next pass opens it anew.
    bool Arm(platform::HANDLE event) {
        if (key_ == nullptr) {
            return false;
        }
        // A notification fires once, so the key has to be armed again for the next change; true
        // includes the subkeys.
        if (NotifyChange(key_, true, kNotifyFilter, event) == 0) {
            return true;
        }
        Close();
        return false;
    }
    bool IsOpen() const { return key_ != nullptr; }
    void Close() {
        if (key_ != nullptr) {
            CloseKey(key_);
            key_ = nullptr;
        }
    }

private:
    HKEY key_ = nullptr;
};

// The zero timeout makes this a query, but on an auto-reset event a positive answer also consumes
// the signal.
bool IsSignalled(platform::HANDLE handle) {
    return platform::WaitForObject(handle, 0) == platform::WAIT_OBJECT_0;
}

}  // namespace

CSerialPortsEngine::CSerialPortsEngine(const char* /*serviceName*/, std::uint32_t /*version*/,
                                       QmLoggerPtr logger, const char* skipPattern,
                                       std::uint32_t includeDisabled)
    : m_pLogger(std::move(logger)),
      m_skipPattern(skipPattern != nullptr ? skipPattern : ""),
      m_includeDisabled(includeDisabled) {
    Log(3, "CSerialPortsEngine", 134, "Begin constructor (skip pattern: <%s>).",
        m_skipPattern.c_str());
    Log(3, "CSerialPortsEngine", 166, "Create device enumerator...");
    try {
        m_pInstallDriver = std::make_unique<CInstallDriver>();
    } catch (COkvException* caught) {
        // Without its device enumerator the engine would not see the system's serial ports.
        Log(0, "CSerialPortsEngine", 183, "Exception. Err = 0x%x.", caught->Error);
        Log(3, "CSerialPortsEngine", 270, "End constructor with exception. Err: 0x%08x.",
            caught->Error);
        throw;
    }
    CreateObjects();
    Log(3, "CSerialPortsEngine", 276, "End constructor.");
}

// Creates the events and mutexes first and the threads last, since the threads use them. Any
// failure throws a COkvException pointer whose line number tells the step: a missing engine mutex,
// for instance, gives 207.
void CSerialPortsEngine::CreateObjects() {
    struct Step {
        okvlib::CHandle* holder;
        bool mutex;
        std::uint32_t line;
    };
    const Step steps[] = {{&m_hFirstEnumerationEvent, false, 192},
                          {&m_hSuspendEvent, false, 199},
                          {&m_hEngineMutex, true, 207},
                          {&m_hRefreshRequestMutex, true, 214},
                          {&m_hStopEvent, false, 221}};
    for (const Step& step : steps) {
        *step.holder = step.mutex ? platform::CreateMutexObject(false)
                                  : platform::CreateEventObject(true, false);
        if (!step.holder->IsValid()) {
            auto* error =
                new COkvException(platform::GetLastError(), "SerialPortsEngine", step.line, "");
            Log(3, "CSerialPortsEngine", 270, "End constructor with exception. Err: 0x%08x.",
                error->Error);
            throw error;
        }
    }
    m_hRefreshEvent = platform::CreateEventObject(false, false);
    // Created suspended (true): the object is still under construction, and the threads must not
    // use it before Run.
    m_hWatcherThread = platform::CreateThreadObject([this] { return WatcherThread(); }, true);
    if (m_hRefreshEvent.IsValid() && m_hWatcherThread.IsValid()) {
        m_hRefreshThread = platform::CreateThreadObject([this] { return RefreshThread(); }, true);
    }
    if (!m_hRefreshEvent.IsValid() || !m_hWatcherThread.IsValid() || !m_hRefreshThread.IsValid()) {
        const std::uint32_t line = m_hWatcherThread.IsValid() ? 245 : 234;
        auto* error = new COkvException(platform::GetLastError(), "SerialPortsEngine", line, "");
        // A thread created suspended that never ran ends once it is resumed and told to stop.
        platform::SetEventObject(m_hStopEvent.Get());
        // While this event is set EnumeratePorts returns at once, so the resumed watcher reaches
        // the stop check without listing devices.
        platform::SetEventObject(m_hSuspendEvent.Get());
        StopThread(m_hWatcherThread);
        Log(3, "CSerialPortsEngine", 270, "End constructor with exception. Err: 0x%08x.",
            error->Error);
        throw error;
    }
}

CSerialPortsEngine::~CSerialPortsEngine() {
    // Any derived part is already gone here, so a derived class whose members the threads use has
    // to stop them in its own destructor.
    StopThreads();
}

void CSerialPortsEngine::Log(std::uint32_t level, const char* method, std::uint32_t line,
                             const char* format, ...) {
    if (!m_pLogger || !m_pLogger->IsEnabled(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    const std::string text = platform::FormatV(format, args);
    va_end(args);
    // The finished text goes through "%s", so a percent sign in a port name or pattern is not read
    // as a format again.
    IQmLogger::Log(m_pLogger.get(), level, "CSerialPortsEngine::%s:  (%u): %s", method, line,
                   text.c_str());
}

void CSerialPortsEngine::LogText(std::uint32_t level, const char* format, ...) {
    if (!m_pLogger || !m_pLogger->IsEnabled(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_pLogger->VLog(level, format, args);
    va_end(args);
}

void CSerialPortsEngine::Run() {
    Log(3, "Run", 292, "Resume refresh ports thread...");
    platform::ResumeThreadObject(m_hWatcherThread.Get());
    platform::ResumeThreadObject(m_hRefreshThread.Get());
}

void CSerialPortsEngine::OnDevicePortName(const std::string&, std::uint32_t, std::uint32_t) {}
void CSerialPortsEngine::OnPortListed(std::uint32_t) {}
void CSerialPortsEngine::OnPortUnlisted(std::uint32_t) {}
std::uint32_t CSerialPortsEngine::HasPort(std::uint32_t) {
    return 0;
}

CSerialPortsEngine::NameHolder CSerialPortsEngine::HolderOfName(std::uint32_t number,
                                                                std::string& target) {
    // Asked first, because one of the engine's own ports may have a link as well and would then
    // count as Other. For Nobody the look-up's last error is left for ProbeDosNames to read.
    if (HasPort(number) != 0) {
        return NameHolder::Own;
    }
    return platform::QueryDosName(platform::Format("COM%u", number).c_str(), target) != 0
               ? NameHolder::Other
               : NameHolder::Nobody;
}

// Enumeration.

bool CSerialPortsEngine::BeginEnumeration() {
    // m_enumerating marks the work in progress, so the lock itself is not held during a long
    // enumeration. A false answer means the caller got no turn and must not call EndEnumeration.
    std::unique_lock guard(m_enumerationLock);
    while (m_enumerating) {
        // A suspended or stopping engine gives up its turn; these events do not wake the
        // condition, hence the timed wait below.
        if (IsRefreshSuspended(1) != 0) {
            return false;
        }
        m_enumerationDone.wait_for(guard, kEnumerationRetry);
    }
    m_enumerating = true;
    return true;
}

void CSerialPortsEngine::EndEnumeration() {
    std::lock_guard guard(m_enumerationLock);
    m_enumerating = false;
    m_enumerationDone.notify_all();
}

void CSerialPortsEngine::EnumeratePorts(const std::string& skipPattern) {
    if (IsRefreshSuspended(0) != 0) {
        return;
    }
    if (!BeginEnumeration()) {
        return;
    }
    struct End {
        CSerialPortsEngine* engine;
        // Ends the turn on every way out, exceptions included, but after NotifyListChanges: a hook
        // that called EnumeratePorts would wait for its own turn to end.
        ~End() { engine->EndEnumeration(); }
    } end{this};
    std::set<std::uint32_t> before;
    for (std::uint32_t pass = 1;; ++pass) {
        // The devices are listed first and asked about (HasPort) later: a port unplugged in
        // between would still show up with its device while it no longer counts as ours, and
        // would stay in the map as somebody else's port. Such a pass is listed again.
        const std::uint64_t generation = m_ownPortsGeneration.load();
        std::map<std::uint32_t, std::uint32_t> states;
        std::set<std::uint32_t> listed;
        ListDevices(skipPattern, states, listed);
        ProbeDosNames(states, listed);
        okvlib::__auto_locker guard(m_hEngineMutex);
        guard.lock();
        // With kEnumerationPasses = 4, passes 1 to 3 are repeated if the generation moved, and
        // pass 4 is kept. The continue also releases the mutex through the guard.
        if (generation != m_ownPortsGeneration.load() && pass < kEnumerationPasses) {
            Log(3, "EnumeratePorts", 745,
                "Own ports changed during the enumeration (pass %u): enumerate again.", pass);
            continue;
        }
        before.swap(m_listedPorts);
        m_listedPorts.swap(listed);
        m_portStates.swap(states);
        // Set after the tables are in place, so whoever waits for it finds a complete result; it
        // is a manual-reset event and stays set.
        platform::SetEventObject(m_hFirstEnumerationEvent.Get());
        break;
    }
    platform::YieldProcessor();
    // Called outside the loop, where the mutex is no longer held, so slow hooks do not block the
    // readers.
    NotifyListChanges(before);
}

void CSerialPortsEngine::NoteOwnPortsChanged() {
    // A call between the start of a pass and its check under the mutex makes EnumeratePorts
    // discard that pass, unless it is the last one.
    ++m_ownPortsGeneration;
}

void CSerialPortsEngine::SetDeviceEnumerator(std::unique_ptr<CInstallDriver> enumerator) {
    std::lock_guard guard(m_enumerationLock);
    m_pInstallDriver = std::move(enumerator);
}

void CSerialPortsEngine::ListDevices(const std::string& skipPattern,
                                     std::map<std::uint32_t, std::uint32_t>& states,
                                     std::set<std::uint32_t>& listed) {
    // Without an enumerator the tables are filled by ProbeDosNames alone.
    if (!m_pInstallDriver) {
        return;
    }
    std::vector<ClassDeviceEntry> devices;
    m_pInstallDriver->EnumerateClassDevices("Ports", "PortName", skipPattern, devices, false,
                                            m_includeDisabled);
    for (const ClassDeviceEntry& device : devices) {
        std::uint32_t number = 0;
        if (ScanComName(device.ValueText, &number, nullptr) < 1) {
            continue;
        }
        // Listed whoever holds it, so the engine's own plugged ports appear in the list though
        // they get no state.
        listed.insert(number);
        // A device outside the skip pattern gets state 0 without a look at its name's holder.
        if (device.MatchesSkipPattern == 0) {
            states[number] = 0;
            continue;
        }
        std::string target;
        const NameHolder holder = HolderOfName(number, target);
        if (holder == NameHolder::Own) {
            continue;  // one of this engine's plugged ports
        }
        std::uint32_t instance = 0;
        // A text with both a COM number and an instance goes to OnDevicePortName and gets no state
        // here.
        if (ScanComName(device.ValueText, &number, &instance) == 2 && number > 0 && instance > 0) {
            OnDevicePortName(device.ValueText, number, instance);
            continue;
        }
        if (holder == NameHolder::Nobody) {
            continue;  // a port of this engine that has gone since the devices were listed
        }
        // State 1: the device matches the skip pattern and its name is defined by somebody other
        // than this engine.
        states[number] = 1;
    }
}

// Adds the COM names that are defined without a listed device. If ListDevices gave COM3 a state, 3
// is skipped here; if COM7 merely has a link, it is listed with state 0.
void CSerialPortsEngine::ProbeDosNames(std::map<std::uint32_t, std::uint32_t>& states,
                                       std::set<std::uint32_t>& listed) {
    const std::uint32_t limit = m_oldSystem != 0 ? kProbeLimitOldSystem : kProbeLimit;
    for (std::uint32_t number = 1; number <= limit; ++number) {
        if (states.count(number) != 0) {
            continue;
        }
        std::string target;
        const NameHolder holder = HolderOfName(number, target);
        if (holder == NameHolder::Own) {
            continue;
        }
        if (holder == NameHolder::Other) {
            listed.insert(number);
            states[number] = 0;
            continue;
        }
        // Comes from the look-up in HolderOfName, so no other call may come between.
        // ERROR_FILE_NOT_FOUND just means the name is free.
        const std::uint32_t error = platform::GetLastError();
        if (error != platform::ERROR_FILE_NOT_FOUND) {
            auto failure = std::make_unique<COkvException>(error, "SerialPortsEngine", 760, "");
            Log(0, "EnumeratePorts", 763, "Error of enumeration of serial ports(err=%d).",
                static_cast<int>(failure->Error));
        }
    }
}

// Compares the old list with the new: from {1, 3} to {1, 5} it calls OnPortListed(5), then
// OnPortUnlisted(3). After the first enumeration the old list is empty, so each port counts as
// new.
void CSerialPortsEngine::NotifyListChanges(const std::set<std::uint32_t>& before) {
    const std::set<std::uint32_t> now = GetListedPorts();
    for (std::uint32_t number : now) {
        if (before.count(number) == 0) {
            OnPortListed(number);
        }
    }
    for (std::uint32_t number : before) {
        if (now.count(number) == 0) {
            OnPortUnlisted(number);
        }
    }
}

std::set<std::uint32_t> CSerialPortsEngine::GetListedPorts() {
    okvlib::__auto_locker guard(m_hEngineMutex);
    guard.lock();
    // Returns a copy made under the mutex; the caller may use it while a new enumeration replaces
    // the table.
    return m_listedPorts;
}

std::map<std::uint32_t, std::uint32_t> CSerialPortsEngine::GetPortStates() {
    okvlib::__auto_locker guard(m_hEngineMutex);
    guard.lock();
    return m_portStates;
}

std::uint32_t CSerialPortsEngine::GetPortState(std::uint32_t number, std::uint32_t* state) {
    okvlib::__auto_locker guard(m_hEngineMutex);
    guard.lock();
    const auto found = m_portStates.find(number);
    if (found == m_portStates.end()) {
        return 0;
    }
    if (state != nullptr) {
        *state = found->second;
    }
    return 1;
}

// Suspension and the first enumeration.

void CSerialPortsEngine::SuspendPortRefresh() {
    if (!m_hWatcherThread.IsValid()) {
        return;
    }
    Log(3, "SuspendPortRefresh", 868, "-> <SUSPEND>");
    // Only sets the event: an enumeration already past its first checks runs to its end.
    platform::SetEventObject(m_hSuspendEvent.Get());
}

void CSerialPortsEngine::ResumePortRefresh() {
    Log(3, "ResumePortRefresh", 876, "<SUSPEND> -> <RESUME>");
    if (m_hWatcherThread.IsValid()) {
        // The event does not count, so one resume ends any number of suspends.
        platform::ResetEventObject(m_hSuspendEvent.Get());
    }
}

std::uint32_t CSerialPortsEngine::IsRefreshSuspended(std::uint32_t alsoStop) {
    if (IsSignalled(m_hSuspendEvent.Get())) {
        return 1;
    }
    return alsoStop != 0 && IsSignalled(m_hStopEvent.Get()) ? 1 : 0;
}

bool CSerialPortsEngine::WaitFirstEnumeration(std::uint32_t timeoutMs) {
    if (platform::WaitForObject(m_hFirstEnumerationEvent.Get(), timeoutMs) ==
        platform::WAIT_OBJECT_0) {
        Log(3, "WaitFirstEnumeration", 1122, "First enumeration was finished.");
        return true;
    }
    Log(0, "WaitFirstEnumeration", 1129, "First enumeration was never started. Timeout = %ums.",
        timeoutMs);
    return false;
}

bool CSerialPortsEngine::FirstEnumerationDone() {
    return IsSignalled(m_hFirstEnumerationEvent.Get());
}

// The watcher and the refresh thread.

void CSerialPortsEngine::RequestRefresh() {
    okvlib::__auto_locker guard(m_hRefreshRequestMutex);
    guard.lock();
    // The flag keeps the request even after SettleBurst has consumed the event, and several
    // requests before the next take become one.
    m_refreshRequested = 1;
    platform::SetEventObject(m_hRefreshEvent.Get());
}

std::uint32_t CSerialPortsEngine::TakeRefreshRequest() {
    okvlib::__auto_locker guard(m_hRefreshRequestMutex);
    guard.lock();
    const std::uint32_t requested = m_refreshRequested;
    m_refreshRequested = 0;
    return requested;
}

std::uint32_t CSerialPortsEngine::WatcherThread() {
    okvlib::CHandle serialEvent(platform::CreateEventObject(false, false));
    okvlib::CHandle isoEvent(platform::CreateEventObject(false, false));
    if (!serialEvent.IsValid() || !isoEvent.IsValid()) {
        return static_cast<std::uint32_t>(-2);
    }
    okvlib::CHandle mapEvent(platform::CreateEventObject(false, false));
    if (!mapEvent.IsValid()) {
        return static_cast<std::uint32_t>(-3);
    }
    const platform::HANDLE stop = m_hStopEvent.Get();
    const platform::HANDLE suspend = m_hSuspendEvent.Get();
    // The keys stay open between passes, so a change made while nobody was armed for it is
    // reported when the notification is armed again. Every enumeration of this thread follows
    // the arming of a notification, the first one included, so no change after it goes unseen.
    WatchedKey serial;
    WatchedKey iso;
    // Set at the start for the first enumeration, and again when the device map changed before a
    // serial key could be opened.
    bool pending = true;
    for (;;) {
        serial.Open(kSerialComm);
        iso.Open(kIsoSerialComm);
        if (!serial.IsOpen() && !iso.IsOpen()) {
            // Without the device map itself, the HARDWARE key (a store of its own, which a
            // watch on the machine root does not see into) tells when it is created. The
            // notification is armed before the enumeration, so no change between them is lost.
            WatchedKey map;
            const bool armed = (map.Open(kDeviceMap) || map.Open(kHardware) || map.Open("")) &&
                               map.Arm(mapEvent.Get());
            EnumeratePorts(m_skipPattern);
            if (!armed) {
                // With nothing to watch, the thread falls back to enumerating every 60 seconds
                // until a key can be opened.
                if (platform::WaitForObject(stop, kWatchTimeoutMs) == platform::WAIT_OBJECT_0) {
                    return 0;
                }
                continue;
            }
            const platform::HANDLE handles[] = {stop, mapEvent.Get()};
            const std::uint32_t woken = platform::WaitForAnyObject(handles, 2, kWatchTimeoutMs);
            if (woken == platform::WAIT_OBJECT_0 || IsSignalled(stop)) {
                return 0;
            }
            // The serial key may exist now, so the next pass with an armed key enumerates at once.
            pending = pending || woken == platform::WAIT_OBJECT_0 + 1;
            continue;
        }
        const bool serialArmed = serial.Arm(serialEvent.Get());
        const bool isoArmed = iso.Arm(isoEvent.Get());
        if (!serialArmed && !isoArmed) {
            // A deleted key is opened again at once; anything else waits for the next pass.
            EnumeratePorts(m_skipPattern);
            const std::uint32_t wait = serial.IsOpen() || iso.IsOpen() ? kWatchTimeoutMs : 0;
            if (platform::WaitForObject(stop, wait) == platform::WAIT_OBJECT_0) {
                return 0;
            }
            continue;
        }
        if (pending) {
            pending = false;
            EnumeratePorts(m_skipPattern);
        }
        // Stop comes first and suspend second, since the index that woke the wait decides below;
        // the key events follow at 2 and, if both are armed, 3.
        std::vector<platform::HANDLE> handles = {stop, suspend};
        if (serialArmed) {
            handles.push_back(serialEvent.Get());
        }
        if (isoArmed) {
            handles.push_back(isoEvent.Get());
        }
        const std::uint32_t woken =
            platform::WaitForAnyObject(handles.data(), handles.size(), kWatchTimeoutMs);
        if (woken == platform::WAIT_OBJECT_0) {
            return 0;
        }
        if (woken == platform::WAIT_OBJECT_0 + 1) {
            // The suspend event stays set, so waiting on it again would return at once; the thread
            // polls until it is reset.
            while (IsRefreshSuspended(0) != 0) {
                if (platform::WaitForObject(stop, kSuspendPollMs) == platform::WAIT_OBJECT_0) {
                    return 0;
                }
            }
            // A change that arrived while suspended is enumerated now.
            if ((serialArmed && IsSignalled(serialEvent.Get())) ||
                (isoArmed && IsSignalled(isoEvent.Get()))) {
                RequestRefresh();
            }
            continue;
        }
        if (woken >= platform::WAIT_OBJECT_0 + 2 && woken < platform::WAIT_OBJECT_0 + 4) {
            if (IsSignalled(stop)) {
                return 0;
            }
            // The enumeration is left to the refresh thread, so this one gets back to arming the
            // keys without delay.
            RequestRefresh();
        }
    }
}

// Answers false only when the engine stops. After changes at 0, 80 and 160 ms it returns at about
// 260 ms; with a change every 50 ms it returns at the 400 ms limit.
bool CSerialPortsEngine::SettleBurst() {
    // Let the rest of a burst arrive (each change within kSettleMs of the one before, all of it
    // within kSettleLimitMs), so that the enumeration that follows covers it all.
    const platform::HANDLE handles[] = {m_hStopEvent.Get(), m_hRefreshEvent.Get()};
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleLimitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            limit - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return true;
        }
        const auto wait = static_cast<std::uint32_t>(
            std::min<std::int64_t>(left.count(), static_cast<std::int64_t>(kSettleMs)));
        const std::uint32_t woken = platform::WaitForAnyObject(handles, 2, wait);
        if (woken == platform::WAIT_OBJECT_0) {
            return false;
        }
        if (woken != platform::WAIT_OBJECT_0 + 1) {
            return true;
        }
    }
}

std::uint32_t CSerialPortsEngine::RefreshThread() {
    const platform::HANDLE stop = m_hStopEvent.Get();
    std::uint32_t wait = kRefreshPeriodMs;
    for (;;) {
        // Requests that arrive meanwhile stay in the flag and are handled after the resume.
        while (IsRefreshSuspended(0) != 0) {
            if (platform::WaitForObject(stop, kRefreshPeriodMs) == platform::WAIT_OBJECT_0) {
                return 0;
            }
        }
        if (TakeRefreshRequest() != 0) {
            if (!SettleBurst()) {
                return 0;
            }
            if (IsRefreshSuspended(0) != 0) {
                // EnumeratePorts would do nothing while suspended, so the request is put back for
                // later.
                RequestRefresh();
                continue;
            }
            // Requests of the burst are covered by the enumeration below. Clearing them before it,
            // not after, keeps a change that arrives while it runs for another pass.
            TakeRefreshRequest();
            EnumeratePorts(m_skipPattern);
            wait = kAfterEnumerationMs;
        } else {
            wait = kRefreshPeriodMs;
        }
        const platform::HANDLE handles[] = {stop, m_hRefreshEvent.Get()};
        if (platform::WaitForAnyObject(handles, 2, wait) == platform::WAIT_OBJECT_0) {
            return 0;
        }
    }
}

// Enabling.

void CSerialPortsEngine::Enable(std::uint32_t enable) {
    // One Enable at a time: the resume at the end of one would otherwise lift the suspension of
    // another still running.
    okvlib::__auto_locker guard(&m_enableLock);
    guard.lock();
    SuspendPortRefresh();
    if (enable != 0) {
        Log(2, "Enable", 1156, "Enumerate before enabling (skip pattern: %s)...",
            m_skipPattern.c_str());
        EnumeratePorts(m_skipPattern);
    }
    m_enabled = enable;
    ResumePortRefresh();
}

// Queues the request and returns without waiting for it. One worker takes the requests in order,
// so a later one cannot overtake an earlier one.
void CSerialPortsEngine::EnablePortsInThread(std::uint32_t enable) {
    Log(3, "EnablePortsInThread", 1184, "Create EnablePortsThread(%u) THREAD...", enable);
    std::lock_guard guard(m_enableQueueLock);
    if (m_enableWorkerStopping) {
        Log(1, "EnablePortsInThread", 1186, "Engine is stopping. Enable(%u) refused.", enable);
        return;
    }
    m_enableRequests.push_back(enable);
    if (!m_enableWorker.joinable()) {
        m_enableWorker = std::thread([this] { EnableWorker(); });
    }
    m_enableQueueChanged.notify_one();
}

void CSerialPortsEngine::EnableWorker() {
    std::unique_lock guard(m_enableQueueLock);
    for (;;) {
        m_enableQueueChanged.wait(
            guard, [this] { return m_enableWorkerStopping || !m_enableRequests.empty(); });
        if (m_enableWorkerStopping) {
            return;
        }
        const std::uint32_t enable = m_enableRequests.front();
        m_enableRequests.pop_front();
        // Released during Enable so that callers can queue further requests and StopEnableWorker
        // can set its flag.
        guard.unlock();
        const auto thread = platform::ThreadId();
        Log(3, "EnablePortsThread", 1204, "Enable(%u) using THREAD [TID:%u]...", enable, thread);
        try {
            Enable(enable);
        } catch (COkvException* caught) {
            // COkvException is thrown as a pointer, so it has to be owned here to be freed;
            // letting it leave the thread function would end the process.
            auto error = okvlib::OwnException(caught);
            Log(0, "EnablePortsThread", 1214,
                "Exception: Error(%u), Module(\"%s\"), Line(%u), Desc(\"%s\").", error->Error,
                error->Module.c_str(), error->Line, error->Desc.c_str());
        }
        Log(3, "EnablePortsThread", 1219, "Enable(%u) using THREAD [TID:%u]...end.", enable,
            thread);
        guard.lock();
    }
}

void CSerialPortsEngine::StopEnableWorker() {
    std::thread worker;
    {
        std::lock_guard guard(m_enableQueueLock);
        m_enableWorkerStopping = true;
        if (!m_enableRequests.empty()) {
            Log(1, "StopEnableWorker", 1225, "%u enable request(s) dropped.",
                static_cast<std::uint32_t>(m_enableRequests.size()));
            m_enableRequests.clear();
        }
        // Taken out under the lock but joined after it is released, because the worker needs the
        // lock to see the flag. An Enable in progress is waited for, so this must not be called
        // from the worker itself.
        worker.swap(m_enableWorker);
        m_enableQueueChanged.notify_all();
    }
    if (worker.joinable()) {
        worker.join();
    }
}

// Stopping.

void CSerialPortsEngine::StopThread(okvlib::CHandle& thread) {
    if (!thread.IsValid()) {
        return;
    }
    // A thread still suspended because Run was never called could not see the stop event, and the
    // wait below would never end.
    platform::ResumeThreadObject(thread.Get());
    platform::SetEventObject(m_hStopEvent.Get());
    platform::WaitForObject(thread.Get(), platform::INFINITE);
    thread.Close();
}

void CSerialPortsEngine::StopThreads() {
    // The worker goes first, because an Enable in progress ends with ResumePortRefresh, which
    // would undo the suspension set next. The suspension then keeps both threads from beginning
    // another enumeration while they are stopped.
    StopEnableWorker();
    SuspendPortRefresh();
    StopThread(m_hWatcherThread);
    StopThread(m_hRefreshThread);
}
