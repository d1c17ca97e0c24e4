// The manager's log: levelled lines on the process logger, written only while it exists. The
// logger is set by main() once it is built and cleared before it is destroyed, after the model
// (and with it every thread of the client library that could log) has ended.
#pragma once

#include <cstdint>

#include "common/QmLogger.h"

namespace zelk {

void SetShellLogger(IQmLogger* logger);
IQmLogger* ShellLogger();

void ShellLog(std::uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The API error's name ("qmzelkErrorNoSuchPort"), from the client library's own table built in.
const char* ApiErrorName(std::uint32_t code);

}  // namespace zelk
