// The registry library's diagnostics: a logger that the host program may install, and the call
// through which every message of okvlib::reg goes. With no logger installed the messages go
// nowhere.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "common/ThreadSafe.h"

namespace okvlib {

class ILog {
public:
    // One message: a level (0 errors, 1 warnings) and a printf-style UTF-8 format. Called from
    // any thread.
    virtual void write(std::uint32_t level, const char* format, va_list args)
        __attribute__((format(printf, 3, 0))) = 0;
    virtual ~ILog() = default;
};

namespace reg {

// The process-wide hook; null until a logger is installed with set().
threadsafe<ILog*>& log_hook();

// Hands one message to the installed logger. True when a logger took it; false when none is
// installed or the logger failed (its exception is swallowed so that logging never fails the
// operation that logs).
bool log(std::uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace reg
}  // namespace okvlib
