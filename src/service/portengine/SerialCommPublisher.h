// Announces the driver's plugged ports in the serial-port device map of the registry,
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, as the driver's Windows counterpart does: one value per
// port, named after the driver's port device ("\Device\qmserial<index>"), holding its COM name.
// The engine's serial-port watcher so sees the service's own ports come and go.
//
// The service main hands it to the driver layer before the engine opens its session:
//   platform::driver::SetDriverOptions({nullptr, std::make_shared<CSerialCommPublisher>(logger)});
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/QmLogger.h"
#include "platform/driver/BackEnd.h"
#include "platform/text.h"

class CSerialCommPublisher : public platform::driver::IPortPublisher {
public:
    explicit CSerialCommPublisher(QmLoggerPtr logger = nullptr) : m_pLogger(std::move(logger)) {}

    void Publish(const platform::driver::PublishedPort& port) override;
    void Unpublish(const platform::driver::PublishedPort& port) override;
    void Note(const std::string& comName, const std::string& text) override;

    static constexpr const char* kDevicePrefix = "\\Device\\qmserial";
    // "\Device\qmserial<index>".
    static std::string ValueName(std::uint32_t driverIndex) {
        return platform::Format("%s%u", kDevicePrefix, driverIndex);
    }

private:
    void Report(const char* what, const platform::driver::PublishedPort& port, std::uint32_t error);

    QmLoggerPtr m_pLogger;
    // What each port device's value holds now: a port is published again whenever its terminal
    // changes (each program's session has one), and its value, which names no terminal, is
    // written only when it would change.
    std::mutex m_lock;
    std::map<std::uint32_t, std::string> m_published;  // driver index -> COM name
};
