/*
 * Settles which number a port goes by, creates its event, and keeps the fixed line settings that
 * callers ask for. The constructor logs its arguments, picks the number from the name or the
 * argument, and only then creates the event; a failure in either step throws. The fixed settings
 * are validated and stored under the node mutex, and GetFixedSettings reads them under the same
 * mutex as one consistent set. Real speed, physical side and the started flag are atomics used
 * without that mutex. Errors are thrown as pointers, so handlers must catch COkvException*.
 */
#include "dep/serlib/public_ptr/SerialPortPtr.h"

#include <cstdio>

#include "common/OkvException.h"
#include "common/SyncObj.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace {

constexpr const char* kModule = "SerialPort";
constexpr std::uint32_t kNoPort = 0;
constexpr std::uint32_t kInvalidPort = 0xFFFFFFFFu;
// At or above this, a number has two parts: the first in the high 16 bits and the second in the
// low 16.
constexpr std::uint32_t kFirstExtendedNumber = 0x10000;
constexpr std::uint32_t kMaxFixedBaudRate = 256000;

// Numbers for ports whose name holds none, counted down from 0xFFFFFFFE, shared by all ports.
std::atomic<std::uint32_t> g_syntheticPortNumber{0xFFFFFFFFu};

// Both 0 and 0xFFFFFFFF stand for "no number given".
bool IsUsable(std::uint32_t portNumber) {
    return portNumber != kNoPort && portNumber != kInvalidPort;
}

// The number a port name holds: "COM%u" for ordinary numbers, "COM%u-%04u" (both parts above 0)
// for extended ones; 0 when the name holds none.
std::uint32_t NumberFromName(const char* name, std::uint32_t portNumber) {
    unsigned first = 0;
    unsigned second = 0;
    if (portNumber < kFirstExtendedNumber) {
        if (std::sscanf(name, "COM%u", &first) == 1) {
            return first;
        }
        return 0;
    }
    // At most four digits are read for the second part, so it fits in 16 bits: "COM2-0003" gives
    // 0x20003.
    if (std::sscanf(name, "COM%u-%04u", &first, &second) == 2 && first > 0 && second > 0) {
        return (first << 16) | (second & 0xFFFF);
    }
    return 0;
}

}  // namespace

CSerialPort_Ptr::CSerialPort_Ptr(std::uint32_t portNumber, const char* portName, QmLoggerPtr logger)
    : CSerialObject_Ptr(std::move(logger)), m_portNumber(portNumber) {
    // Runs before ChoosePortNumber, which may replace m_portNumber, so the log shows the number
    // the caller passed.
    LogConstruction(portName);
    ChoosePortNumber(portNumber, portName);
    m_hPortEvent = platform::CreateEventObject(true, true);
    if (!m_hPortEvent.IsValid()) {
        throw new COkvException(kModule, 111);
    }
}

CSerialPort_Ptr::~CSerialPort_Ptr() {
    Log(IQmLogger::kDebug, "CSerialPort_Ptr::~CSerialPort_Ptr: (120)",
        "Port: %d. Wait while all threads stopping...", static_cast<int>(m_portNumber));
    // Overrides in derived classes are not reached from a base destructor, so a derived class must
    // do its own stopping in its own destructor.
    CSerialPort_Ptr::Stop();
    Log(IQmLogger::kTrace, "CSerialPort_Ptr::~CSerialPort_Ptr: (123)",
        "Port: %d. End of destructor.", static_cast<int>(m_portNumber));
}

void CSerialPort_Ptr::LogConstruction(const char* portName) {
    // Also keeps a null name from reaching the %s below.
    const bool named = portName != nullptr && portName[0] != '\0';
    Log(IQmLogger::kDebug, "CSerialPort_Ptr::CSerialPort_Ptr: (57)",
        "Create port: PortNo: %d, PortName: \"%s\"...", static_cast<int>(m_portNumber),
        named ? portName : "<empty>");
}

// A number found in the name wins over the argument: 3 with "COM7" becomes 7, with a warning. If
// the name holds none, a usable argument is kept as it is.
void CSerialPort_Ptr::ChoosePortNumber(std::uint32_t portNumber, const char* portName) {
    std::uint32_t fromName = 0;
    if (portName != nullptr && portName[0] != '\0') {
        fromName = NumberFromName(portName, portNumber);
        if (fromName == 0 && !IsUsable(portNumber)) {
            // fetch_sub returns the old value, hence the extra - 1: the first port gets
            // 0xFFFFFFFE, never the unusable 0xFFFFFFFF. Being atomic, it gives ports created at
            // the same time different numbers.
            fromName = g_syntheticPortNumber.fetch_sub(1) - 1;
        }
    }
    // Reached only with a null or empty name, since any other name has received a synthetic number
    // by now.
    if (fromName == 0 && !IsUsable(portNumber)) {
        throw new COkvException(kModule, 92);
    }
    if (fromName == 0) {
        return;
    }
    if (IsUsable(portNumber) && fromName != portNumber) {
        m_portNumber = fromName;
        Log(IQmLogger::kWarning, "CSerialPort_Ptr::CSerialPort_Ptr: (99)",
            "Port number (%d) and port number from name (%d) are different. Use port number: %d.",
            static_cast<int>(portNumber), static_cast<int>(fromName), static_cast<int>(fromName));
    } else if (!IsUsable(portNumber)) {
        m_portNumber = fromName;
        Log(IQmLogger::kDebug, "CSerialPort_Ptr::CSerialPort_Ptr: (106)",
            "Use port number from name: %s -> %d.", portName, static_cast<int>(fromName));
    }
}

std::string CSerialPort_Ptr::GetDescription() {
    return platform::Format("[object: 0x%s, port: %d]", platform::PointerText(this).c_str(),
                            static_cast<int>(m_portNumber));
}

std::uint32_t CSerialPort_Ptr::Start() {
    m_started = 1;
    Log(IQmLogger::kTrace, "CSerialPort_Ptr::Start: (272)", "Port: %d. End.",
        static_cast<int>(m_portNumber));
    return 1;
}

std::uint32_t CSerialPort_Ptr::Stop() {
    Log(IQmLogger::kTrace, "CSerialPort_Ptr::Stop: (279)", "Port: %d. End.",
        static_cast<int>(m_portNumber));
    return 1;
}

// Values sent before the close no longer count as known, so the same baud rate or modem control
// passes the change filter again.
void CSerialPort_Ptr::OnPeerClosed(SerialObjectPtr) {
    ClearSettingsCache();
}

void CSerialPort_Ptr::NotifyClosed(SerialObjectPtr) {}

std::uint32_t CSerialPort_Ptr::ResetPortEvent(SerialObjectPtr) {
    platform::ResetEventObject(m_hPortEvent.Get());
    return 1;
}

// The event is manual reset, so it stays signalled for all waiters until ResetPortEvent.
std::uint32_t CSerialPort_Ptr::SetPortEvent(SerialObjectPtr) {
    platform::SetEventObject(m_hPortEvent.Get());
    return 1;
}

// Accepts the request but stores nothing; the pinout getters of this class return 0 to match.
std::uint32_t CSerialPort_Ptr::SetPinout(std::uint32_t, std::uint32_t, std::uint32_t) {
    return 1;
}

// The rate is checked and stored only when enabling. Disabling with any rate, even 999999, does
// not throw and keeps the stored rate.
void CSerialPort_Ptr::SetFixedBaudRate(std::uint32_t enabled, std::uint32_t rate) {
    okvlib::CMutexObj mutex(NodeMutex());
    okvlib::CSyncLocker locker(&mutex);
    locker.Lock(platform::INFINITE);
    if (enabled != 0 && rate > kMaxFixedBaudRate) {
        // Stored before the throw, so a caller that catches the error for 300000 still has a fixed
        // rate of 256000 in force.
        m_fixedBaudRateEnabled = enabled;
        m_fixedBaudRate = kMaxFixedBaudRate;
        throw new COkvException(platform::ERROR_INVALID_PARAMETER, kModule, 163);
    }
    if (enabled != 0) {
        m_fixedBaudRate = rate;
    }
    m_fixedBaudRateEnabled = enabled;
}

void CSerialPort_Ptr::SetFixedLineControl(std::uint32_t enabled, std::uint32_t dataBits,
                                          std::uint32_t parity, std::uint32_t stopBits) {
    okvlib::CMutexObj mutex(NodeMutex());
    okvlib::CSyncLocker locker(&mutex);
    locker.Lock(platform::INFINITE);
    // All three checks come before the first store, so a bad value cannot leave a mix of old and
    // new settings. When disabling, the values are ignored and the stored ones kept.
    if (enabled != 0) {
        if (dataBits < 5 || dataBits > 8) {
            throw new COkvException(platform::ERROR_INVALID_PARAMETER, kModule, 190);
        }
        if (parity > 4) {
            throw new COkvException(platform::ERROR_INVALID_PARAMETER, kModule, 196);
        }
        if (stopBits > 2) {
            throw new COkvException(platform::ERROR_INVALID_PARAMETER, kModule, 202);
        }
        m_fixedDataBits = dataBits;
        m_fixedParity = parity;
        m_fixedStopBits = stopBits;
    }
    m_fixedLineControlEnabled = enabled;
}

void CSerialPort_Ptr::SetFixedFlowControl(std::uint32_t enabled, std::uint32_t mode) {
    okvlib::CMutexObj mutex(NodeMutex());
    okvlib::CSyncLocker locker(&mutex);
    locker.Lock(platform::INFINITE);
    // As above, the mode matters only when enabling; disabling keeps the stored mode.
    if (enabled != 0) {
        if (mode > 2) {
            throw new COkvException(platform::ERROR_INVALID_PARAMETER, kModule, 235);
        }
        m_fixedFlowControlMode = mode;
    }
    m_fixedFlowControlEnabled = enabled;
}

std::uint32_t CSerialPort_Ptr::SetPortOption(std::uint32_t option) {
    okvlib::CMutexObj mutex(NodeMutex());
    okvlib::CSyncLocker locker(&mutex);
    locker.Lock(platform::INFINITE);
    m_portOption = option;
    return 1;
}

std::uint32_t CSerialPort_Ptr::SetRealSpeed(std::uint32_t realSpeed) {
    m_realSpeed = realSpeed;
    return 1;
}

std::uint32_t CSerialPort_Ptr::SetPhysicalSide(std::uint32_t physicalSide) {
    m_physicalSide = physicalSide;
    return 1;
}

CSerialPort_Ptr::FixedSettings CSerialPort_Ptr::GetFixedSettings() {
    okvlib::CMutexObj mutex(NodeMutex());
    okvlib::CSyncLocker locker(&mutex);
    locker.Lock(platform::INFINITE);
    // The values are matched to the fields by position, so their order must follow the
    // FixedSettings declaration.
    return FixedSettings{
        m_fixedBaudRateEnabled,    m_fixedBaudRate.load(), m_fixedLineControlEnabled,
        m_fixedDataBits,           m_fixedParity,          m_fixedStopBits,
        m_fixedFlowControlEnabled, m_fixedFlowControlMode, m_portOption};
}
