#include "platform/driver/DriverSession.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include <vector>

#include "platform/driver/DriverPort.h"
#include "platform/driver/LinkGuard.h"
#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/sync.h"

namespace platform::driver {

namespace {

// The processors this process may run on (its affinity, which a cpuset or taskset narrows).
unsigned UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<std::shared_ptr<EventLoop>> MakeLoops() {
    const std::size_t count = DriverSession::LoopCount();
    std::vector<std::shared_ptr<EventLoop>> loops;
    for (std::size_t i = 0; i < count; ++i) {
        loops.push_back(std::make_shared<EventLoop>());
    }
    return loops;
}

}  // namespace

// The bus device: plug requests complete through it; it is neither read nor written.
class DriverSession::BusDevice : public IoDevice {
public:
    explicit BusDevice(std::weak_ptr<DriverSession> session) : session_(std::move(session)) {}

    std::uint32_t StartRead(void*, std::uint32_t, OVERLAPPED*) override {
        return ERROR_INVALID_FUNCTION;
    }
    std::uint32_t StartWrite(const void*, std::uint32_t, OVERLAPPED*) override {
        return ERROR_INVALID_FUNCTION;
    }
    std::uint32_t CancelPending(OVERLAPPED* overlapped) override {
        auto session = session_.lock();
        return session ? session->CancelPlug(overlapped) : ERROR_NOT_FOUND;
    }

    void Started(OVERLAPPED* overlapped) { MarkPending(overlapped); }
    void Finish(OVERLAPPED* overlapped, std::uint32_t error, std::uint64_t bytes) {
        Complete(overlapped, error, bytes);
    }

private:
    const std::weak_ptr<DriverSession> session_;
};

// One loop for two cores, at most eight. A streaming pair keeps more threads busy than its loop:
// its two programs and the kernel's flush work of its two terminals, which run on the cores the
// loops leave free; a loop that serves several busy ports takes them all in one wake-up. Idle
// loops cost a sleeping thread each, whatever the number of ports.
std::size_t DriverSession::LoopCount() {
    return std::clamp(UsableCores() / 2, 1u, 8u);
}

DriverSession::DriverSession(std::shared_ptr<IBackEnd> backEnd,
                             std::shared_ptr<IPortPublisher> publisher)
    : backEnd_(std::move(backEnd)),
      publisher_(std::move(publisher)),
      links_(FolderPath(Folder::PortLinks)),
      loops_(MakeLoops()),
      busLoop_(std::make_shared<EventLoop>()),
      plan_(loops_.size()) {}

DriverSession::~DriverSession() {
    Close();
}

std::uint32_t DriverSession::Start() {
    // Links an earlier run left behind go before anything looks at the folder.
    links_.SweepStale();
    ArmLinkGuard();  // the folder is this process's from here on
    for (const auto& loop : loops_) {
        const std::uint32_t error = loop->Start();
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    const std::uint32_t error = busLoop_->Start();
    if (error != ERROR_SUCCESS) {
        return error;
    }
    busDevice_ = std::make_shared<BusDevice>(weak_from_this());
    bus_ = RegisterDevice(busDevice_);
    return bus_ != nullptr ? ERROR_SUCCESS : GetLastError();
}

void DriverSession::Close() {
    std::vector<OVERLAPPED*> plugs;
    std::map<std::uint32_t, std::shared_ptr<DriverPort>> ports;
    {
        std::lock_guard guard(lock_);
        for (const auto& [overlapped, plug] : plugs_) {
            plugs.push_back(overlapped);
        }
        plugs_.clear();
        names_.clear();
        plan_ = LoopPlan(loops_.size());
        ports.swap(ports_);
        indexByName_.clear();
    }
    for (auto& [index, port] : ports) {
        port->Loop().Run([&] { port->Unplug(); });
    }
    busLoop_->Run([&] {
        for (OVERLAPPED* overlapped : plugs) {
            busLoop_->Post([bus = busDevice_, overlapped] {
                bus->Finish(overlapped, ERROR_OPERATION_ABORTED, 0);
            });
        }
    });
    for (const auto& loop : loops_) {
        loop->Stop();
    }
    busLoop_->Stop();
    if (bus_ != nullptr) {
        CloseObjectHandle(bus_);
        bus_ = nullptr;
    }
}

void DriverSession::SetProductCode(std::string code) {
    std::lock_guard guard(lock_);
    productCode_ = std::move(code);
}

void DriverSession::ExpectPlugs(const std::vector<std::uint32_t>& portNumbers) {
    std::lock_guard guard(lock_);
    plan_.Expect(portNumbers);
}

std::uint32_t DriverSession::Plug(const std::string& comName, std::uint32_t* driverIndex,
                                  OVERLAPPED* overlapped) {
    std::uint32_t index = 0;
    LoopPlan::Loops loops;
    {
        std::lock_guard guard(lock_);
        if (plugs_.count(overlapped) != 0) {
            return ERROR_INVALID_PARAMETER;
        }
        if (!names_.insert(comName).second) {
            return ERROR_ALREADY_EXISTS;
        }
        index = nextIndex_++;
        loops = plan_.Take(comName);
    }
    // A pair's ends get two loops while loops are to spare, one loop for both once they are
    // shared (LoopPlan). Either way each direction runs whole on one thread: a port's program is
    // read on its own loop, and the write toward the peer is taken on that same loop.
    const std::shared_ptr<EventLoop>& loop = loops_[loops.own];
    const std::shared_ptr<EventLoop>& writeLoop = loops_[loops.write];
    auto port =
        std::make_shared<DriverPort>(loop, writeLoop, index, comName, links_, publisher_, relay_);
    std::uint32_t error = ERROR_NOT_CONNECTED;
    if (loop->Run([&] { error = port->Plug(*backEnd_); }) && error != ERROR_SUCCESS) {
        loop->Run([&] { port->Unplug(); });
    }
    if (error != ERROR_SUCCESS) {
        std::lock_guard guard(lock_);
        plan_.Release(comName);
        names_.erase(comName);
        return error;
    }
    busDevice_->Started(overlapped);
    {
        std::lock_guard guard(lock_);
        ports_.emplace(index, port);
        indexByName_[comName] = index;
        plugs_.emplace(overlapped, PendingPlug{index, driverIndex});
    }
    std::weak_ptr<DriverSession> self = weak_from_this();
    busLoop_->Post([self, overlapped] {
        if (auto session = self.lock()) {
            session->CompletePlug(overlapped);
        }
    });
    return ERROR_IO_PENDING;
}

void DriverSession::CompletePlug(OVERLAPPED* overlapped) {
    {
        std::lock_guard guard(lock_);
        const auto it = plugs_.find(overlapped);
        if (it == plugs_.end()) {
            return;  // cancelled meanwhile
        }
        *it->second.driverIndex = it->second.index;
        plugs_.erase(it);
    }
    busDevice_->Finish(overlapped, ERROR_SUCCESS, sizeof(std::uint32_t));
}

std::uint32_t DriverSession::CancelPlug(OVERLAPPED* overlapped) {
    std::vector<std::pair<OVERLAPPED*, std::uint32_t>> cancelled;
    {
        std::lock_guard guard(lock_);
        for (auto it = plugs_.begin(); it != plugs_.end();) {
            if (overlapped != nullptr && it->first != overlapped) {
                ++it;
                continue;
            }
            cancelled.emplace_back(it->first, it->second.index);
            it = plugs_.erase(it);
        }
    }
    if (cancelled.empty()) {
        return ERROR_NOT_FOUND;
    }
    for (const auto& [plug, index] : cancelled) {
        RemovePort(index);
        // Never inside the cancel call: the canceller may hold locks its completion handler takes.
        std::weak_ptr<DriverSession> self = weak_from_this();
        busLoop_->Post([self, plug = plug] {
            if (auto session = self.lock()) {
                session->busDevice_->Finish(plug, ERROR_OPERATION_ABORTED, 0);
            }
        });
    }
    return ERROR_SUCCESS;
}

void DriverSession::RemovePort(std::uint32_t index) {
    std::shared_ptr<DriverPort> port;
    {
        std::lock_guard guard(lock_);
        const auto it = ports_.find(index);
        if (it == ports_.end()) {
            return;
        }
        port = it->second;
        ports_.erase(it);
        indexByName_.erase(port->ComName());
    }
    port->Loop().Run([&] { port->Unplug(); });
    std::lock_guard guard(lock_);
    plan_.Release(port->ComName());
    names_.erase(port->ComName());
}

std::uint32_t DriverSession::Unplug(std::uint32_t driverIndex) {
    {
        std::lock_guard guard(lock_);
        if (ports_.count(driverIndex) == 0) {
            return ERROR_NOT_FOUND;
        }
        // A plug still in flight is over: its completion reports the abort.
        for (auto it = plugs_.begin(); it != plugs_.end(); ++it) {
            if (it->second.index == driverIndex) {
                OVERLAPPED* plug = it->first;
                plugs_.erase(it);
                std::weak_ptr<DriverSession> self = weak_from_this();
                busLoop_->Post([self, plug] {
                    if (auto session = self.lock()) {
                        session->busDevice_->Finish(plug, ERROR_OPERATION_ABORTED, 0);
                    }
                });
                break;
            }
        }
    }
    RemovePort(driverIndex);
    return ERROR_SUCCESS;
}

std::uint32_t DriverSession::IndexOf(const std::string& comName) const {
    std::lock_guard guard(lock_);
    const auto found = indexByName_.find(comName);
    return found != indexByName_.end() ? found->second : 0xFFFFFFFFu;
}

std::shared_ptr<DriverPort> DriverSession::FindPort(const std::string& comName) const {
    std::lock_guard guard(lock_);
    const auto found = indexByName_.find(comName);
    return found != indexByName_.end() ? ports_.at(found->second) : nullptr;
}

}  // namespace platform::driver
