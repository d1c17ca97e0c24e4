// The driver session behind the bus handle: the I/O threads, the back end, the link folder, the
// plugged ports and the plug requests still to complete.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/driver/BackEnd.h"
#include "platform/driver/EventLoop.h"
#include "platform/driver/LinkRelay.h"
#include "platform/driver/LoopPlan.h"
#include "platform/driver/PortLinks.h"
#include "platform/io.h"

namespace platform::driver {

class ApplicationFace;
class DriverPort;

class DriverSession : public std::enable_shared_from_this<DriverSession> {
public:
    DriverSession(std::shared_ptr<IBackEnd> backEnd, std::shared_ptr<IPortPublisher> publisher);
    ~DriverSession();

    // The I/O loops a session of this process runs, from the cores it may use.
    static std::size_t LoopCount();

    // Sweeps stale links, starts the I/O thread and registers the bus; a Windows error number.
    std::uint32_t Start();
    // Unplugs everything, completes what is pending, stops the thread and closes the bus handle.
    void Close();

    HANDLE Bus() const { return bus_; }
    void SetProductCode(std::string code);

    // Plugs the port and starts its completion; ERROR_IO_PENDING when it was started.
    std::uint32_t Plug(const std::string& comName, std::uint32_t* driverIndex,
                       OVERLAPPED* overlapped);
    std::uint32_t Unplug(std::uint32_t driverIndex);
    // The numbers of ports about to be plugged together (LoopPlan::Expect); an empty list once
    // they are.
    void ExpectPlugs(const std::vector<std::uint32_t>& portNumbers);
    std::uint32_t IndexOf(const std::string& comName) const;
    std::shared_ptr<DriverPort> FindPort(const std::string& comName) const;

    // Runs the call on the bus's thread; false when the session is closing. A port's own calls
    // run on its loop (DriverPort::Loop).
    bool Run(const std::function<void()>& task) { return busLoop_->Run(task); }

    // The bus: the completion of a plug request, and its cancel.
    void CompletePlug(OVERLAPPED* overlapped);
    std::uint32_t CancelPlug(OVERLAPPED* overlapped);

private:
    struct PendingPlug {
        std::uint32_t index;
        std::uint32_t* driverIndex;
    };
    class BusDevice;

    void RemovePort(std::uint32_t index);

    const std::shared_ptr<IBackEnd> backEnd_;
    const std::shared_ptr<IPortPublisher> publisher_;
    const LinkFolder links_;
    // Moves the ports' links at programs' opens, ahead of their loops.
    const std::shared_ptr<LinkRelay> relay_ = std::make_shared<LinkRelay>();
    // The I/O threads: a small fixed set, the ports spread over them by pair (plan_).
    const std::vector<std::shared_ptr<EventLoop>> loops_;
    // The bus's own thread: plug completions and aborts. It carries no port, so a completion
    // never waits behind the data of ports that stream.
    const std::shared_ptr<EventLoop> busLoop_;
    std::shared_ptr<BusDevice> busDevice_;
    HANDLE bus_ = nullptr;

    mutable std::mutex lock_;  // guards what follows
    std::string productCode_;
    std::uint32_t nextIndex_ = 0;
    std::map<std::uint32_t, std::shared_ptr<DriverPort>> ports_;
    // The index in ports_ of each port's COM name: a look-up by name is asked for every plug.
    std::map<std::string, std::uint32_t> indexByName_;
    std::map<OVERLAPPED*, PendingPlug> plugs_;
    std::set<std::string> names_;  // of the ports plugged or being plugged
    LoopPlan plan_;                // the loops of the ports plugged or being plugged
};

}  // namespace platform::driver
