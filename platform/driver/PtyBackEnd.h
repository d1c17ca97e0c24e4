// The back end real programs use: each port's terminal is a Linux pseudo-terminal, and its COM
// link points at the terminal's /dev/pts/N.
#pragma once

#include <memory>

#include "platform/driver/BackEnd.h"
#include "platform/driver/SlaveWatches.h"

namespace platform::driver {

class PtyBackEnd : public IBackEnd {
public:
    std::unique_ptr<ITerminal> CreateTerminal(const std::string& comName, EventLoop& loop,
                                              IProgramEvents& events,
                                              std::uint32_t& error) override;

private:
    // Shared by the terminals of the loop, which keep it while they live; on the loop thread.
    std::weak_ptr<SlaveWatches> watches_;
    const EventLoop* watchesLoop_ = nullptr;
};

}  // namespace platform::driver
