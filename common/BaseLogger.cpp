#include "common/BaseLogger.h"

#include <cstdio>

#include "platform/text.h"

namespace CommonHelper::QmLogger {

CBaseLogger::~CBaseLogger() = default;

void CBaseLogger::Log(std::uint32_t level, const char* where, const char* format, ...) {
    if (!m_pLogger) {
        return;
    }
    char text[4096];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (length < 0) {
        text[0] = '\0';
    } else if (static_cast<std::size_t>(length) >= sizeof(text)) {
        platform::TruncateUtf8InPlace(text, sizeof(text) - 1);
    }
    const std::string description = GetDescription();
    IQmLogger::Log(m_pLogger.get(), level, "%s: %s: %s", where, description.c_str(), text);
}

std::string CBaseLogger::PlainDescription(const void* object) {
    return "[object: 0x" + platform::PointerText(object) + "]";
}

}  // namespace CommonHelper::QmLogger
