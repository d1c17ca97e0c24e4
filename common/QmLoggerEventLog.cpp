// The logger's event log. On Linux the system log (syslog) stands where the Windows event log
// would be. No program of the system registers a source, so a report normally becomes a warning
// line in the log file instead.
#include <mutex>

#include "common/LogText.h"
#include "common/QmLoggerCore.h"
#include "platform/errors.h"
#include "platform/system.h"

namespace {

constexpr std::uint16_t kEventError = 1;
constexpr std::uint16_t kEventWarning = 2;
constexpr std::uint16_t kEventInformation = 4;

}  // namespace

std::uint16_t CQmLogger::EventTypeOfLevel(std::uint32_t level) {
    switch (level) {
        case kError:
            return kEventError;
        case kWarning:
            return kEventWarning;
        default:
            return kEventInformation;
    }
}

std::uint32_t CQmLogger::InstallEventSource(const char* sourceName) {
    // The system log needs no registration of its sources.
    return sourceName != nullptr ? platform::ERROR_SUCCESS : platform::ERROR_INVALID_DATA;
}

void CQmLogger::InitEventLogging(const char* sourceName) {
    if (sourceName == nullptr) {
        Log(this, kError, "CQmLogger::InitEventLogging: (1469): Empty provider name");
        platform::SetLastError(platform::ERROR_INVALID_DATA);
        return;
    }
    const std::uint32_t installed = InstallEventSource(sourceName);
    if (installed != platform::ERROR_SUCCESS) {
        Log(this, kError,
            "CQmLogger::InitEventLogging: (1477): Event source provider not installed");
        platform::SetLastError(installed);
        return;
    }
    platform::OpenSystemLog(sourceName);
    m_eventSource.store(true);
    platform::SetLastError(platform::ERROR_SUCCESS);
}

void CQmLogger::EventLog(std::uint32_t level, std::uint32_t /*eventId*/, const void* /*user*/,
                         const char* format, ...) {
    if (!m_eventSource.load()) {
        Log(this, kWarning, "CQmLogger::EventLog: (1495): Event logging disabled");
        return;
    }
    const platform::LastErrorGuard keepLastError;
    CLogText text;
    va_list args;
    va_start(args, format);
    const bool formatted = text.AppendV(format, args);
    va_end(args);
    // A report that does not fit is dropped, not cut.
    if (!formatted || text.WasCut()) {
        Log(this, kError, "CQmLogger::EventLog: (1510): _vsnwprintf_s() failed");
        return;
    }
    const std::uint16_t type = EventTypeOfLevel(level);
    platform::WriteSystemLog(type == kEventError     ? platform::SystemLogKind::Error
                             : type == kEventWarning ? platform::SystemLogKind::Warning
                                                     : platform::SystemLogKind::Information,
                             std::string(text.View()));
}
