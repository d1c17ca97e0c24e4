// The back end real programs use: each port's terminal is a Linux pseudo-terminal, and its COM
// link points at the terminal's /dev/pts/N.
#pragma once

#include <memory>

#include "platform/driver/BackEnd.h"

namespace platform::driver {

class PtyBackEnd : public IBackEnd {
public:
    std::unique_ptr<ITerminal> CreateTerminal(const std::string& comName, EventLoop& loop,
                                              IProgramEvents& events,
                                              std::uint32_t& error) override;
};

}  // namespace platform::driver
