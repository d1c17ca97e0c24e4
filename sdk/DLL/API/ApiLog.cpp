/*
 * Keeps one process-wide logger in an atomic pointer and passes printf-style lines on to it, or
 * drops them while the pointer is null.
 */
#include "sdk/DLL/API/ApiLog.h"

#include <atomic>
#include <cstdarg>

namespace zelkapi {

namespace {

std::atomic<IQmLogger*> g_processLogger{nullptr};

}  // namespace

void SetProcessLogger(IQmLogger* logger) {
    g_processLogger = logger;
}

void ApiLog(std::uint32_t level, const char* format, ...) {
    // Loaded once, so the null check and the call below use the same pointer.
    IQmLogger* logger = g_processLogger.load();
    if (logger == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    logger->VLog(level, format, args);
    va_end(args);
}

}  // namespace zelkapi
