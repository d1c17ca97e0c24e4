// The product engine's own work: the stored pairs and loopbacks, the rings of their plugged
// ports, enabling and disabling all ports, the port list and the notifications to the API side.
// It works over the port engines through IZelkPortEngine and reaches the API side only through
// the API-side pointer; CZelkEngine runs it over the engine chain it derives from.
//
// A command on one pair or loopback (add, change, remove) claims its numbers in the command gate
// for its whole run and holds the engine mutex only for its checks and to record its result: its
// plugs, unplugs and save run outside it, side by side with other commands' (their saves shared),
// and a port list sees each pair either before or after its command. Enabling, disabling,
// removing all and the end hold the whole gate, and the engine mutex for their body (Enable and
// RemoveAll send their notifications after releasing it). Errors are thrown as COkvException*
// with Module "ZelkEngine"; an operation that throws has changed neither the configuration nor
// PortsList and has sent no notification.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "common/OkvException.h"
#include "common/QmLogger.h"
#include "dep/serlib/public_ptr/SerialLoopbackPtr.h"
#include "dep/serlib/public_ptr/SerialRefreshPtr.h"
#include "src/service/engine/ZelkApiSide.h"
#include "src/service/engine/ZelkCommandGate.h"
#include "src/service/engine/ZelkConnections.h"
#include "src/service/engine/ZelkPairStore.h"
#include "src/service/engine/ZelkPortEngine.h"

class CZelkEngineCore {
public:
    using QmZelkPair = tandemix::protocol::QmZelkPair;
    using QmZelkPortRecord = tandemix::protocol::QmZelkPortRecord;

    static constexpr const char* kDeviceDescription = "Quillomark Virtual Serial Port";
    static constexpr const char* kOverlappedNameFormat = "COM%d_ZELK_OVL";
    static constexpr std::uint32_t kFirstEnumerationWaitMs = 20000;

    CZelkEngineCore(IZelkPortEngine& ports, CZelkApiSidePointer& apiSide, QmLoggerPtr logger);
    CZelkEngineCore(const CZelkEngineCore&) = delete;
    CZelkEngineCore& operator=(const CZelkEngineCore&) = delete;

    // Life cycle. LoadConfiguration reads PortsList (never raises); Start runs the port engines'
    // threads and waits for their first enumeration; Shutdown saves the configuration (when it
    // holds the stored list), sets the stopping flag, disables and stops the threads, logging
    // every error. A second Shutdown does nothing.
    void LoadConfiguration();
    void Start();
    void Shutdown();

    // Pairs and loopbacks.
    void AddPair(const QmZelkPair* record);
    void AddLoopback(const QmZelkPair* record);
    void UpdatePairSettings(const QmZelkPair* record);
    void UpdateLoopbackSettings(const QmZelkPair* record);
    void RemovePair(std::uint32_t port1, std::uint32_t port2);
    void RemoveLoopback(std::uint32_t port);
    void RemoveAll();

    // Rings.
    void PlugPair(const QmZelkPair* record);
    void PlugLoopback(const QmZelkPair* record);
    void UnplugPair(std::uint32_t port1, std::uint32_t port2);
    void UnplugLoopback(std::uint32_t port);
    void PrepareForUnplugAll();

    // Enabling, the enumeration hook, the port list.
    void Enable(std::uint32_t value);
    bool IsEnabledInSettings();
    void EnumeratePorts();
    void FillPortRecords(std::vector<QmZelkPortRecord>& records);
    bool IsPortOpened(std::uint32_t port, std::uint32_t* opened);
    void OnRefreshPort(std::uint32_t port);
    void SendToApiPortChanged(std::uint32_t change, std::uint32_t port, std::uint32_t opened);
    // Writes CheckForNewVersion; throws the Windows error of a failed write. Takes no engine lock.
    void SetCheckForNewVersion(std::uint32_t value, std::uint32_t create);

    // Copies taken under the engine mutex.
    ZelkConnectionMap Connections();
    std::map<std::uint32_t, std::shared_ptr<CSerialRefresh_Ptr>> RefreshNodes();
    std::map<std::uint32_t, std::shared_ptr<CSerialLoopback_Ptr>> LoopbackNodes();
    PortsListLoad LastLoad();

private:
    void Log(std::uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void LogException(const char* where, std::uint32_t line, const COkvException& e);

    // Ports plugged ahead of their rings' plugging, by number, until their rings take them.
    struct PluggedAhead {
        std::vector<ZelkPortPlug> plugs;
        std::map<std::uint32_t, std::size_t> index;
        void Clear() {
            plugs.clear();
            index.clear();
        }
    };
    // A ring built for a command and not yet recorded in the node maps (only its own objects).
    struct BuiltRing {
        std::shared_ptr<CSerialRefresh_Ptr> node;
        std::shared_ptr<CSerialLoopback_Ptr> loop;  // a loopback's
        std::shared_ptr<CSerialPort_Ptr> low;       // a loopback's port
        std::shared_ptr<CSerialPort_Ptr> high;
    };

    // A new port object of the ring (the one plugged beforehand into `ahead`, if any); throws the
    // reason (at `line`) when none was made.
    std::shared_ptr<CSerialPort_Ptr> PlugRingPort(PluggedAhead& ahead, std::uint32_t number,
                                                  const char* name, std::uint32_t line);
    // Plugs the ports of the rings at once into `ahead`, ahead of the rings' own plugging, which
    // then takes them (a pair's numbers with no name, a loopback's with ""); ringPlugged, when
    // given, is called for each ring once its ports are tried, maybe on another thread (see
    // IZelkPortEngine::PlugVirtualPorts). False, with nothing plugged, without memory for it:
    // the rings then plug their ports themselves.
    bool PrePlug(PluggedAhead& ahead, std::span<const CZelkConnections::Ring> rings,
                 const std::function<void(std::size_t ring)>& ringPlugged);
    // Builds a stored ring at the enable, logging (not raising) a failure; drops what it left of
    // its ports plugged ahead. Runs under the engine mutex, held by the enabling thread.
    void PlugStoredRing(const CZelkConnections::Ring& ring);
    // Unplugs what was plugged ahead for the ring and the ring did not take (its plug failed
    // before it came to that port).
    void DropPrePlugged(PluggedAhead& ahead, const CZelkConnections::Ring& ring);
    // At the end of a ring's plug that plugged its own ports ahead: drops what is left of them.
    class PrePluggedLeftovers {
    public:
        PrePluggedLeftovers(CZelkEngineCore& core, PluggedAhead& ahead,
                            const CZelkConnections::Ring& ring, bool own)
            : m_core(core), m_ahead(ahead), m_ring(ring), m_own(own) {}
        PrePluggedLeftovers(const PrePluggedLeftovers&) = delete;
        PrePluggedLeftovers& operator=(const PrePluggedLeftovers&) = delete;
        ~PrePluggedLeftovers();

    private:
        CZelkEngineCore& m_core;
        PluggedAhead& m_ahead;
        const CZelkConnections::Ring& m_ring;
        const bool m_own;
    };
    // Unplugs a port object this call created, logging (not raising) a failure.
    void UnplugCreatedPort(std::uint32_t number, const char* where, std::uint32_t line);
    // The API side's holder for a new pass-through node; logs when there is no API side.
    SerialRefreshHelperHolderPtr RefreshHolderFor(const char* where);
    // Plugs and builds a ring. Without `built` (under the engine mutex) it is recorded in the node
    // maps; with it, it is handed over unrecorded, and only the ring's own objects and the port
    // engine are touched, so a command does it without the engine mutex. Throws (after undoing
    // it) what stopped it.
    void PlugPairRing(const QmZelkPair& record, PluggedAhead& ahead, BuiltRing* built);
    void PlugLoopbackRing(const QmZelkPair& record, PluggedAhead& ahead, BuiltRing* built);
    // Records a command's built ring in the node maps (under the engine mutex).
    void RecordRing(const QmZelkPair& record, const BuiltRing& ring);

    // The body of an add once its numbers are claimed: checks, plugs a new ring outside the engine
    // mutex (saving meanwhile) or sets a stored record's new settings and saves, records, and
    // tells the clients.
    void ApplyAdd(const QmZelkPair& record, bool loopback);
    // A new ring of an enabled engine: its synced save runs on a thread of its own while this one
    // plugs the ports and builds the ring, each waiting on something else (the disk, the driver).
    // Throws what the plug threw, after taking the record out of the store again when the save
    // had written it, or else what the save threw, after taking the ring apart again.
    void PlugNewRingWhileSaving(const QmZelkPair& record, bool loopback,
                                const CZelkPairStore::Change& store, BuiltRing* ring);
    // Takes a record an add stored out of the store again (its ring could not be plugged); logs
    // a failed save.
    void TakeBackStored(const QmZelkPair& record, bool loopback, std::uint32_t line);
    void LogNotSaved(const QmZelkPair& record, bool loopback, std::uint32_t error);
    // Puts back what an add did to live ports when its save failed: takes the new ring apart and
    // unplugs its ports, or sets the previous settings again.
    void UndoAdd(const QmZelkPair& record, const BuiltRing* ring, const QmZelkPair& previous,
                 bool loopback);
    // Stores the record again, on disk and in the configuration, after a removal could not be
    // completed.
    void RestoreRecord(const QmZelkPair& record, bool loopback);
    void PlugStoredRings();
    // Detaches every link of the ring that holds the node.
    static void BreakRing(const SerialObjectPtr& start);

    IZelkPortEngine& m_ports;
    CZelkCommandGate m_gate;
    bool m_shutDown = false;
    CZelkApiSidePointer& m_apiSide;
    const QmLoggerPtr m_pLogger;
    CZelkPairStore m_store;
    // Declared in this order, so they are destroyed loopback nodes first, configuration last.
    CZelkConnections m_connections;
    std::map<std::uint32_t, std::shared_ptr<CSerialRefresh_Ptr>> m_refreshNodes;
    std::map<std::uint32_t, std::shared_ptr<CSerialLoopback_Ptr>> m_loopbackNodes;
    // The ports an enable plugged ahead (under the engine mutex; while the enable's rings are
    // built by the plugging threads, also under m_ringBuildLock).
    PluggedAhead m_enableAhead;
    std::mutex m_ringBuildLock;
};
