// The process logger of the client library: set while the library state exists, and every log
// line of the library is skipped while there is none.
#pragma once

#include <cstdint>

#include "common/QmLogger.h"

namespace zelkapi {

// Sets the process logger, or clears it with null.
void SetProcessLogger(IQmLogger* logger);

// A levelled line on the process logger, when there is one.
void ApiLog(std::uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zelkapi
