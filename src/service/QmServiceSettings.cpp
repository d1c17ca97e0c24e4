/*
 * Reads and writes two switches in the machine registry, each call opening its key anew and
 * handing it to a CRegistryKeyHolder. Reading the enable state falls back to enabled when no value
 * can be had, while writing it creates the service key if needed. The enable functions pass
 * failures on through the thread's last error; SetCheckForNewVersion returns the code instead.
 */
#include "src/service/QmServiceSettings.h"

#include <cstdarg>

#include "platform/errors.h"
#include "platform/text.h"
#include "src/service/RegistryKeyHolder.h"

namespace reg = platform::registry;

namespace {

constexpr const char* kEnableStatus = "EnableStatus";
constexpr const char* kCheckForNewVersion = "CheckForNewVersion";

std::uint32_t WriteDword(reg::HKEY key, const char* name, std::uint32_t value) {
    const std::vector<std::uint8_t> image = reg::EncodeDword(value);
    return reg::SetValue(key, name, reg::REG_DWORD, image.data(),
                         static_cast<std::uint32_t>(image.size()));
}

}  // namespace

CQmServiceSettings::CQmServiceSettings(std::string serviceName, IQmLogger* logger)
    : serviceName_(std::move(serviceName)), logger_(logger) {}

std::string CQmServiceSettings::ServiceKeyPath() const {
    std::string path = platform::Format(kServiceKeyFormat, serviceName_.c_str());
    // The fixed part of the path is 34 characters, so names of up to 1005 fit. Longer names that
    // agree in their first 1005 characters end up with the same path.
    if (path.size() > kMaxKeyPath) {
        path.resize(kMaxKeyPath);
    }
    return path;
}

reg::HKEY CQmServiceSettings::OpenServiceKey() {
    reg::HKEY key = nullptr;
    const std::uint32_t error =
        reg::OpenKey(reg::HKEY_LOCAL_MACHINE, ServiceKeyPath(), reg::KEY_ALL_ACCESS, &key);
    // The registry call returns its error as a value, so it is put into the last error here for
    // callers that see only the null handle.
    if (error != platform::ERROR_SUCCESS) {
        platform::SetLastError(error);
        return nullptr;
    }
    return key;
}

// Differs from OpenServiceKey in making a missing key, which lets Enable store its value on a
// machine that has none yet.
reg::HKEY CQmServiceSettings::CreateServiceKey() {
    reg::HKEY key = nullptr;
    const std::uint32_t error =
        reg::CreateKey(reg::HKEY_LOCAL_MACHINE, ServiceKeyPath(), reg::REG_OPTION_NON_VOLATILE,
                       reg::KEY_ALL_ACCESS, &key);
    if (error != platform::ERROR_SUCCESS) {
        platform::SetLastError(error);
        return nullptr;
    }
    return key;
}

bool CQmServiceSettings::IsEnabled() {
    const CRegistryKeyHolder key(OpenServiceKey());
    // No key counts as enabled, though OpenServiceKey has set the last error by then; that error
    // does not mean IsEnabled failed.
    if (!key) {
        return true;
    }
    // The size goes in as the room in the buffer and comes back as the length read; a value of
    // length 0 is treated like an absent one.
    std::uint8_t data[4] = {};
    std::uint32_t size = sizeof data;
    if (reg::QueryValue(key.Get(), kEnableStatus, nullptr, data, &size) !=
            platform::ERROR_SUCCESS ||
        size == 0) {
        return true;
    }
    std::uint32_t value = 0;
    reg::DecodeDword(data, size, &value);
    return value != 0;
}

bool CQmServiceSettings::Enable(bool enable) {
    const CRegistryKeyHolder key(CreateServiceKey());
    // CreateServiceKey has already set the last error, and nothing is logged on this path.
    if (!key) {
        return false;
    }
    const int value = enable ? 1 : 0;
    const std::uint32_t error =
        WriteDword(key.Get(), kEnableStatus, static_cast<std::uint32_t>(value));
    if (error != platform::ERROR_SUCCESS) {
        Log(IQmLogger::kError,
            "CQmServiceSettings::Enable:  (%u): Failed to save enabled state: %d.", __LINE__,
            value);
        // Set after logging, so that whatever the logger does cannot replace the reason the caller
        // reads.
        platform::SetLastError(error);
        return false;
    }
    Log(IQmLogger::kDebug, "CQmServiceSettings::Enable:  (%u): Save enabled state: %d.", __LINE__,
        value);
    return true;
}

std::uint32_t CQmServiceSettings::SetCheckForNewVersion(std::uint32_t value, std::uint32_t create) {
    constexpr std::uint32_t kAccess = reg::KEY_QUERY_VALUE | reg::KEY_SET_VALUE;
    reg::HKEY opened = nullptr;
    // Without create, a missing product key is an error and is not made. Both branches ask for
    // query and set rights only, unlike the service key.
    std::uint32_t error =
        create != 0 ? reg::CreateKey(reg::HKEY_LOCAL_MACHINE, kProductKey,
                                     reg::REG_OPTION_NON_VOLATILE, kAccess, &opened)
                    : reg::OpenKey(reg::HKEY_LOCAL_MACHINE, kProductKey, kAccess, &opened);
    const CRegistryKeyHolder key(opened);
    if (error != platform::ERROR_SUCCESS) {
        Log(IQmLogger::kError,
            "CQmServiceSettings::SetCheckForNewVersion:  (%u): Failed to open the product key: %u.",
            __LINE__, error);
        return error;
    }
    // Any non-zero value is stored as 1, so 5 becomes 1. A failed write is logged and its code
    // returned below.
    error = WriteDword(key.Get(), kCheckForNewVersion, value != 0 ? 1 : 0);
    if (error != platform::ERROR_SUCCESS) {
        Log(IQmLogger::kError,
            "CQmServiceSettings::SetCheckForNewVersion:  (%u): Failed to save CheckForNewVersion: "
            "%u.",
            __LINE__, error);
    }
    return error;
}

// Without a logger it returns before touching the arguments. The format attribute in the header
// lets the compiler check them, so each call must match its format string.
void CQmServiceSettings::Log(std::uint32_t level, const char* format, ...) {
    if (logger_ == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    logger_->VLog(level, format, args);
    va_end(args);
}
