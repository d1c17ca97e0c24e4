/*
 * Forwards printf-style log lines to one process-wide logger held in an atomic pointer, and drops
 * them while none is set.
 */
#include "src/shell/ShellLog.h"

#include <atomic>
#include <cstdarg>

#include "sdk/DLL/API/ApiErrors.h"

namespace zelk {

namespace {

std::atomic<IQmLogger*> g_shellLogger{nullptr};

}  // namespace

void SetShellLogger(IQmLogger* logger) {
    g_shellLogger = logger;
}

IQmLogger* ShellLogger() {
    return g_shellLogger.load();
}

void ShellLog(std::uint32_t level, const char* format, ...) {
    // Loaded once, so the null check and the call use the same pointer even if another thread
    // clears it meanwhile.
    IQmLogger* logger = g_shellLogger.load();
    if (logger == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    logger->VLog(level, format, args);
    va_end(args);
}

const char* ApiErrorName(std::uint32_t code) {
    return zelkapi::QmZelkErrorCodeName(code);
}

}  // namespace zelk
