// Shared by the pipe sources. Internal to platform/.
#pragma once

#include <sys/un.h>

#include <cstdint>
#include <string>

#include "platform/pipe.h"

namespace platform::detail {

enum class WaitResult { Ready, Stopped, TimedOut, Failed };

// Waits until the descriptor reports one of the poll events, the stop signal (may be null) is
// set, or the time-out (INFINITE for none) passes. Failed leaves the reason in the last error.
WaitResult WaitForDescriptor(int fd, short events, const StopSignal* stop, std::uint32_t timeoutMs);

// False when the path does not fit a socket address.
bool FillSocketAddress(const std::string& path, sockaddr_un* address);

}  // namespace platform::detail
