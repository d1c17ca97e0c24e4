// The back end real programs use: each port's terminal is a Linux pseudo-terminal (of the
// service's own devpts instance where it can mount one, PtyInstance), and its COM link points at
// the terminal's slave.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/driver/BackEnd.h"
#include "platform/driver/PtyInstance.h"
#include "platform/driver/SlaveWatches.h"

namespace platform::driver {

class PtyBackEnd : public IBackEnd {
public:
    std::unique_ptr<ITerminal> CreateTerminal(const std::string& comName, EventLoop& loop,
                                              EventLoop& writeLoop, IProgramEvents& events,
                                              std::uint32_t& error) override;

private:
    // One per loop, shared by the terminals of that loop, which keep it while they live.
    std::mutex lock_;
    std::map<const EventLoop*, std::weak_ptr<SlaveWatches>> watches_;
    std::shared_ptr<PtyInstance> ptys_;  // taken with the first terminal
};

}  // namespace platform::driver
