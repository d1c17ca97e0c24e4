// The base of the service's long-lived objects that log: every text is prefixed with where it
// comes from and a description of the object.
#pragma once

#include <cstdint>
#include <string>

#include "common/QmLogger.h"

namespace CommonHelper::QmLogger {

class CBaseLogger {
public:
    virtual ~CBaseLogger() = 0;

    // A new text describing the object, such as "[object: 0x%p]".
    virtual std::string GetDescription() = 0;

    // One levelled entry "<where>: <description>: <text>"; `where` is the method and source line,
    // as "CPoolThread<int>::CPoolThread: (53)". The text is cut to 4095 bytes.
    void Log(std::uint32_t level, const char* where, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    // The plain description "[object: 0x%p]" of an object at the given address.
    static std::string PlainDescription(const void* object);

protected:
    CBaseLogger() = default;
    CBaseLogger(const CBaseLogger&) = delete;
    CBaseLogger& operator=(const CBaseLogger&) = delete;

    // Attached by the deriving class's constructor; never changed afterwards.
    QmLoggerPtr m_pLogger;
};

}  // namespace CommonHelper::QmLogger
