#include "common/BaseLogger.h"

#include "common/LogText.h"
#include "platform/text.h"

namespace CommonHelper::QmLogger {

CBaseLogger::~CBaseLogger() = default;

void CBaseLogger::Log(std::uint32_t level, const char* where, const char* format, ...) {
    if (!m_pLogger || !m_pLogger->IsEnabled(level)) {
        return;  // nothing formatted for a line the logger would drop
    }
    // The result of the formatting is not looked at: an empty or cut text is logged all the same.
    CLogText text;
    va_list args;
    va_start(args, format);
    text.AppendV(format, args);
    va_end(args);
    const std::string description = GetDescription();
    IQmLogger::Log(m_pLogger.get(), level, "%s: %s: %s", where, description.c_str(), text.CStr());
}

std::string CBaseLogger::PlainDescription(const void* object) {
    return "[object: 0x" + platform::PointerText(object) + "]";
}

}  // namespace CommonHelper::QmLogger
