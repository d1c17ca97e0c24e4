// CZelkShellIface: the manager's one link to the client API library and its model of the
// service: the enable state, the physical ports and the virtual ports with their settings and open
// state. The library's event callback keeps the model current and posts queued events to the
// model's CShellEvents object, which tells the main window what to redraw.
//
// Locking: the model mutex guards the enable state and both maps and is held only to copy or swap
// them. Every API call (which may wait seconds on a lost connection, and during which the library
// may hold its cache lock and call back into the model) runs without it: the re-reads fill local
// maps and swap them in under the mutex afterwards. The windows read through the lookups below.
//
// Order: re-reads run on several of the library's threads (notifications, the connection's
// loss and return) and on the GUI thread, and a slow one can end after one that started later.
// Each re-read takes a ticket when it starts; what it read is applied only when no re-read with
// a later ticket has been applied to the same part of the model (the enable state, the whole
// port list, one port), so the model always ends with what the latest re-read saw.
//
// Reach: a lost connection (the general event without data), or a re-read that fails because
// the service is unavailable, marks the service unreachable: the enable state reads 0 and every
// virtual port is shown unplugged and closed, until a complete re-read succeeds again.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sdk/DLL/API/qmzelkapi.h"
#include "sdk/DLL/Binding/ZelkApiModule.h"
#include "src/service/protocol/ApiRecords.h"

namespace zelk {

class CShellEvents;

using PortRecord = tandemix::protocol::QmZelkPortRecord;
// Port number to record, ascending.
using PortRecordMap = std::map<std::uint32_t, PortRecord>;

// The COM numbers the driver layer accepts.
inline constexpr std::uint32_t kLowestComNumber = 1;
inline constexpr std::uint32_t kHighestComNumber = 65535;

// How the model binds and releases the library: the process binding of sdk/DLL/Binding, or a
// test's own table.
struct ZelkApiBinding {
    const ZelkApiTable* table = nullptr;
    bool (*load)() = nullptr;
    void (*unload)() = nullptr;
};
// The process binding: ZelkApi(), LoadApiModule, UnloadApiModule.
ZelkApiBinding ProcessApiBinding();

class CZelkShellIface {
public:
    explicit CZelkShellIface(ZelkApiBinding binding);
    // Ends the API (which joins the library's threads, so no callback runs afterwards), releases
    // the library, then destroys the events object. Call on the GUI thread.
    ~CZelkShellIface();
    CZelkShellIface(const CZelkShellIface&) = delete;
    CZelkShellIface& operator=(const CZelkShellIface&) = delete;

    // Binds the library and initialises the API; on failure shows the box that says why and
    // returns false. True at once when initialised already.
    bool Init();
    // The same without a box: 0, or the API's error code (kBindFailed when the library or one of
    // its exports is missing).
    static constexpr std::uint32_t kBindFailed = 0xFFFFFFFF;
    std::uint32_t InitApi();
    // The box for a failed InitApi (GUI thread).
    static void ShowInitFailure(std::uint32_t code);
    bool IsInitialised() const;
    // False from a lost connection until the next complete re-read.
    bool Reachable() const;

    // The bound functions, for the windows' direct calls (remove, enable).
    const ZelkApiTable& Api() const { return *m_binding.table; }
    // Lives as long as this object; the main window connects to its signals.
    CShellEvents* Events() const { return m_events.get(); }

    // The API's event callback; the context is the model's address (0: nothing happens).
    static void ServiceEventCallback(std::uint32_t type, const void* data, std::uint64_t context);
    void OnServiceEvent(std::uint32_t type, const void* data);

    // Re-reads the enable state and all ports; posts RefreshPorts when both succeeded.
    void OnRefresh();
    // Re-reads one port or pair; posts RefreshPortSettings for a pair or loopback.
    void OnRefreshPort(const QmZelkPortInfo* info);
    bool ForceRefreshAppState();
    bool apiUpdateAppState();
    bool apiUpdateAllPorts();
    bool apiUpdatePort(const QmZelkPortInfo* info);

    // Add or change a pair (port2 0 or equal: a loopback); raises COkvException* on failure. The
    // model itself follows from the service's events.
    bool AddPair(std::uint32_t port1, std::uint32_t port2, std::uint32_t bitrateEmulation,
                 std::uint32_t pinout, std::uint32_t dtrToDcd, std::uint32_t dtrToRi);
    bool AddLoopbackPort(std::uint32_t port, std::uint32_t bitrateEmulation, std::uint32_t dtrToDcd,
                         std::uint32_t dtrToRi);

    // Lookups, each under the model mutex.
    std::uint32_t Enabled() const;
    std::size_t VirtualPortCount() const;
    // Raises COkvException* when a number is not a virtual port.
    bool IsPairOpened(std::uint32_t port1, std::uint32_t port2) const;
    bool AnyVirtualPortOpened() const;
    // Physical ports that are not the system's own, then each pair once (by its lower number) and
    // each loopback, each group ascending.
    std::vector<PortRecord> GetPortList() const;
    // The virtual record of the port, else its physical record.
    bool GetPortRecord(std::uint32_t port, PortRecord* record) const;
    // The virtual record only.
    bool GetVirtualRecord(std::uint32_t port, PortRecord* record) const;
    // 0 for each free number from 1 to highest (clamped to the driver's COM range), 1 for a
    // foreign physical port; numbers of virtual ports and of the system's own ports are absent.
    std::map<std::uint32_t, std::uint32_t> FreePorts(std::uint32_t highest) const;

private:
    struct Snapshot {
        PortRecordMap physical;
        PortRecordMap virtualPorts;
    };
    // A port of one map: physical, number.
    using PortKey = std::pair<bool, std::uint32_t>;
    using Ticket = std::uint64_t;

    // Reads every port into the snapshot; false (with the failed call logged) when a call failed,
    // the snapshot then holding what was read before.
    bool ReadAllPorts(Snapshot* snapshot) const;
    // A ticket for a re-read that starts now; later ones are greater.
    Ticket StartRead();
    // Under the model mutex: whether what a re-read saw is still the latest.
    bool IsLatest(Ticket ticket, const PortKey* port) const;
    // Reads the enable state and applies it under the ticket; false when the call failed.
    bool ReadAppState(Ticket ticket);
    // Reads every port and applies the snapshot under the ticket.
    bool ReadAndApplyAllPorts(Ticket ticket);
    // The snapshot replaces the maps, but for ports that a later single-port re-read set.
    void ApplySnapshot(Ticket ticket, Snapshot* snapshot);
    // When the last failed call says the service is unavailable: marks it unreachable (under
    // the ticket) and tells the windows; true in that case.
    bool MarkUnreachableIfUnavailable(Ticket ticket);
    void MarkUnreachable(Ticket ticket);
    void Post(int type, std::uint32_t portNo1 = 0, std::uint32_t portNo2 = 0) const;

    ZelkApiBinding m_binding;
    mutable std::mutex m_lock;  // the model mutex
    std::uint32_t m_enabled = 0;
    std::uint32_t m_reserved = 0;
    PortRecordMap m_physical;
    PortRecordMap m_virtual;
    bool m_reachable = true;
    Ticket m_lastTicket = 0;                  // the last ticket handed out
    Ticket m_portsTicket = 0;                 // of the port list (or unreachable mark) applied last
    Ticket m_enabledTicket = 0;               // of the enable state applied last
    std::map<PortKey, Ticket> m_portTickets;  // single-port re-reads later than m_portsTicket
    std::atomic<bool> m_initialised{false};
    std::unique_ptr<CShellEvents> m_events;
};

// The records the model keeps for the two ports of a pair info (the second only for a pair).
PortRecord FirstPortRecord(const QmZelkPairInfo& info);
PortRecord SecondPortRecord(const QmZelkPairInfo& info);

}  // namespace zelk
