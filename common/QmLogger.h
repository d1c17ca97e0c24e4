// The process-wide logger interface. One logger per process (service, client library, manager)
// writes levelled and tagged entries; the implementation is CQmLogger.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>

class IQmLogger {
public:
    // Levels; 4 and more are traces written as "LOGLEVEL:%u".
    static constexpr std::uint32_t kError = 0;
    static constexpr std::uint32_t kWarning = 1;
    static constexpr std::uint32_t kInfo = 2;
    static constexpr std::uint32_t kDebug = 3;
    static constexpr std::uint32_t kTrace = 4;

    // A levelled entry, written when the configured level is at least `level`.
    virtual void VLog(std::uint32_t level, const char* format, va_list args)
        __attribute__((format(printf, 3, 0))) = 0;
    // A tagged entry, always written; a null tag leaves the tag field out.
    virtual void VLogTag(const char* tag, const char* format, va_list args)
        __attribute__((format(printf, 3, 0))) = 0;
    // A caption followed by a hex dump of the bytes.
    virtual void LogDump(std::uint32_t level, const std::uint8_t* data, std::uint32_t size,
                         const char* format, va_list args)
        __attribute__((format(printf, 5, 0))) = 0;
    virtual bool IsEnabled(std::uint32_t level) = 0;
    virtual ~IQmLogger() = default;

    static void Log(IQmLogger* logger, std::uint32_t level, const char* format, ...)
        __attribute__((format(printf, 3, 4))) {
        va_list args;
        va_start(args, format);
        logger->VLog(level, format, args);
        va_end(args);
    }

    static void LogTag(IQmLogger* logger, const char* tag, const char* format, ...)
        __attribute__((format(printf, 3, 4))) {
        va_list args;
        va_start(args, format);
        logger->VLogTag(tag, format, args);
        va_end(args);
    }
};

using QmLoggerPtr = std::shared_ptr<IQmLogger>;
