// The back end real programs use: each port's terminal is a Linux pseudo-terminal (of the
// service's own devpts instance where it can mount one, PtyInstance), and its COM link points at
// the terminal's slave.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/driver/BackEnd.h"
#include "platform/driver/OpenerScan.h"
#include "platform/driver/PtyInstance.h"
#include "platform/driver/PtySupply.h"
#include "platform/driver/SlaveWatches.h"

namespace platform::driver {

class PtyBackEnd : public IBackEnd {
public:
    explicit PtyBackEnd(PtySupply supply = PtySupply()) : supply_(std::move(supply)) {}

    std::unique_ptr<ITerminal> CreateTerminal(const std::string& comName, EventLoop& loop,
                                              EventLoop& writeLoop, IProgramEvents& events,
                                              std::uint32_t& error) override;

private:
    // Read at each plug: a port is refused rather than take the machine's last terminals.
    const PtySupply supply_;
    // One per loop, shared by the terminals of that loop, which keep it while they live.
    std::mutex lock_;
    std::map<const EventLoop*, std::weak_ptr<SlaveWatches>> watches_;
    std::shared_ptr<PtyInstance> ptys_;  // taken with the first terminal
    // Looks for the programs that open the terminals, for all of them; and apart, for the locks
    // they take, so that a look for a lock never waits behind a scan of every process.
    const std::shared_ptr<OpenerScan> scan_ = std::make_shared<OpenerScan>();
    const std::shared_ptr<OpenerScan> lockScan_ = std::make_shared<OpenerScan>();
};

}  // namespace platform::driver
