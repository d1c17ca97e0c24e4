/*
 * Binds the engine core to the chain of port engines and does the parallel plugging and unplugging
 * for it. The core calls the chain through CChain, which forwards to this engine, while the
 * engine's own commands go straight to the core. A batch of plugs is checked under the engine
 * mutex and then worked off by the calling thread and a few helpers, which share an index counter
 * and one countdown for each ring. Results and exceptions are left in the plug records or in a
 * result vector, and the helpers are joined before the batch returns.
 */
#include "src/service/engine/ZelkEngine.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <thread>

#include "dep/serlib/public_ptr/ZelkVirtualPortPtr.h"
#include "platform/driver/qmzelapi.h"
#include "src/service/portengine/ServiceLogger.h"

namespace {

constexpr std::uint32_t kLineProductInfo = 64;
// Plugs of one batch that run at once: each mostly waits for the driver, whose own loops do the
// work. More would gain little and grow the ports' pools for the burst.
constexpr std::size_t kParallelPlugs = 4;

void LogPlugFailure(const char* what, std::uint32_t which, const char* description) {
    if (g_pServiceLogger) {
        IQmLogger::Log(g_pServiceLogger.get(), IQmLogger::kError,
                       "CZelkEngine::PlugVirtualPorts: %s %u: Descr(\"%s\")", what, which,
                       description);
    }
}

// Tells the driver of a batch's ports for as long as they are being plugged, so that it spreads
// its threads for the whole batch.
class ExpectedPlugs {
public:
    explicit ExpectedPlugs(const std::vector<ZelkPortPlug*>& plugs) {
        std::vector<std::uint32_t> numbers;
        numbers.reserve(plugs.size());
        for (const ZelkPortPlug* plug : plugs) {
            numbers.push_back(plug->number);
        }
        platform::driver::ExpectPlugs(numbers);
    }
    // Runs on each way out of the batch, so the announced numbers do not outlive it.
    ~ExpectedPlugs() { platform::driver::ExpectPlugs({}); }
    ExpectedPlugs(const ExpectedPlugs&) = delete;
    ExpectedPlugs& operator=(const ExpectedPlugs&) = delete;
};

}  // namespace

// The core takes a reference to m_chain, which is why m_chain is declared and built first. The try
// block covers the body alone: a COkvException raised there is logged and the engine still comes
// into being, while an exception from the base class goes to the caller.
CZelkEngine::CZelkEngine()
    : CVirtualPortsEngine(kServiceName, kVersion, kProductCode, CZelkEngineCore::kDeviceDescription,
                          kInstancePrefix, kSkipPattern, 1, nullptr),
      m_chain(*this),
      m_core(m_chain, ZelkApiSide(), g_pServiceLogger) {
    try {
        if (QmZelSetProductInfo(kProductCode) == 0) {
            throw new COkvException("ZelkEngine", kLineProductInfo);
        }
        m_core.LoadConfiguration();
    } catch (COkvException* caught) {
        const auto e = okvlib::OwnException(caught);
        if (g_pServiceLogger) {
            IQmLogger::Log(g_pServiceLogger.get(), IQmLogger::kError,
                           "CZelkEngine::CZelkEngine:  (%u): Exception: Module(\"%s\"), Line(%d), "
                           "Desc(\"%s\"): Error = %u.",
                           93u, e->Module.c_str(), static_cast<int>(e->Line), e->Desc.c_str(),
                           e->Error);
        }
    }
}

CZelkEngine::~CZelkEngine() {
    // Saves, disables without touching EnableStatus, and stops the threads before anything of
    // this engine is taken apart.
    m_core.Shutdown();
}

void CZelkEngine::Start() {
    m_core.Start();
}

void CZelkEngine::EnumeratePorts(const std::string& /*skipPattern*/) {
    m_core.EnumeratePorts();
}

VirtualPortPtr CZelkEngine::CreatePortObject(std::uint32_t number, const char* /*portName*/,
                                             const std::string& plugText1,
                                             const std::string& deviceDescription,
                                             const std::string& productCode,
                                             std::uint32_t overlapped, const char* aliasFormat,
                                             std::uint32_t flag) {
    return std::make_shared<CZelkVirtualPort>(number, plugText1.c_str(), deviceDescription.c_str(),
                                              productCode.c_str(), overlapped, aliasFormat,
                                              g_pServiceLogger, flag);
}

std::shared_ptr<CSerialPort_Ptr> CZelkEngine::CChain::PlugVirtualPort(
    std::uint32_t number, const char* name, const char* reservedText, const char* deviceDescription,
    std::uint32_t overlapped, const char* overlappedNameFormat, std::uint32_t flag) {
    return m_engine.PlugVirtualPort(number, name, reservedText, deviceDescription, overlapped,
                                    overlappedNameFormat, flag);
}

void CZelkEngine::CChain::PlugVirtualPorts(
    std::vector<ZelkPortPlug>& plugs, const std::function<void(std::size_t ring)>& ringPlugged) {
    CZelkEngineLock lock(*this);
    std::size_t rings = 0;
    for (const ZelkPortPlug& plug : plugs) {
        // Ring indexes count from 0: plugs with rings 0, 0 and 1 give 2.
        rings = std::max(rings, plug.ring + 1);
    }
    std::vector<char> refused(rings, 0);
    for (ZelkPortPlug& plug : plugs) {
        try {
            // The refusals are sorted out before the first plug starts, while the mutex keeps the
            // port table still.
            m_engine.CheckPortFree(plug.number, plug.name, plug.overlapped);
        } catch (COkvException* caught) {
            plug.tried = true;
            plug.thrown.reset(caught);
            // One refused port takes its whole ring out of the batch. The partner is not tried and
            // keeps tried false, which tells PlugRingPort that it holds no result for it.
            refused[plug.ring] = 1;
        }
    }
    // The ports still to be tried of each ring.
    std::vector<std::atomic<std::size_t>> left(rings);
    std::vector<ZelkPortPlug*> free;
    free.reserve(plugs.size());
    for (ZelkPortPlug& plug : plugs) {
        if (refused[plug.ring] == 0) {
            free.push_back(&plug);
            // The countdowns are complete before a worker starts; otherwise a ring could reach 0
            // while one of its ports was still waiting.
            ++left[plug.ring];
        }
    }
    const auto report = [&ringPlugged](std::size_t ring) {
        if (!ringPlugged) {
            return;
        }
        // The callback may run on a helper thread, where an escaping exception would end the
        // process.
        try {
            ringPlugged(ring);
        } catch (const std::exception& failure) {
            LogPlugFailure("ring", static_cast<std::uint32_t>(ring), failure.what());
        }
    };
    // No port of a refused ring reaches the workers, so its countdown would never report it.
    for (std::size_t ring = 0; ring < rings; ++ring) {
        if (refused[ring] != 0) {
            report(ring);
        }
    }
    // The plugs wait for the driver: port lists and other commands go on meanwhile.
    lock.Unlock();
    const ExpectedPlugs expected(free);
    std::atomic<std::size_t> next{0};
    const auto work = [this, &free, &next, &left, &report] {
        // The atomic increment gives each index to exactly one thread, so a plug record has one
        // writer.
        for (std::size_t i = next++; i < free.size(); i = next++) {
            ZelkPortPlug& plug = *free[i];
            plug.tried = true;
            try {
                plug.port = m_engine.CVirtualPortsEngineBase::PlugVirtualPort(
                    plug.number, plug.name, plug.reservedText, plug.deviceDescription,
                    plug.overlapped, plug.overlappedNameFormat, plug.flag);
                // Read at once and on the plugging thread; the thread that builds the ring finds
                // the error in the record.
                plug.error = plug.port ? platform::ERROR_SUCCESS : platform::GetLastError();
            } catch (COkvException* caught) {
                plug.thrown.reset(caught);
            } catch (const std::exception& failure) {
                plug.port.reset();
                plug.error = platform::ERROR_NOT_ENOUGH_MEMORY;
                LogPlugFailure("port", plug.number, failure.what());
            }
            // Exactly one thread brings the countdown to 0. By then the results of the ring's
            // other port are written and visible to it, so it can build the ring.
            if (--left[plug.ring] == 0) {
                report(plug.ring);
            }
        }
    };
    // This thread plugs too; without threads to help it, it plugs them all.
    std::vector<std::thread> helpers;
    // The calling thread is one of the workers: 2 free ports give 1 helper, 10 give 3. The empty
    // batch is split off because 0 - 1 would wrap around to a huge count.
    const std::size_t wanted = free.empty() ? 0 : std::min(kParallelPlugs, free.size()) - 1;
    for (std::size_t i = 0; i < wanted; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::exception& failure) {
            LogPlugFailure("helper thread", static_cast<std::uint32_t>(i), failure.what());
            break;
        }
    }
    work();
    for (std::thread& helper : helpers) {
        // The workers use this method's locals by reference, so none may outlive the call.
        helper.join();
    }
}

std::vector<std::unique_ptr<COkvException>> CZelkEngine::CChain::UnplugVirtualPorts(
    const std::vector<std::uint32_t>& numbers) {
    // One slot for each number, sized before the threads start, so they write to different
    // elements without a lock. A slot left null means that no COkvException was thrown for that
    // number.
    std::vector<std::unique_ptr<COkvException>> thrown(numbers.size());
    const auto unplug = [this, &numbers, &thrown](std::size_t i) {
        try {
            m_engine.CVirtualPortsEngine::UnplugVirtualPort(0xFFFFFFFF, numbers[i], 0);
        } catch (COkvException* caught) {
            thrown[i].reset(caught);
        }
    };
    std::vector<std::thread> helpers;
    // Slot 0 is kept for the calling thread. If the thread for slot 2 of 4 cannot be made, next
    // stays at 2 and the last loop unplugs 2 and 3 here.
    std::size_t next = 1;
    for (; next < numbers.size(); ++next) {
        try {
            helpers.emplace_back(unplug, next);
        } catch (const std::exception& failure) {
            LogPlugFailure("unplug helper thread", numbers[next], failure.what());
            break;
        }
    }
    if (!numbers.empty()) {
        unplug(0);
    }
    // Those no thread was made for.
    for (; next < numbers.size(); ++next) {
        unplug(next);
    }
    for (std::thread& helper : helpers) {
        helper.join();
    }
    return thrown;
}

std::shared_ptr<CSerialPort_Ptr> CZelkEngine::CChain::FindPort(std::uint32_t number) {
    return m_engine.FindPort(number);
}

bool CZelkEngine::CChain::ReadPortStatus(std::uint32_t number, ZelkPlugPortStatus* status) {
    const VirtualPortPtr port = m_engine.FindPort(number);
    // False leaves the status as the caller passed it.
    if (!port) {
        return false;
    }
    status->stateMask = port->StateMask();
    status->processId = port->OpenerProcessId();
    status->overlapped = port->HasSavedDosName() != 0 ? 1 : 0;
    return true;
}
