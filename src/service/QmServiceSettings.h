// The service's own settings in the machine registry: the enable state of all ports under the
// service key, and the graphical manager's update-check switch under the product key.
//
// Settings objects are short-lived and keep no state between calls; they take no lock. They log
// through the logger they are given (none: they log nothing).
#pragma once

#include <cstdint>
#include <string>

#include "common/QmLogger.h"
#include "platform/registry/Registry.h"

class CQmServiceSettings {
public:
    // "System\CurrentControlSet\Services\%s" with the service name, under HKEY_LOCAL_MACHINE.
    static constexpr const char* kServiceKeyFormat = "System\\CurrentControlSet\\Services\\%s";
    // The product key, under HKEY_LOCAL_MACHINE.
    static constexpr const char* kProductKey = "SOFTWARE\\Quillomark\\Tandemix";
    // The longest service key path; a longer one is cut.
    static constexpr std::size_t kMaxKeyPath = 1039;

    CQmServiceSettings(std::string serviceName, IQmLogger* logger);
    virtual ~CQmServiceSettings() = default;
    CQmServiceSettings(const CQmServiceSettings&) = delete;
    CQmServiceSettings& operator=(const CQmServiceSettings&) = delete;

    // The service key opened with every right, or null with the reason in the thread's last
    // error. The caller closes it.
    platform::registry::HKEY OpenServiceKey();

    // EnableStatus: true when it is absent or cannot be read (ports are enabled by default), and
    // otherwise whether it is not 0.
    bool IsEnabled();
    // Writes EnableStatus (1 when enable is true, else 0); false, with the reason in the thread's
    // last error, when it was not written.
    bool Enable(bool enable);

    // Writes CheckForNewVersion (1 when value is not 0, else 0) under the product key, which is
    // created first when create is not 0. Returns 0, or the Windows error of the failed step.
    std::uint32_t SetCheckForNewVersion(std::uint32_t value, std::uint32_t create);

protected:
    // The service key, created when missing (the service's installation has no other step that
    // makes it), or null with the reason in the thread's last error.
    platform::registry::HKEY CreateServiceKey();
    void Log(std::uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Below HKEY_LOCAL_MACHINE.
    std::string ServiceKeyPath() const;

private:
    const std::string serviceName_;
    IQmLogger* const logger_;
};
