/*
 * Runs the commands on pairs and loopbacks and keeps three things in step: the saved list, the
 * in-memory connections and the live rings of ports. A command takes its place in the gate first
 * and the engine mutex second; adds and single removals release the mutex while they save or plug,
 * relying on their claimed numbers to keep the checked state true. Enabling, removing everything
 * and shutting down hold the whole gate instead. A ring is plugged, linked in a circle and
 * recorded by number, and a step that fails undoes what went before or logs it. Clients are told
 * of changes through the API side.
 */
#include "src/service/engine/ZelkEngineCore.h"

#include <algorithm>
#include <cstdarg>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/errors.h"
#include "platform/process.h"
#include "src/service/ServiceSettings.h"
#include "src/service/engine/ZelkPortRecords.h"

using okvlib::OwnException;
using tandemix::protocol::QmZelkPair;
using tandemix::protocol::QmZelkPortRecord;

namespace {

// Given as the index when a port is to be unplugged by its number.
constexpr std::uint32_t kNoIndex = 0xFFFFFFFF;

// Where the engine raises its own errors; reported as the error's line.
constexpr std::uint32_t kLinePlugLow = 923;
constexpr std::uint32_t kLinePlugHigh = 932;
constexpr std::uint32_t kLineUpdatePair1 = 1025;
constexpr std::uint32_t kLineUpdatePair2 = 1030;
constexpr std::uint32_t kLinePlugLoopback = 1076;
constexpr std::uint32_t kLineUpdateLoopback = 1151;
constexpr std::uint32_t kLineUnplugPairNode = 1190;
constexpr std::uint32_t kLineUnplugPairLow = 1195;
constexpr std::uint32_t kLineUnplugPairHigh = 1201;
constexpr std::uint32_t kLineUnplugLoopbackNode = 1225;
constexpr std::uint32_t kLineUnplugLoopbackLoop = 1230;
constexpr std::uint32_t kLineUnplugLoopbackPort = 1235;
// Failed saves and the update-check write.
constexpr std::uint32_t kLineSaveAddPair = 290;
constexpr std::uint32_t kLineSaveAddLoopback = 410;
constexpr std::uint32_t kLineSaveRemovePair = 480;
constexpr std::uint32_t kLineSaveRemoveLoopback = 540;
constexpr std::uint32_t kLineSaveRemoveAll = 580;
constexpr std::uint32_t kLineCheckForNewVersion = 1620;
// Standard-library failures (memory) on the way of a plug.
constexpr std::uint32_t kLinePlugPairMemory = 960;
constexpr std::uint32_t kLinePlugLoopbackMemory = 1090;

const char* EnableWord(std::uint32_t value) {
    return value != 0 ? "enable" : "disable";
}

// Applies a record's settings to a live port: bitrate emulation, then the pinout.
void ApplySettings(CSerialPort_Ptr& port, const QmZelkPair& record, std::uint32_t pinout) {
    port.SetRealSpeed(record.BitrateEmulation);
    port.SetPinout(pinout, record.DtrToDcd, record.DtrToRi);
}

}  // namespace

// The parameter is empty once it has been moved from, so m_store takes its raw pointer from
// m_pLogger. That makes it a rule that m_pLogger is initialised before m_store.
CZelkEngineCore::CZelkEngineCore(IZelkPortEngine& ports, CZelkApiSidePointer& apiSide,
                                 QmLoggerPtr logger)
    : m_ports(ports), m_apiSide(apiSide), m_pLogger(std::move(logger)), m_store(m_pLogger.get()) {}

void CZelkEngineCore::Log(std::uint32_t level, const char* format, ...) {
    if (!m_pLogger) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_pLogger->VLog(level, format, args);
    va_end(args);
}

// The where and line arguments name the place that caught the exception; the module and line
// inside it name the place that raised it.
void CZelkEngineCore::LogException(const char* where, std::uint32_t line, const COkvException& e) {
    Log(IQmLogger::kError,
        "%s:  (%u): Exception: Module(\"%s\"), Line(%d), Desc(\"%s\"): Error = %u.", where, line,
        e.Module.c_str(), static_cast<int>(e.Line), e.Desc.c_str(), e.Error);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

void CZelkEngineCore::LoadConfiguration() {
    Log(IQmLogger::kDebug, "CZelkEngine::CZelkEngine:  (%u): Retreave Zelk port settings...",
        __LINE__);
    CZelkEngineLock lock(m_ports);
    m_store.Load(m_connections.Map());
}

void CZelkEngineCore::Start() {
    // The threads have to run before the wait, as they do the enumeration it waits for.
    m_ports.Run();
    m_ports.WaitFirstEnumeration(kFirstEnumerationWaitMs);
}

void CZelkEngineCore::Shutdown() {
    // A second call does nothing, so the state is not saved again and the threads are not stopped
    // twice.
    if (m_shutDown) {
        return;
    }
    m_shutDown = true;
    // Held to the end of the shutdown. Enable below takes the whole gate again, which the gate
    // allows to the thread that holds it.
    const CZelkCommandGate::Whole whole = m_gate.HoldWhole();
    try {
        CZelkEngineLock lock(m_ports);
        // If the list was never loaded, the map in memory says nothing about the stored one, and
        // saving it would overwrite the stored pairs.
        if (m_store.HoldsStoredList()) {
            const ZelkConnectionMap held = m_connections.Map();
            m_store.Commit([&held](CZelkConnections& stored) { stored = CZelkConnections(held); },
                           __LINE__);
        } else {
            Log(IQmLogger::kError,
                "CZelkEngine::~CZelkEngine:  (%u): PortsList was never loaded; the stored value "
                "is left as it is.",
                __LINE__);
        }
    } catch (COkvException* caught) {
        const auto e = OwnException(caught);
        LogException("CZelkEngine::~CZelkEngine", __LINE__, *e);
    }
    // Has to come before Enable(0): with the stopping flag set, Enable leaves the stored enable
    // setting alone, so stopping the service does not turn the ports off for its next start.
    m_ports.SetStopping();
    Enable(0);
    try {
        m_ports.StopThreads();
    } catch (COkvException* caught) {
        const auto e = OwnException(caught);
        LogException("CZelkEngine::~CZelkEngine", __LINE__, *e);
    }
    Log(IQmLogger::kDebug, "CZelkEngine::~CZelkEngine: (%u): End.", __LINE__);
}

// ---------------------------------------------------------------------------------------------
// Pairs and loopbacks

void CZelkEngineCore::AddPair(const QmZelkPair* record) {
    // Comes before the copy below, because record may be null until this check has passed.
    CZelkConnections::CheckPairArguments(record);
    const QmZelkPair r = *record;
    Log(IQmLogger::kInfo,
        "CZelkEngine::AddPair:  (%u): Create pair. PortNo: %u, ConnectedPortNo: %u...", __LINE__,
        r.PortNo1, r.PortNo2);
    // The claim lasts until the method returns. ApplyAdd lets go of the engine mutex while it
    // plugs and saves, and the claim is what keeps other commands off both numbers during that
    // time.
    const CZelkCommandGate::Claim claim = m_gate.ClaimNumbers({r.PortNo1, r.PortNo2});
    ApplyAdd(r, false);
    Log(IQmLogger::kInfo,
        "CZelkEngine::AddPair:  (%u): Create pair. PortNo: %u, ConnectedPortNo: %u. Created",
        __LINE__, r.PortNo1, r.PortNo2);
}

void CZelkEngineCore::AddLoopback(const QmZelkPair* record) {
    Log(IQmLogger::kDebug, "CZelkEngine::AddLoopback:  (%u): ...", __LINE__);
    CZelkConnections::CheckLoopbackArguments(record);
    const QmZelkPair r = *record;
    // PortNo2 is 0 for a loopback, so there is one number to claim.
    const CZelkCommandGate::Claim claim = m_gate.ClaimNumbers({r.PortNo1});
    Log(IQmLogger::kInfo, "CZelkEngine::AddLoopback:  (%u): Create loopback. PortNo: %u...",
        __LINE__, r.PortNo1);
    ApplyAdd(r, true);
    Log(IQmLogger::kInfo, "CZelkEngine::AddLoopback:  (%u): Create loopback. PortNo: %u. Created",
        __LINE__, r.PortNo1);
}

// Carries out an add in three stages: check under the mutex, plug and save without it, then record
// under it again. The connections in memory change last, so an add that fails leaves them as they
// were. The caller must hold the claim on the record's numbers.
void CZelkEngineCore::ApplyAdd(const QmZelkPair& r, bool loopback) {
    bool isNew = false;
    QmZelkPair previous{};
    bool enabled = false;
    {
        CZelkEngineLock lock(m_ports);
        isNew = loopback ? m_connections.CheckAddLoopback(r) : m_connections.CheckAddPair(r);
        // Kept for undoing a change of settings. When the record is new there is nothing to go
        // back to and it stays empty.
        previous = isNew ? QmZelkPair{} : *m_connections.Find(r.PortNo1);
        enabled = m_ports.GetEnabledFlag() != 0;
        // Adding a stored pair or loopback again changes its settings on the live ports at once.
        // While the engine is disabled there are no live ports to change, so the new settings are
        // just saved and stored.
        if (enabled && !isNew) {
            loopback ? UpdateLoopbackSettings(&r) : UpdatePairSettings(&r);
        }
    }
    BuiltRing ring;
    // One function makes the change both in the saved list and, after the save, in m_connections,
    // so the two cannot drift apart.
    const auto store = [&r, loopback](CZelkConnections& connections) {
        loopback ? connections.StoreLoopback(r) : connections.StorePair(r);
    };
    // Two ways lead to the plain save: the engine is disabled, or the record was already stored.
    // Only a new ring on an enabled engine has ports to plug.
    if (enabled && isNew) {
        PlugNewRingWhileSaving(r, loopback, store, &ring);
    } else {
        try {
            m_store.Commit(store, loopback ? kLineSaveAddLoopback : kLineSaveAddPair);
        } catch (COkvException* caught) {
            auto e = OwnException(caught);
            LogNotSaved(r, loopback, e->Error);
            // Enabled in this branch means that the record was already stored, so previous holds
            // the old settings, and the null ring tells UndoAdd to put them back on the live
            // ports.
            if (enabled) {
                UndoAdd(r, nullptr, previous, loopback);
            }
            // release() gives the exception up to the throw; without it the unique_ptr would free
            // the object that the next handler is about to read.
            throw e.release();
        }
    }
    {
        // The record and its ring nodes go in under one lock, so a reader holding the mutex does
        // not find a new ring's nodes without its record.
        CZelkEngineLock lock(m_ports);
        store(m_connections);
        if (ring.node) {
            RecordRing(r, ring);
        }
    }
    // Sent after the mutex is released but with the numbers still claimed, so another command on
    // them cannot get its message in first.
    SendToApiPortChanged(IZelkApiSide::kPortAdded, r.PortNo1, 0);
}

// Runs the save on a second thread while this one plugs, so the add takes about as long as the
// slower of the two. Both must succeed: if the plug fails, a finished save is taken back; if the
// save fails, the plugged ring is undone. In either case the caller gets an exception and must not
// record the ring.
void CZelkEngineCore::PlugNewRingWhileSaving(const QmZelkPair& r, bool loopback,
                                             const CZelkPairStore::Change& store, BuiltRing* ring) {
    const std::uint32_t line = loopback ? kLineSaveAddLoopback : kLineSaveAddPair;
    const auto plug = [&] {
        PluggedAhead ahead;
        // Passing ring makes the builders hand the finished ring back instead of writing to the
        // node maps, which must not be touched here because the engine mutex is not held.
        loopback ? PlugLoopbackRing(r, ahead, ring) : PlugPairRing(r, ahead, ring);
    };
    // What stopped the save: its error, or anything else it threw (handed on as it is).
    std::unique_ptr<COkvException> notSaved;
    std::exception_ptr saveFailure;
    const auto save = [&] {
        // Nothing may escape from this function, as it can run as a thread of its own and an
        // exception leaving a thread ends the process. The results are read after the join, so
        // they need no lock.
        try {
            m_store.Commit(store, line);
        } catch (COkvException* caught) {
            notSaved = OwnException(caught);
        } catch (...) {
            saveFailure = std::current_exception();
        }
    };
    std::thread saver;
    try {
        saver = std::thread(save);
    } catch (const std::exception& failure) {
        // No thread for the save: it follows the plug.
        Log(IQmLogger::kError, "CZelkEngine::AddPair:  (%u): Descr(\"%s\")", __LINE__,
            failure.what());
    }
    try {
        plug();
    } catch (...) {
        // The thread has to be joined before the exception leaves, since destroying a joinable
        // std::thread ends the process and the save uses this method's locals.
        if (saver.joinable()) {
            saver.join();
            // Only a save that went through has to be taken back. One that failed has its error
            // kept in a variable, and without a thread the save has not started yet.
            if (!notSaved && !saveFailure) {
                TakeBackStored(r, loopback, line);
            }
        }
        throw;
    }
    // If no thread could be made, the save runs here, after the plug.
    if (saver.joinable()) {
        saver.join();
    } else {
        save();
    }
    if (notSaved) {
        LogNotSaved(r, loopback, notSaved->Error);
        // The ring is passed, so UndoAdd unplugs its ports and does not look at the empty previous
        // record.
        UndoAdd(r, ring, QmZelkPair{}, loopback);
        throw notSaved.release();
    }
    // Anything other than a COkvException undoes the ring in the same way and then reaches the
    // caller with its own type.
    if (saveFailure) {
        UndoAdd(r, ring, QmZelkPair{}, loopback);
        std::rethrow_exception(saveFailure);
    }
}

// Removes a record again that was saved while its ports failed to plug. A COkvException here is
// logged and not thrown, so that the caller gets the error of the plug, which is the cause.
void CZelkEngineCore::TakeBackStored(const QmZelkPair& r, bool loopback, std::uint32_t line) {
    try {
        m_store.Commit(
            [&r, loopback](CZelkConnections& stored) {
                loopback ? stored.EraseLoopback(r.PortNo1) : stored.ErasePair(r.PortNo1, r.PortNo2);
            },
            line);
    } catch (COkvException* caught) {
        const auto e = OwnException(caught);
        LogException(loopback ? "CZelkEngine::AddLoopback" : "CZelkEngine::AddPair", __LINE__, *e);
    }
}

void CZelkEngineCore::LogNotSaved(const QmZelkPair& r, bool loopback, std::uint32_t error) {
    if (loopback) {
        Log(IQmLogger::kError,
            "CZelkEngine::AddLoopback:  (%u): PortNo: %u not created: PortsList not saved: %u.",
            __LINE__, r.PortNo1, error);
    } else {
        Log(IQmLogger::kError,
            "CZelkEngine::AddPair:  (%u): PortNo: %u, ConnectedPortNo: %u not created: "
            "PortsList not saved: %u.",
            __LINE__, r.PortNo1, r.PortNo2, error);
    }
}

// Takes back the live side of an add that could not be saved. With a ring, the add created the
// ports, and they are unlinked and unplugged; without one, it changed the settings of existing
// ports, and previous is applied to them again. A COkvException is logged, because the caller is
// about to throw the error of the save.
void CZelkEngineCore::UndoAdd(const QmZelkPair& record, const BuiltRing* ring,
                              const QmZelkPair& previous, bool loopback) {
    try {
        if (ring != nullptr && ring->low) {
            // Starting from the low port, three steps along the links open the whole circle, for a
            // pair as well as for a loopback.
            BreakRing(ring->low);
        }
        if (ring != nullptr && loopback) {
            UnplugCreatedPort(record.PortNo1, "CZelkEngine::AddLoopback", __LINE__);
        } else if (ring != nullptr) {
            UnplugCreatedPort(record.PortNo1, "CZelkEngine::AddPair", __LINE__);
            // Still runs when the first unplug raised a COkvException, because UnplugCreatedPort
            // logs that itself.
            UnplugCreatedPort(record.PortNo2, "CZelkEngine::AddPair", __LINE__);
        } else if (loopback) {
            UpdateLoopbackSettings(&previous);
        } else {
            UpdatePairSettings(&previous);
        }
    } catch (COkvException* caught) {
        const auto e = OwnException(caught);
        LogException(loopback ? "CZelkEngine::AddLoopback" : "CZelkEngine::AddPair", __LINE__, *e);
    }
}

void CZelkEngineCore::UpdatePairSettings(const QmZelkPair* record) {
    CZelkEngineLock lock(m_ports);
    const std::shared_ptr<CSerialPort_Ptr> p1 = m_ports.FindPort(record->PortNo1);
    if (!p1) {
        RaiseZelkEngineError(platform::ERROR_NOT_FOUND, kLineUpdatePair1);
    }
    // Both ports are looked up before either is changed, so a missing second port does not leave
    // the pair with two different settings.
    const std::shared_ptr<CSerialPort_Ptr> p2 = m_ports.FindPort(record->PortNo2);
    if (!p2) {
        RaiseZelkEngineError(platform::ERROR_NOT_FOUND, kLineUpdatePair2);
    }
    ApplySettings(*p1, *record, record->Pinout);
    ApplySettings(*p2, *record, record->Pinout);
}

void CZelkEngineCore::UpdateLoopbackSettings(const QmZelkPair* record) {
    CZelkEngineLock lock(m_ports);
    const std::shared_ptr<CSerialPort_Ptr> port = m_ports.FindPort(record->PortNo1);
    if (!port) {
        RaiseZelkEngineError(platform::ERROR_NOT_FOUND, kLineUpdateLoopback);
    }
    // A loopback uses the full pinout whatever its record says in Pinout.
    ApplySettings(*port, *record, tandemix::protocol::qmzelkPinoutFull);
}

// Removes in the order saved list, ring links, memory, ports. An error other than ERROR_NOT_FOUND
// after the save puts the record back through RestoreRecord and is thrown on; ERROR_NOT_FOUND
// means that something to be removed was already gone, so it is logged and the removal goes on.
void CZelkEngineCore::RemovePair(std::uint32_t port1, std::uint32_t port2) {
    Log(IQmLogger::kDebug, "CZelkEngine::RemovePair:  (%u): ...", __LINE__);
    CZelkConnections::CheckRemovePairArguments(port1, port2);
    Log(IQmLogger::kInfo,
        "CZelkEngine::RemovePair:  (%u): Remove pair. PortNo: %u, ConnectedPortNo: %u...", __LINE__,
        port1, port2);
    const CZelkCommandGate::Claim claim = m_gate.ClaimNumbers({port1, port2});
    QmZelkPair record{};
    bool enabled = false;
    {
        CZelkEngineLock lock(m_ports);
        m_connections.CheckRemovePair(port1, port2);
        // A copy, because the entry is erased further down and RestoreRecord may still need it.
        record = *m_connections.Find(port1);
        // The flag stays true to the engine after the mutex is released: Enable needs the whole
        // gate and waits as long as this claim is held.
        enabled = m_ports.GetEnabledFlag() != 0;
    }
    // Saved before the ports go, so a failed save leaves the pair stored and live.
    m_store.Commit([=](CZelkConnections& stored) { stored.ErasePair(port1, port2); },
                   kLineSaveRemovePair);
    // Set when the ring was taken apart properly, which leaves the two ports themselves still to
    // be unplugged.
    bool unplug = false;
    {
        CZelkEngineLock lock(m_ports);
        if (enabled) {
            try {
                // This opens the links and forgets the nodes; the ports stay plugged until the
                // batch below.
                UnplugPair(port1, port2);
                unplug = true;
            } catch (COkvException* caught) {
                auto e = OwnException(caught);
                // The throw leaves before the erase below, so RestoreRecord mainly has to bring
                // the saved list back.
                if (e->Error != platform::ERROR_NOT_FOUND) {
                    RestoreRecord(record, false);
                    throw e.release();
                }
                LogException("CZelkEngine::RemovePair", __LINE__, *e);
            }
        }
        m_connections.ErasePair(port1, port2);
    }
    if (unplug) {
        // The ring is taken apart: its two ports go at once, outside the engine mutex.
        std::vector<std::unique_ptr<COkvException>> failures =
            m_ports.UnplugVirtualPorts({port1, port2});
        // Each slot belongs to one port and is null if its unplug threw no COkvException. The
        // first error other than ERROR_NOT_FOUND ends the loop, after the record has been stored
        // again.
        for (std::unique_ptr<COkvException>& failure : failures) {
            if (failure && failure->Error != platform::ERROR_NOT_FOUND) {
                RestoreRecord(record, false);
                throw failure.release();
            }
            if (failure) {
                LogException("CZelkEngine::RemovePair", __LINE__, *failure);
            }
        }
    }
    SendToApiPortChanged(IZelkApiSide::kPortRemoved, port1, 0);
    Log(IQmLogger::kInfo,
        "CZelkEngine::RemovePair:  (%u): Remove pair. PortNo: %u, ConnectedPortNo: %u. Removed.",
        __LINE__, port1, port2);
}

// Follows the same order as RemovePair. With a single port there is no batch, so the unplug is
// called directly and its exception is caught here instead of being read from a slot.
void CZelkEngineCore::RemoveLoopback(std::uint32_t port) {
    Log(IQmLogger::kDebug, "CZelkEngine::RemoveLoopback:  (%u): ...", __LINE__);
    CZelkConnections::CheckRemoveLoopbackArgument(port);
    Log(IQmLogger::kInfo, "CZelkEngine::RemoveLoopback:  (%u): Remove loopback. PortNo: %u...",
        __LINE__, port);
    const CZelkCommandGate::Claim claim = m_gate.ClaimNumbers({port});
    QmZelkPair record{};
    bool enabled = false;
    {
        CZelkEngineLock lock(m_ports);
        m_connections.CheckRemoveLoopback(port);
        // Copied for RestoreRecord before the entry is erased.
        record = *m_connections.Find(port);
        enabled = m_ports.GetEnabledFlag() != 0;
    }
    m_store.Commit([port](CZelkConnections& stored) { stored.EraseLoopback(port); },
                   kLineSaveRemoveLoopback);
    bool unplug = false;
    {
        CZelkEngineLock lock(m_ports);
        if (enabled) {
            try {
                UnplugLoopback(port);
                unplug = true;
            } catch (COkvException* caught) {
                auto e = OwnException(caught);
                if (e->Error != platform::ERROR_NOT_FOUND) {
                    RestoreRecord(record, true);
                    throw e.release();
                }
                LogException("CZelkEngine::RemoveLoopback", __LINE__, *e);
            }
        }
        m_connections.EraseLoopback(port);
    }
    if (unplug) {
        try {
            // Runs without the engine mutex, as in RemovePair; the claim keeps the number from
            // being added again meanwhile.
            m_ports.UnplugVirtualPort(kNoIndex, port, 0);
        } catch (COkvException* caught) {
            auto e = OwnException(caught);
            if (e->Error != platform::ERROR_NOT_FOUND) {
                RestoreRecord(record, true);
                throw e.release();
            }
            LogException("CZelkEngine::RemoveLoopback", __LINE__, *e);
        }
    }
    SendToApiPortChanged(IZelkApiSide::kPortRemoved, port, 0);
    Log(IQmLogger::kInfo,
        "CZelkEngine::RemoveLoopback:  (%u): Remove loopback. PortNo: %u. Removed", __LINE__, port);
}

// Puts a record back in the saved list and in memory after a removal failed halfway. If the save
// raises a COkvException, it is logged and the memory is restored all the same, so the record can
// still be seen and removed. The callers reach this both with and without the engine mutex, so it
// relies on a thread being able to take that mutex again.
void CZelkEngineCore::RestoreRecord(const QmZelkPair& record, bool loopback) {
    try {
        m_store.Commit(
            [&record, loopback](CZelkConnections& stored) {
                if (loopback) {
                    stored.StoreLoopback(record);
                } else {
                    stored.StorePair(record);
                }
            },
            __LINE__);
    } catch (COkvException* caught) {
        const auto e = OwnException(caught);
        LogException("CZelkEngine::RestoreStoredList", __LINE__, *e);
    }
    CZelkEngineLock lock(m_ports);
    if (loopback) {
        m_connections.StoreLoopback(record);
    } else {
        m_connections.StorePair(record);
    }
}

void CZelkEngineCore::RemoveAll() {
    Log(IQmLogger::kInfo, "CZelkEngine::RemoveAll:  (%u): Remove all ports. ...", __LINE__);
    // Waits for running adds and removals to finish, then the mutex is taken, in the order the
    // gate asks for.
    const CZelkCommandGate::Whole whole = m_gate.HoldWhole();
    CZelkEngineLock lock(m_ports);
    // Saved first: a failed save leaves every pair stored and live.
    m_store.Commit([](CZelkConnections& stored) { stored = CZelkConnections(); },
                   kLineSaveRemoveAll);
    // Rings exist only while the engine is enabled. From here on a COkvException is logged and not
    // thrown, because the empty list is already saved and the removal has to run to its end.
    if (m_ports.GetEnabledFlag() != 0) {
        try {
            PrepareForUnplugAll();
        } catch (COkvException* caught) {
            const auto e = OwnException(caught);
            LogException("CZelkEngine::RemoveAll", __LINE__, *e);
        }
    }
    try {
        m_ports.UnplugAllPorts();
    } catch (COkvException* caught) {
        const auto e = OwnException(caught);
        LogException("CZelkEngine::RemoveAll", __LINE__, *e);
    }
    // The numbers are copied out for the messages below. A pair of 3 and 4 gives two of them, a
    // loopback one.
    const std::set<std::uint32_t> numbers = m_connections.Clear();
    Log(IQmLogger::kInfo, "CZelkEngine::RemoveAll:  (%u): Remove all port. Removed.", __LINE__);
    // The clients are told without the mutex, but with the gate still held, so no add can slip in
    // between the messages.
    lock.Unlock();
    for (const std::uint32_t number : numbers) {
        SendToApiPortChanged(IZelkApiSide::kPortRemoved, number, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Rings

SerialRefreshHelperHolderPtr CZelkEngineCore::RefreshHolderFor(const char* where) {
    SerialRefreshHelperHolderPtr holder = m_apiSide.RefreshHolder();
    // Without an API side the ring is still built: its node gets the empty holder, and the log
    // says what will not work.
    if (!holder) {
        Log(IQmLogger::kError,
            "%s:  (%u): API pipe server not yet initialized. Shell notififcations will not work "
            "properly.",
            where, __LINE__);
    }
    return holder;
}

// Gets one port of a ring, either from the results of a batch or, if the batch did not try it, by
// plugging it now. Both ways end alike: a port is returned or a COkvException is thrown, so the
// ring builders need not know which one was taken.
std::shared_ptr<CSerialPort_Ptr> CZelkEngineCore::PlugRingPort(PluggedAhead& ahead,
                                                               std::uint32_t number,
                                                               const char* name,
                                                               std::uint32_t line) {
    std::shared_ptr<CSerialPort_Ptr> port;
    std::uint32_t error = platform::ERROR_SUCCESS;
    const auto found = ahead.index.find(number);
    // A listed port can be untried when its partner was refused. Its entry then stays in the
    // index, and DropPrePlugged clears it away later.
    if (found != ahead.index.end() && ahead.plugs[found->second].tried) {
        ZelkPortPlug& plug = ahead.plugs[found->second];
        // Taking the number out of the index marks the result as used, so DropPrePlugged will not
        // unplug a port that now belongs to the ring. The reference to the plug stays good,
        // because it points into plugs and not into the index.
        ahead.index.erase(found);
        if (plug.thrown) {
            // The exception was caught on the thread that tried the port and goes on from here as
            // if the plug had just been made.
            throw plug.thrown.release();
        }
        port = std::move(plug.port);
        error = plug.error;
    } else {
        const std::uint32_t overlapped = m_ports.GetPortState(number, nullptr);
        port = m_ports.PlugVirtualPort(number, name, "", kDeviceDescription, overlapped,
                                       kOverlappedNameFormat, 0);
        // Read straight after the plug, before another call can replace it.
        error = platform::GetLastError();
    }
    if (!port) {
        // No port and no error would raise an exception that says success, so a general failure
        // takes its place.
        if (error == platform::ERROR_SUCCESS) {
            error = platform::ERROR_GEN_FAILURE;
        }
        RaiseZelkEngineError(error, line);
    }
    return port;
}

// Plugs the ports of the given rings in one batch and leaves the results in ahead. False means
// that the list could not be built and nothing was plugged; the caller can then still plug port by
// port. Failures of single ports do not show in the answer, they wait in their records for
// PlugRingPort.
bool CZelkEngineCore::PrePlug(PluggedAhead& ahead, std::span<const CZelkConnections::Ring> rings,
                              const std::function<void(std::size_t ring)>& ringPlugged) {
    ahead.Clear();
    try {
        std::vector<ZelkPortPlug> plugs;
        std::map<std::uint32_t, std::size_t> index;
        const auto add = [&](std::uint32_t number, const char* name, std::size_t ring) {
            ZelkPortPlug plug;
            plug.number = number;
            plug.name = name;
            plug.ring = ring;
            plug.deviceDescription = kDeviceDescription;
            plug.overlapped = m_ports.GetPortState(number, nullptr);
            plug.overlappedNameFormat = kOverlappedNameFormat;
            // The position is the size before the push. A pair 3-4 and a loopback 7 give 3 at 0, 4
            // at 1 and 7 at 2, with the rings 0, 0 and 1.
            index.emplace(number, plugs.size());
            plugs.push_back(std::move(plug));
        };
        for (std::size_t i = 0; i < rings.size(); ++i) {
            const QmZelkPair& record = rings[i].record;
            if (rings[i].loopback) {
                // The names are the ones the ring builders give PlugRingPort, an empty text for a
                // loopback and null for a pair, so a port comes out the same whether it is plugged
                // in a batch or alone.
                add(record.PortNo1, "", i);
            } else {
                add(std::min(record.PortNo1, record.PortNo2), nullptr, i);
                add(std::max(record.PortNo1, record.PortNo2), nullptr, i);
            }
        }
        // The lists are complete in ahead before the plugging starts, because ringPlugged can be
        // called during the batch and reads them through the index.
        ahead.plugs = std::move(plugs);
        ahead.index = std::move(index);
    } catch (const std::exception& failure) {
        // Nothing was plugged: the rings plug their own ports.
        ahead.Clear();
        Log(IQmLogger::kError, "CZelkEngine::PrePlug:  (%u): Descr(\"%s\")", __LINE__,
            failure.what());
        return false;
    }
    // Stands outside the try: once ports may have been plugged, a failure must not be answered
    // with false, which promises that nothing was.
    m_ports.PlugVirtualPorts(ahead.plugs, ringPlugged);
    return true;
}

CZelkEngineCore::PrePluggedLeftovers::~PrePluggedLeftovers() {
    // A batch that came from the caller is the caller's to clean up; clearing it here would throw
    // away the results of rings not built yet.
    if (!m_own) {
        return;
    }
    // A destructor must not let an exception out, least of all while another one is passing
    // through, so a failure is logged here.
    try {
        m_core.DropPrePlugged(m_ahead, m_ring);
    } catch (const std::exception& failure) {
        m_core.Log(IQmLogger::kError, "CZelkEngine::PlugPair:  (%u): Descr(\"%s\")", __LINE__,
                   failure.what());
    }
    m_ahead.Clear();
}

// Unplugs the ports of a ring that the batch plugged and the ring builder did not take, for
// instance the high port when the low one failed. After a successful build neither number is in
// the index and nothing happens.
void CZelkEngineCore::DropPrePlugged(PluggedAhead& ahead, const CZelkConnections::Ring& ring) {
    const std::uint32_t numbers[] = {ring.record.PortNo1, ring.record.PortNo2};
    for (const std::uint32_t number : numbers) {
        const auto found = ahead.index.find(number);
        // PortNo2 of a loopback is 0 and stands for no port.
        if (number == 0 || found == ahead.index.end()) {
            continue;
        }
        // Noted before the slot is reset. The reset lets go of the batch's hold on the port and
        // frees an exception nobody picked up; the unplug follows by number.
        const bool plugged = ahead.plugs[found->second].port != nullptr;
        ahead.plugs[found->second] = ZelkPortPlug{};
        ahead.index.erase(found);
        if (plugged) {
            UnplugCreatedPort(number, "CZelkEngine::Enable", __LINE__);
        }
    }
}

// Used on the way back from a failure, so a COkvException from the unplug is logged and not
// thrown: it would hide the first error and stop the rest of the cleanup.
void CZelkEngineCore::UnplugCreatedPort(std::uint32_t number, const char* where,
                                        std::uint32_t line) {
    try {
        m_ports.UnplugVirtualPort(kNoIndex, number, 0);
    } catch (COkvException* caught) {
        const auto e = OwnException(caught);
        Log(IQmLogger::kError,
            "%s: (%u): Exception: (for port :%u): Module: %s, Line: %u, error: %u.", where, line,
            number, e->Module.c_str(), e->Line, e->Error);
    }
}

void CZelkEngineCore::PlugPair(const QmZelkPair* record) {
    Log(IQmLogger::kDebug,
        "CZelkEngine::PlugPair:  (%u): Plug pair: PortNo: %u, ConnectedPortNo: %u...", __LINE__,
        record->PortNo1, record->PortNo2);
    CZelkEngineLock lock(m_ports);
    PluggedAhead ahead;
    // With an empty batch the two ports are plugged in a batch of their own, and without a ring to
    // fill the nodes go straight into the maps, which the lock above allows.
    PlugPairRing(*record, ahead, nullptr);
}

// Plugs the two ports of a pair, links them with a refresh node into a circle and either records
// the node or hands the ring back through built. It takes no lock: with built null the caller must
// see to it that nobody else uses the node maps. On failure the ports it took are unplugged again
// and a COkvException is thrown.
void CZelkEngineCore::PlugPairRing(const QmZelkPair& r, PluggedAhead& ahead, BuiltRing* built) {
    const std::uint32_t lo = std::min(r.PortNo1, r.PortNo2);
    const std::uint32_t hi = std::max(r.PortNo1, r.PortNo2);
    // A pair plugged on its own (an add) plugs its two ports at once as well.
    const CZelkConnections::Ring ring{r, false};
    // While stored rings are plugged in one batch, their numbers are already in the index and that
    // batch is used. For an add, or when the big batch could not be made, the index is empty.
    const bool ownBatch = ahead.index.count(lo) == 0 && ahead.index.count(hi) == 0;
    if (ownBatch) {
        // The answer is not needed: after a false the index is empty and PlugRingPort plugs the
        // two ports one by one.
        PrePlug(ahead, {&ring, 1}, nullptr);
    }
    // Cleans up on each way out. If the low port fails, the high one may already be plugged in the
    // batch without being in high, so rollBack does not know it; this object unplugs it.
    const PrePluggedLeftovers leftovers(*this, ahead, ring, ownBatch);
    std::shared_ptr<CSerialRefresh_Ptr> node;
    // Only ports that this call created; a rollback unplugs nothing else.
    std::shared_ptr<CSerialPort_Ptr> low;
    std::shared_ptr<CSerialPort_Ptr> high;
    bool recorded = false;
    const auto rollBack = [&] {
        // Erasing lo is enough. The entry of hi is the last step: if making it throws it is not
        // there, and if it succeeds no rollback follows.
        if (recorded) {
            m_refreshNodes.erase(lo);
        }
        if (low) {
            UnplugCreatedPort(lo, "CZelkEngine::PlugPair", 966);
            low->Detach(node);
        }
        if (high) {
            UnplugCreatedPort(hi, "CZelkEngine::PlugPair", 989);
            high->Detach(low);
        }
        if (node) {
            node->Detach(high);
        }
    };
    try {
        // Made before the ports, so that running out of memory here leaves no port to take back.
        node = std::make_shared<CSerialRefresh_Ptr>(RefreshHolderFor("CZelkEngine::PlugPair"),
                                                    m_pLogger);
        low = PlugRingPort(ahead, lo, nullptr, kLinePlugLow);
        high = PlugRingPort(ahead, hi, nullptr, kLinePlugHigh);
        // The settings go on before the ports are linked, so the ring never works with a port's
        // former ones.
        ApplySettings(*low, r, r.Pinout);
        ApplySettings(*high, r, r.Pinout);
        // The circle runs low, node, high and back to low. UnplugPair opens it with the same three
        // pairs of objects, and BreakRing finds them through GetNext.
        low->Attach(node);
        node->Attach(high);
        high->Attach(low);
        // The caller builds without the engine mutex and writes the nodes later through
        // RecordRing, so the maps are left alone.
        if (built != nullptr) {
            *built = BuiltRing{node, nullptr, low, high};
            return;
        }
        m_refreshNodes[lo] = node;
        // Set between the two entries, because making the second can fail for want of memory and
        // the first then has to go.
        recorded = true;
        m_refreshNodes[hi] = node;
    } catch (COkvException* caught) {
        auto e = OwnException(caught);
        rollBack();
        throw e.release();
    } catch (const std::exception& failure) {
        Log(IQmLogger::kError, "CZelkEngine::PlugPair:  (%u): Descr(\"%s\")", __LINE__,
            failure.what());
        rollBack();
        // Standard-library failures become a COkvException, the one kind that handlers such as the
        // one in PlugStoredRing deal with.
        RaiseZelkEngineError(platform::ERROR_NOT_ENOUGH_MEMORY, kLinePlugPairMemory);
    }
}

void CZelkEngineCore::PlugLoopback(const QmZelkPair* record) {
    CZelkEngineLock lock(m_ports);
    PluggedAhead ahead;
    PlugLoopbackRing(*record, ahead, nullptr);
}

// Builds the circle port, node, loop and back to the port. It works like PlugPairRing, but a
// single port gains nothing from a batch, so without one PlugRingPort plugs it directly.
void CZelkEngineCore::PlugLoopbackRing(const QmZelkPair& r, PluggedAhead& ahead, BuiltRing* built) {
    const std::uint32_t p = r.PortNo1;
    std::shared_ptr<CSerialRefresh_Ptr> node;
    std::shared_ptr<CSerialLoopback_Ptr> loop;
    std::shared_ptr<CSerialPort_Ptr> port;
    bool recorded = false;
    const auto rollBack = [&] {
        if (recorded) {
            m_refreshNodes.erase(p);
        }
        if (port) {
            UnplugCreatedPort(p, "CZelkEngine::PlugLoopback", 1111);
            port->Detach(node);
        }
        if (loop) {
            loop->Detach(port);
        }
        if (node) {
            node->Detach(loop);
        }
    };
    try {
        node = std::make_shared<CSerialRefresh_Ptr>(RefreshHolderFor("CZelkEngine::PlugLoopback"),
                                                    m_pLogger);
        // The node and the loop come before the port, so a failure to make them has nothing to
        // unplug.
        loop = std::make_shared<CSerialLoopback_Ptr>(m_pLogger);
        port = PlugRingPort(ahead, p, "", kLinePlugLoopback);
        ApplySettings(*port, r, tandemix::protocol::qmzelkPinoutFull);
        port->Attach(node);
        node->Attach(loop);
        loop->Attach(port);
        if (built != nullptr) {
            *built = BuiltRing{node, loop, port, nullptr};
            return;
        }
        m_refreshNodes[p] = node;
        // Covers the case that the second map has no memory for its entry: the first entry is then
        // erased again.
        recorded = true;
        m_loopbackNodes[p] = loop;
    } catch (COkvException* caught) {
        auto e = OwnException(caught);
        Log(IQmLogger::kError,
            "CZelkEngine::PlugLoopback: (1096): Exception: (for port :%u): Module: %s, Line: %u, "
            "error: %u.",
            p, e->Module.c_str(), e->Line, e->Error);
        rollBack();
        throw e.release();
    } catch (const std::exception& failure) {
        Log(IQmLogger::kError, "CZelkEngine::PlugLoopback:  (%u): Descr(\"%s\")", __LINE__,
            failure.what());
        rollBack();
        RaiseZelkEngineError(platform::ERROR_NOT_ENOUGH_MEMORY, kLinePlugLoopbackMemory);
    }
}

void CZelkEngineCore::RecordRing(const QmZelkPair& record, const BuiltRing& ring) {
    // A loop object tells a loopback from a pair. For a pair both numbers lead to the same node,
    // so it can be found from either end.
    if (ring.loop) {
        m_refreshNodes[record.PortNo1] = ring.node;
        m_loopbackNodes[record.PortNo1] = ring.loop;
        return;
    }
    m_refreshNodes[record.PortNo1] = ring.node;
    m_refreshNodes[record.PortNo2] = ring.node;
}

// Opens the links of a pair's ring and forgets its node; unplugging the ports is left to the
// caller. ERROR_NOT_FOUND tells that the node or a port was already gone, and RemovePair takes
// that as a reason to go on.
void CZelkEngineCore::UnplugPair(std::uint32_t port1, std::uint32_t port2) {
    const std::uint32_t lo = std::min(port1, port2);
    const std::uint32_t hi = std::max(port1, port2);
    CZelkEngineLock lock(m_ports);
    const auto entry = m_refreshNodes.find(lo);
    if (entry == m_refreshNodes.end()) {
        RaiseZelkEngineError(platform::ERROR_NOT_FOUND, kLineUnplugPairNode);
    }
    // A copy of the pointer, since erasing both map entries could otherwise destroy the node while
    // it is still being detached.
    const std::shared_ptr<CSerialRefresh_Ptr> node = entry->second;
    const std::shared_ptr<CSerialPort_Ptr> low = m_ports.FindPort(lo);
    const std::shared_ptr<CSerialPort_Ptr> high = m_ports.FindPort(hi);
    if (!low || !high) {
        // The ports are gone: the ring is still taken apart, through its own links.
        BreakRing(node);
        m_refreshNodes.erase(lo);
        m_refreshNodes.erase(hi);
        RaiseZelkEngineError(platform::ERROR_NOT_FOUND,
                             !low ? kLineUnplugPairLow : kLineUnplugPairHigh);
    }
    low->Detach(node);
    node->Detach(high);
    high->Detach(low);
    m_refreshNodes.erase(lo);
    m_refreshNodes.erase(hi);
}

// Opens the circle of a loopback and forgets its node and loop object. Like UnplugPair it leaves
// the port plugged for the caller.
void CZelkEngineCore::UnplugLoopback(std::uint32_t port) {
    CZelkEngineLock lock(m_ports);
    const auto nodeEntry = m_refreshNodes.find(port);
    if (nodeEntry == m_refreshNodes.end()) {
        RaiseZelkEngineError(platform::ERROR_NOT_FOUND, kLineUnplugLoopbackNode);
    }
    const std::shared_ptr<CSerialRefresh_Ptr> node = nodeEntry->second;
    const auto loopEntry = m_loopbackNodes.find(port);
    const std::shared_ptr<CSerialPort_Ptr> object = m_ports.FindPort(port);
    if (loopEntry == m_loopbackNodes.end() || !object) {
        // The ring is still taken apart, through its own links.
        BreakRing(node);
        m_refreshNodes.erase(port);
        m_loopbackNodes.erase(port);
        RaiseZelkEngineError(platform::ERROR_NOT_FOUND, loopEntry == m_loopbackNodes.end()
                                                            ? kLineUnplugLoopbackLoop
                                                            : kLineUnplugLoopbackPort);
    }
    // Held by a copy for the same reason as the node: the map entries go before the method ends.
    const std::shared_ptr<CSerialLoopback_Ptr> loop = loopEntry->second;
    object->Detach(node);
    node->Detach(loop);
    loop->Detach(object);
    m_refreshNodes.erase(port);
    m_loopbackNodes.erase(port);
}

void CZelkEngineCore::BreakRing(const SerialObjectPtr& start) {
    // A ring has at most three links; each node is detached from its next in ring order.
    SerialObjectPtr node = start;
    for (int link = 0; link < 3 && node; ++link) {
        // The next object is fetched before the detach, as the link is the way to it. From the low
        // port of a pair the steps are low to node, node to high, high to low. A circle already
        // open ends the walk at the first object without a next.
        const SerialObjectPtr next = node->GetNext();
        if (!next) {
            return;
        }
        node->Detach(next);
        node = next;
    }
}

// Opens the rings and leaves the ports and the stored connections as they are, so a later enable
// can build the same rings again. A COkvException from one ring is logged and the others still get
// their turn.
void CZelkEngineCore::PrepareForUnplugAll() {
    CZelkEngineLock lock(m_ports);
    for (const CZelkConnections::Ring& ring : m_connections.RingsToPlug()) {
        try {
            if (ring.loopback) {
                UnplugLoopback(ring.record.PortNo1);
            } else {
                UnplugPair(ring.record.PortNo1, ring.record.PortNo2);
            }
        } catch (COkvException* caught) {
            const auto e = OwnException(caught);
            LogException("CZelkEngine::PrepareForUnplugAll", __LINE__, *e);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Enabling, the enumeration hook, the port list

void CZelkEngineCore::PlugStoredRing(const CZelkConnections::Ring& ring) {
    // Calls the ring builders directly and not PlugPair or PlugLoopback, which take the engine
    // mutex. This can run on a helper thread while the enabling thread holds that mutex and waits
    // for the helpers, so taking it here would block both for good.
    try {
        if (ring.loopback) {
            Log(IQmLogger::kInfo, "CZelkEngine::Enable:  (%u): Try to plug loopback: %u...",
                __LINE__, ring.record.PortNo1);
            PlugLoopbackRing(ring.record, m_enableAhead, nullptr);
        } else {
            Log(IQmLogger::kInfo,
                "CZelkEngine::Enable:  (%u): Try to plug pair: PortNo: %u, ConnectedPortNo: "
                "%u...",
                __LINE__, ring.record.PortNo1, ring.record.PortNo2);
            Log(IQmLogger::kDebug,
                "CZelkEngine::PlugPair:  (%u): Plug pair: PortNo: %u, ConnectedPortNo: %u...",
                __LINE__, ring.record.PortNo1, ring.record.PortNo2);
            PlugPairRing(ring.record, m_enableAhead, nullptr);
        }
    } catch (COkvException* caught) {
        // A ring that cannot be plugged does not stop the enabling: the failure ends here and the
        // other rings are built.
        const auto e = OwnException(caught);
        if (e->Error != platform::ERROR_DISK_FULL) {  // a refused terminal has its own line
            LogException("CZelkEngine::Enable", 731, *e);
        }
    }
    // After a failed build this unplugs what the batch had plugged for the ring. It has to run
    // before m_enableAhead is cleared, or nobody would know of those ports any more.
    DropPrePlugged(m_enableAhead, ring);
}

void CZelkEngineCore::PlugStoredRings() {
    const std::vector<CZelkConnections::Ring> rings = m_connections.RingsToPlug();
    // The counter keeps running over the life of the engine, so the difference to this value gives
    // the refusals of this enable.
    const std::uint64_t refusedBefore = m_ports.PtyRefusals();
    // The ports' plugs take most of the time and do not depend on one another: they run at
    // once, and each ring is built as soon as its ports are there, so that a program that
    // opens a new link finds its ring complete as before. The rings are built one at a time.
    const bool batched = PrePlug(m_enableAhead, rings, [this, &rings](std::size_t ring) {
        // The callback can come from several plugging threads at once, and the builds share
        // m_enableAhead and the node maps. The engine mutex does not help here, as it belongs to
        // the enabling thread.
        std::lock_guard build(m_ringBuildLock);
        PlugStoredRing(rings[ring]);
    });
    if (!batched) {
        // m_enableAhead is empty in this case, so each pair plugs its two ports in a small batch
        // of its own and each loopback its single port.
        for (const CZelkConnections::Ring& ring : rings) {
            PlugStoredRing(ring);
        }
    }
    m_enableAhead.Clear();
    const std::uint64_t refused = m_ports.PtyRefusals() - refusedBefore;
    if (refused != 0) {
        std::size_t ports = 0;
        for (const CZelkConnections::Ring& ring : rings) {
            // Two pairs and one loopback make 2 + 2 + 1 = 5 ports, the total the refusals are set
            // against.
            ports += ring.loopback ? 1 : 2;
        }
        Log(IQmLogger::kError,
            "CZelkEngine::Enable:  (%u): %llu of %zu ports not plugged: the machine's "
            "pseudo-terminals ran short (kernel.pty.max, less the reserve kept for its own "
            "terminals).",
            __LINE__, static_cast<unsigned long long>(refused), ports);
    }
}

// Turns the ports on or off and then tells the clients and the settings. The change itself is made
// under the whole gate and the engine mutex; the messages and the settings follow with the gate
// alone. A call that asks for the present state skips the plugging and the chain but still goes
// through the later steps.
void CZelkEngineCore::Enable(std::uint32_t value) {
    const std::uint32_t tid = platform::ThreadId();
    Log(IQmLogger::kInfo, "CZelkEngine::Enable:  (%u): Try to %s [TID: %u]...", __LINE__,
        EnableWord(value), tid);
    // Waits until no add or removal is under way, which lets those commands trust the enabled flag
    // they read at their start.
    const CZelkCommandGate::Whole whole = m_gate.HoldWhole();
    CZelkEngineLock lock(m_ports);
    const std::uint32_t old = m_ports.GetEnabledFlag();
    bool runChain = true;
    if (value == 0) {
        if (old != 0) {
            Log(IQmLogger::kInfo,
                "CZelkEngine::Enable:  (%u): Try to prepare for unplug all ports...", __LINE__);
            // The rings are opened before the chain is disabled further down, while their ports
            // can still be found by number.
            PrepareForUnplugAll();
        } else {
            Log(IQmLogger::kInfo, "CZelkEngine::Enable:  (%u): Already disabled. Skip operation.",
                __LINE__);
            runChain = false;
        }
    } else if (old != 0) {
        Log(IQmLogger::kInfo, "CZelkEngine::Enable:  (%u): Already enabled. Skip operation.",
            __LINE__);
        runChain = false;
    } else {
        // Keeps the refresh quiet while the ports come up, and lasts until the rings have been
        // built.
        m_ports.SuspendPortRefresh();
        Log(IQmLogger::kDebug, "CZelkEngine::Enable:  (%u): Enable(%d) CSerialPortsEngine...",
            __LINE__, static_cast<int>(value));
        m_ports.SetEnabledFlag(value);
        PlugStoredRings();
        m_ports.ResumePortRefresh();
    }
    if (runChain) {
        Log(IQmLogger::kInfo,
            "CZelkEngine::Enable:  (%u): Try to Enable(%d) -> CVirtualPortsEngine...", __LINE__,
            static_cast<int>(value));
        // A COkvException from the chain is logged; the messages and the settings below still
        // follow.
        try {
            m_ports.EnableChain(value);
        } catch (COkvException* caught) {
            const auto e = OwnException(caught);
            Log(IQmLogger::kError,
                "CZelkEngine::Enable:  (%u): Try to Enable(%d) -> "
                "CVirtualPortsEngine::Enable(bEnable); error: %u (Module(\"%s\"), Line(%u)).",
                780u, static_cast<int>(value), e->Error, e->Module.c_str(), e->Line);
        }
    }
    // The API side is called without the mutex, so a client's request for the port list need not
    // wait for these messages.
    lock.Unlock();

    if (value != old) {
        const bool sent = m_apiSide.With([value](IZelkApiSide& api) {
            api.OnEnableStateChanged(value, 0);
            api.OnGeneralRefresh(IZelkApiSide::kRefreshEnableState);
        });
        if (sent) {
            Log(IQmLogger::kDebug, "CZelkEngine::Enable: Send to API GeneralRefresh(Enable=%d)",
                static_cast<int>(value));
        } else {
            Log(IQmLogger::kError,
                "CZelkEngine::Enable:  (%u): API pipe server was not yet initialized.", __LINE__);
        }
    }
    // Written even when the state did not change, so the setting follows the last request. While
    // the service stops nothing is written, which keeps Enable(0) from Shutdown out of the
    // settings.
    if (m_ports.IsStopping() == 0) {
        CServiceSettings settings(m_pLogger.get());
        settings.Enable(value != 0);
    } else if (value == 0) {
        Log(IQmLogger::kDebug,
            "CZelkEngine::Enable:  (%u): Skip saving FALSE status of \"Enable\" into registry "
            "(stop if service operation occurs).",
            __LINE__);
    }
    // Every virtual port's record says whether it is plugged, so a change of the state makes the
    // clients' cached lists stale in both directions: they are told to read them again.
    if (value == 0 || value != old) {
        m_apiSide.With(
            [](IZelkApiSide& api) { api.OnGeneralRefresh(IZelkApiSide::kRefreshEverything); });
    }
    Log(IQmLogger::kInfo, "CZelkEngine::Enable:  (%u): Try to %s [TID: %u]...END.", __LINE__,
        EnableWord(value), tid);
}

bool CZelkEngineCore::IsEnabledInSettings() {
    CServiceSettings settings(m_pLogger.get());
    return settings.IsEnabled();
}

void CZelkEngineCore::EnumeratePorts() {
    // Without this first refresh the list taken next could be empty, and each port found
    // afterwards would be reported as new.
    if (!m_ports.FirstEnumerationDone()) {
        m_ports.RefreshPorts();
    }
    // Both lists are copies, so the refresh between them cannot change the earlier one.
    const ZelkPhysicalPortMap before = m_ports.PhysicalPorts();
    m_ports.RefreshPorts();
    CZelkEngineLock lock(m_ports);
    const ZelkPhysicalPortMap after = m_ports.PhysicalPorts();
    const auto report = [this](std::uint32_t change, std::uint32_t number) {
        const bool sent = m_apiSide.With(
            [&](IZelkApiSide& api) { api.OnNewPortArrivedOrDisappeared(change, number, 1); });
        if (!sent) {
            Log(IQmLogger::kError,
                "CZelkEngine::EnumeratePorts:  (%u): API pipe server was not yet initialized.",
                change != 0 ? 1494u : 1515u);
        }
    };
    // With 1 and 3 before and 3 and 5 after, this loop reports 5 as added and the next one 1 as
    // removed; 3 is in both and gives no message.
    for (const auto& entry : after) {
        if (before.count(entry.first) == 0) {
            report(IZelkApiSide::kPortAdded, entry.first);
        }
    }
    for (const auto& entry : before) {
        if (after.count(entry.first) == 0) {
            report(IZelkApiSide::kPortRemoved, entry.first);
        }
    }
}

void CZelkEngineCore::FillPortRecords(std::vector<QmZelkPortRecord>& records) {
    records.clear();
    // One lock spans the physical ports, the connections and the status calls, so a record is not
    // put together from two different states.
    CZelkEngineLock lock(m_ports);
    records = BuildZelkPortRecords(m_ports.PhysicalPorts(), m_connections.Map(),
                                   [this](std::uint32_t number, ZelkPlugPortStatus* status) {
                                       return m_ports.ReadPortStatus(number, status);
                                   });
}

// False means that no answer could be given: no place to write it, a number that is not
// configured, or no live port. In these cases opened is left alone, so callers must look at the
// return value first and not take false for closed.
bool CZelkEngineCore::IsPortOpened(std::uint32_t port, std::uint32_t* opened) {
    if (opened == nullptr) {
        return false;
    }
    CZelkEngineLock lock(m_ports);
    ZelkPlugPortStatus status;
    // The number must be a configured one, so a physical port that is no part of a pair or
    // loopback gets false.
    if (m_connections.Find(port) == nullptr || !m_ports.ReadPortStatus(port, &status)) {
        return false;
    }
    *opened = (status.stateMask & IZelkPortEngine::kStateVirtOpened) != 0 ? 1 : 0;
    return true;
}

void CZelkEngineCore::OnRefreshPort(std::uint32_t port) {
    std::uint32_t opened = 0;
    if (!IsPortOpened(port, &opened)) {
        Log(IQmLogger::kError, "CZelkEngine::OnRefreshPort:  (%u): IsPortOpened failed.", __LINE__);
        return;
    }
    Log(IQmLogger::kDebug, "CZelkEngine::OnRefreshPort:  (%u): Port COM%u is %s.", __LINE__, port,
        opened != 0 ? "opened" : "closed");
    SendToApiPortChanged(IZelkApiSide::kPortOpenStateChanged, port, opened);
}

void CZelkEngineCore::SendToApiPortChanged(std::uint32_t change, std::uint32_t port,
                                           std::uint32_t opened) {
    // The words are for the log. The clients get the change code itself, and opened decides the
    // wording only when the change is neither an add nor a removal.
    const char* what = change == IZelkApiSide::kPortAdded     ? "added"
                       : change == IZelkApiSide::kPortRemoved ? "removed"
                       : opened != 0                          ? "opened"
                                                              : "closed";
    Log(IQmLogger::kDebug, "CZelkEngine::SendToApiPortChanged:  (%u): PortNo(%u) was %s.", __LINE__,
        port, what);
    // The last argument is 0 here and 1 in EnumeratePorts, which separates changes of configured
    // ports from changes found by enumeration. A message that finds no API side is logged and not
    // kept for later.
    const bool sent = m_apiSide.With(
        [&](IZelkApiSide& api) { api.OnNewPortArrivedOrDisappeared(change, port, 0); });
    if (!sent) {
        Log(IQmLogger::kError,
            "CZelkEngine::SendToApiPortChanged:  (%u): API pipe server was not yet initialized.",
            __LINE__);
    }
}

void CZelkEngineCore::SetCheckForNewVersion(std::uint32_t value, std::uint32_t create) {
    CServiceSettings settings(m_pLogger.get());
    const std::uint32_t error = settings.SetCheckForNewVersion(value, create);
    // The settings report a failed write as a number; it becomes an exception here so that the
    // caller cannot overlook it.
    if (error != platform::ERROR_SUCCESS) {
        RaiseZelkEngineError(error, kLineCheckForNewVersion);
    }
}

ZelkConnectionMap CZelkEngineCore::Connections() {
    CZelkEngineLock lock(m_ports);
    // The returned copy is made before the lock is released, so the caller can read it without the
    // mutex; later changes do not show in it.
    return m_connections.Map();
}

std::map<std::uint32_t, std::shared_ptr<CSerialRefresh_Ptr>> CZelkEngineCore::RefreshNodes() {
    CZelkEngineLock lock(m_ports);
    // The map is a copy but its pointers are shared: the nodes are the live ones and stay alive as
    // long as the caller holds them, even after their ring is gone.
    return m_refreshNodes;
}

std::map<std::uint32_t, std::shared_ptr<CSerialLoopback_Ptr>> CZelkEngineCore::LoopbackNodes() {
    CZelkEngineLock lock(m_ports);
    return m_loopbackNodes;
}

PortsListLoad CZelkEngineCore::LastLoad() {
    CZelkEngineLock lock(m_ports);
    return m_store.LastLoad();
}
