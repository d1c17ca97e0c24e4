/*
 * Keeps one registry value per driver port in step with the COM name the port carries. Publish
 * writes the value and remembers it in m_published; Unpublish removes both. Each holds m_lock
 * throughout, so no other call sees a half-done change, and hands the result to Report, which only
 * logs it: callers get no error back.
 */
#include "src/service/portengine/SerialCommPublisher.h"

#include <vector>

#include "platform/driver/PortLinks.h"
#include "platform/registry/Registry.h"
#include "platform/text.h"

using namespace platform::registry;

void CSerialCommPublisher::Publish(const platform::driver::PublishedPort& port) {
    std::lock_guard guard(m_lock);
    const auto held = m_published.find(port.driverIndex);
    // With index 3 held as "COM7", publishing COM7 again ends here, while COM8 overwrites the
    // value \Device\qmserial3.
    if (held != m_published.end() && held->second == port.comName) {
        return;
    }
    HKEY key = nullptr;
    std::uint32_t error = CreateKey(HKEY_LOCAL_MACHINE, platform::driver::kSerialCommKey,
                                    REG_OPTION_VOLATILE, KEY_SET_VALUE, &key);
    if (error == 0) {
        const std::vector<std::uint8_t> data = EncodeString(port.comName);
        error = SetValue(key, ValueName(port.driverIndex), REG_SZ, data.data(),
                         static_cast<std::uint32_t>(data.size()));
        CloseKey(key);
    }
    if (error == 0) {
        // Remembered only after a successful write, so a failed one is tried again at the next
        // Publish.
        m_published[port.driverIndex] = port.comName;
    }
    Report("publish", port, error);
}

void CSerialCommPublisher::Unpublish(const platform::driver::PublishedPort& port) {
    std::lock_guard guard(m_lock);
    // Erased even if the delete below fails, so that a later Publish of the same name writes the
    // value anew.
    m_published.erase(port.driverIndex);
    HKEY key = nullptr;
    std::uint32_t error =
        OpenKey(HKEY_LOCAL_MACHINE, platform::driver::kSerialCommKey, KEY_SET_VALUE, &key);
    if (error == 0) {
        error = DeleteValue(key, ValueName(port.driverIndex));
        CloseKey(key);
    }
    Report("unpublish", port, error);
}

void CSerialCommPublisher::Note(const std::string& comName, const std::string& text) {
    if (m_pLogger) {
        IQmLogger::Log(m_pLogger.get(), IQmLogger::kError, "CSerialCommPublisher::Note: %s: %s",
                       comName.c_str(), text.c_str());
    }
}

void CSerialCommPublisher::Report(const char* what, const platform::driver::PublishedPort& port,
                                  std::uint32_t error) {
    if (!m_pLogger) {
        return;
    }
    if (error == 0) {
        IQmLogger::Log(m_pLogger.get(), 4, "CSerialCommPublisher::Report: %s %s (index: %u).", what,
                       port.comName.c_str(), port.driverIndex);
        return;
    }
    IQmLogger::Log(
        m_pLogger.get(), 0,
        "CSerialCommPublisher::Report: Unable to %s %s (index: %u) in SERIALCOMM. Err = %s.", what,
        port.comName.c_str(), port.driverIndex,
        StoreWriteError(error, MachineStoreFile(platform::driver::kSerialCommKey)).c_str());
}
