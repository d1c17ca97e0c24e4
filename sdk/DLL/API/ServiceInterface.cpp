/*
 * Carries the library's requests to the service and mirrors the service's port list in two maps.
 * Requests leave through the inherited Request and RequestStatus; news comes back through
 * OnNotification, which patches the maps or marks them stale and raises the application's
 * callback. OnConnected settles the versions before a connection is accepted, OnAccepted announces
 * it, and OnDisconnected forgets both version and list. m_cacheMutex guards the maps and stays
 * held during the request that fills them, while the validity flag and the invalidation counter
 * are atomic, so the list can be marked stale without that mutex.
 */
#include "sdk/DLL/API/ServiceInterface.h"

#include <new>
#include <utility>

#include "common/OkvException.h"
#include "sdk/DLL/API/ApiLog.h"
#include "src/service/protocol/ApiAnswers.h"
#include "src/service/protocol/ApiCommands.h"
#include "src/service/protocol/ApiRequests.h"

namespace zelkapi {

namespace protocol = tandemix::protocol;

CServiceInterface::CServiceInterface() {
    // Fully built before the pipe client runs, so the first connection meets this class's
    // OnConnected.
    Start();
    // Cleared only after Start returns, so an OnConnected call made during Start counts as the
    // first connection and later ones count as reconnections.
    m_firstConnection = false;
}

CServiceInterface::~CServiceInterface() {
    // Stops the client while the maps, mutexes and callback members that its handlers use still
    // exist; the stop in the base destructor would come after they are gone.
    Stop();
}

protocol::QmZelkVersion CServiceInterface::ServiceVersion() const {
    std::lock_guard lock(m_versionMutex);
    return m_serviceVersion;
}

bool CServiceInterface::ServiceCompatible() const {
    std::lock_guard lock(m_versionMutex);
    // Both sides must agree: the service runs this program's version and has also called it
    // compatible. After a disconnect the second part is false.
    return m_serviceVersion.Version == protocol::kProgramVersion && m_serviceSaidCompatible;
}

void CServiceInterface::SetServiceVersion(const protocol::QmZelkVersion& version, bool compatible) {
    std::lock_guard lock(m_versionMutex);
    m_serviceVersion = version;
    m_serviceSaidCompatible = compatible;
}

void CServiceInterface::Raise(std::uint32_t type, const void* data) {
    // Loaded once, so the pointer that is tested is the pointer that is called.
    const QmZelkEventCallback callback = m_callback.load();
    if (callback != nullptr) {
        callback(type, data, m_context.load());
    }
}

std::uint32_t CServiceInterface::RegisterEventCallback(QmZelkEventCallback callback,
                                                       std::uint64_t context) {
    const QmZelkEventCallback registered = m_callback.load();
    // The same callback may register again with another context. After contexts 1 and 2 both are
    // in the set, but events carry 2. A context registered twice is held once, so one
    // unregistration removes it.
    if (registered != nullptr && registered != callback) {
        return qmzelkErrorAlreadyInitialized;
    }
    {
        std::lock_guard lock(m_contextMutex);
        m_contexts.insert(context);
    }
    m_callback = callback;
    m_context = context;
    return 0;
}

bool CServiceInterface::UnregisterContext(std::uint64_t context) {
    std::lock_guard lock(m_contextMutex);
    return m_contexts.erase(context) != 0;
}

bool CServiceInterface::OnConnected() {
    const bool first = m_firstConnection.load();
    // A later connection is taken only while a check is due. The flag starts at 1, falls to 0
    // after a compatible result, and is set to 1 again by OnDisconnected.
    if (!first && m_versionCheckDue.load() == 0) {
        return false;
    }
    bool compatible = false;
    std::uint32_t error = 0;
    const protocol::QmZelkVersion held = ServiceVersion();
    // Version 0 stands for no held version; otherwise the kept verdict is reused without a new
    // exchange.
    if (held.Version != 0) {
        compatible = ServiceCompatible();
    } else {
        protocol::ApiPacket request =
            protocol::BuildInformApiVersionRequest(protocol::QmZelkVersion::ThisProgram());
        protocol::ApiPacket answer;
        // Sent while the connection is not yet accepted, with exchange set to true, which the
        // ordinary requests leave at false.
        error = Request(request, &answer, true);
        if (error == 0) {
            error = answer.Word(protocol::kStatusOffset);
            compatible = answer.Word(protocol::kArgumentOffset) != 0;
            // Kept whether or not the service agreed. If its Version is not 0, a later
            // InformApiVersion answers from it instead of asking again.
            SetServiceVersion(answer.VersionAt(protocol::kExtensionOffset), compatible);
        }
    }
    if (compatible && error == 0) {
        m_versionCheckDue = 0;
        InvalidateCache();
        // Only leaves a mark here; the event itself waits for OnAccepted.
        m_restored = true;
        return true;
    }
    // The very first connection is kept whatever the exchange gave: the library's own check
    // of the version decides about it.
    return first || compatible;
}

void CServiceInterface::OnAccepted() {
    // Reading and clearing the mark in one step gives one event per restored connection. During
    // construction no callback is registered yet, so Raise does nothing then.
    if (m_restored.exchange(false)) {
        Raise(qmzelkEventGeneral, nullptr);
    }
}

void CServiceInterface::OnDisconnected() {
    m_versionCheckDue = 1;
    InvalidateCache();
    SetServiceVersion(protocol::QmZelkVersion{}, false);
    // Raised last, so a callback that calls back in finds the list marked stale and no held
    // version. The data pointer is null here, whereas a general notification passes a pointer to
    // its subtype; callbacks must handle both.
    Raise(qmzelkEventGeneral, nullptr);
}

// Used when memory runs out halfway, so that a partly filled map is not left behind as if it were
// the list.
void CServiceInterface::DropCachesLocked() noexcept {
    m_physical.clear();
    m_virtual.clear();
    m_cacheValid = 0;
}

std::uint32_t CServiceInterface::FillCachesLocked() {
    if (m_cacheValid.load() != 0) {
        return platform::ERROR_SUCCESS;
    }
    // Read before the request goes out. If it is 7 now and 8 when the answer has been stored, this
    // call still uses the list, but m_cacheValid stays 0 and the next call asks again.
    const std::uint64_t invalidations = m_invalidations.load();
    // Cleared before the request, so a failed request or a malformed answer leaves both maps empty
    // instead of showing old ports.
    m_physical.clear();
    m_virtual.clear();
    try {
        protocol::ApiPacket request =
            protocol::BuildRequest(protocol::ZelkServiceApi::nServiceGetPorts);
        protocol::ApiPacket answer;
        std::uint32_t result = Request(request, &answer);
        if (result == platform::ERROR_SUCCESS) {
            result = answer.Word(protocol::kStatusOffset);
        }
        std::vector<protocol::QmZelkPortRecord> records;
        if (result == platform::ERROR_SUCCESS &&
            protocol::ReadPortListAnswer(answer.Data(), answer.Size(), &records) !=
                protocol::PacketResult::eOk) {
            // A count that overruns the answer: nothing of it is taken.
            ApiLog(IQmLogger::kError,
                   "CServiceInterface::GetPorts: (%u) Malformed port list of %zu bytes", __LINE__,
                   answer.Size());
            result = platform::ERROR_INVALID_DATA;
        }
        if (result == platform::ERROR_SUCCESS) {
            for (const protocol::QmZelkPortRecord& record : records) {
                (record.Physical != 0 ? m_physical : m_virtual)[record.Pair.PortNo1] = record;
            }
            // An invalidation while the request was out (an enable-state notification handled
            // on the notification thread, say) leaves the list to be read again.
            if (m_invalidations.load() == invalidations) {
                m_cacheValid = 1;
            }
        }
        return result;
    } catch (const std::bad_alloc&) {
        DropCachesLocked();
        return platform::ERROR_NOT_ENOUGH_MEMORY;
    }
}

std::uint32_t CServiceInterface::GetPorts(QmZelkPortRecordMap* physical,
                                          QmZelkPortRecordMap* virtualPorts) {
    if (physical == nullptr && virtualPorts == nullptr) {
        return platform::ERROR_INVALID_PARAMETER;
    }
    // Held across the request as well, so a device notification arriving on another thread
    // meanwhile is applied after the new list is in place, not to half-filled maps.
    std::lock_guard lock(m_cacheMutex);
    const std::uint32_t result = FillCachesLocked();
    try {
        // The copy is made after a failed fill too, which empties the caller's map rather than
        // leaving its earlier contents.
        if (physical != nullptr) {
            *physical = m_physical;
        }
        if (virtualPorts != nullptr) {
            *virtualPorts = m_virtual;
        }
    } catch (const std::bad_alloc&) {
        DropCachesLocked();
        return platform::ERROR_NOT_ENOUGH_MEMORY;
    }
    return result;
}

std::uint32_t CServiceInterface::GetVirtualPair(std::uint32_t port1, std::uint32_t port2,
                                                protocol::QmZelkPortRecord* first,
                                                protocol::QmZelkPortRecord* second, bool* found) {
    std::lock_guard lock(m_cacheMutex);
    *found = false;
    const std::uint32_t result = FillCachesLocked();
    if (result != platform::ERROR_SUCCESS) {
        return result;
    }
    const auto one = m_virtual.find(port1);
    const auto two = m_virtual.find(port2);
    // Found means that both numbers are cached virtual ports, not that they are partners: with
    // pairs 1-2 and 3-4, asking for 1 and 3 finds both.
    if (one != m_virtual.end() && two != m_virtual.end()) {
        *first = one->second;
        *second = two->second;
        *found = true;
    }
    return platform::ERROR_SUCCESS;
}

std::uint32_t CServiceInterface::EnablePorts(std::uint32_t value) {
    protocol::ApiPacket request = protocol::BuildEnablePortsRequest(value);
    return RequestStatus(request);
}

// Success does not touch the cached list. That is left to the notifications handled in
// OnNotification, so a list read right afterwards may still lack the pair.
std::uint32_t CServiceInterface::AddPair(std::uint32_t port1, std::uint32_t port2,
                                         std::uint32_t bitrateEmulation, std::uint32_t pinout,
                                         std::uint32_t dtrToDcd, std::uint32_t dtrToRi) {
    protocol::ApiPacket request = protocol::BuildAddPairRequest(
        protocol::QmZelkPair{port1, port2, bitrateEmulation, pinout, dtrToDcd, dtrToRi});
    return RequestStatus(request);
}

std::uint32_t CServiceInterface::RemovePair(std::uint32_t port1, std::uint32_t port2) {
    protocol::ApiPacket request = protocol::BuildRemovePairRequest(port1, port2);
    return RequestStatus(request);
}

std::uint32_t CServiceInterface::RemoveAll() {
    protocol::ApiPacket request =
        protocol::BuildRequest(protocol::ZelkServiceApi::nServiceRemoveAll);
    return RequestStatus(request);
}

std::uint32_t CServiceInterface::SetCheckUpdate(std::uint32_t value) {
    protocol::ApiPacket request = protocol::BuildSetCheckUpdateRequest(value);
    return RequestStatus(request);
}

std::uint32_t CServiceInterface::InformApiVersion(protocol::QmZelkVersion* version,
                                                  std::uint32_t* compatible) {
    // With a version held, the caller's *version is not sent but simply overwritten.
    const protocol::QmZelkVersion held = ServiceVersion();
    if (held.Version != 0) {
        *compatible = ServiceCompatible() ? 1 : 0;
        *version = held;
        return platform::ERROR_SUCCESS;
    }
    protocol::ApiPacket request = protocol::BuildInformApiVersionRequest(*version);
    protocol::ApiPacket answer;
    const std::uint32_t error = Request(request, &answer);
    if (error != platform::ERROR_SUCCESS) {
        // Both outputs are still as the caller left them on this path.
        return error;
    }
    const protocol::QmZelkVersion service = answer.VersionAt(protocol::kExtensionOffset);
    *compatible = answer.Word(protocol::kArgumentOffset);
    // Stored before the status is returned, so an error status from the service still leaves the
    // outputs and the held version set.
    SetServiceVersion(service, *compatible != 0);
    *version = service;
    return answer.Word(protocol::kStatusOffset);
}

void CServiceInterface::OnNotification(const std::uint8_t* data, std::uint32_t size) {
    if (size < protocol::kHeaderSize) {
        return;  // not a packet, such as the notice of a failed first connection
    }
    const std::uint8_t kind = data[protocol::kCodeOffset];
    ApiLog(IQmLogger::kDebug,
           "CServiceInterface::OnNotification: (%u) Received notification %s from the service",
           __LINE__, protocol::NotificationName(kind));
    // Every field is read within the message; what a short one lacks reads as zeros.
    const protocol::ApiPacket packet = protocol::ApiPacket::FromBytes(data, size);
    switch (kind) {
        case protocol::eQmZelkEventGeneral: {
            std::uint32_t subtype = packet.Word(protocol::kArgumentOffset);
            const auto signedSubtype = static_cast<std::int32_t>(subtype);
            // These subtypes mean the list itself may have changed, so it is marked stale before
            // the application hears of it.
            if (signedSubtype == -1 || subtype == protocol::ZelkServiceApi::nServiceAddPair ||
                subtype == protocol::ZelkServiceApi::nServiceRemovePair) {
                InvalidateCache();
            }
            // Other subtypes reach the application only while the list is stale; with a valid list
            // they are dropped silently.
            if (m_cacheValid.load() == 0) {
                Raise(qmzelkEventGeneral, &subtype);
            }
            return;
        }
        case protocol::eQmZelkEnableDisableStateChanged: {
            // Every virtual port's record says whether it is plugged: the list cached before
            // the change is stale, and a callback that lists the ports reads them afresh.
            InvalidateCache();
            const QmZelkProgramState state{packet.Word(protocol::kArgumentOffset),
                                           packet.Word(protocol::kSecondArgumentOffset)};
            // The data lives on this stack frame, so a callback must copy whatever it wants to
            // keep after returning.
            Raise(qmzelkEventAppState, &state);
            return;
        }
        case protocol::eQmZelkDeviceAddRemove:
            break;
        default:
            return;
    }
    // Held until the reports are delivered, so no other thread changes the maps between the update
    // and the events that describe it.
    std::lock_guard lock(m_cacheMutex);
    protocol::DeviceNotification notification;
    const protocol::PacketResult read = protocol::ReadDeviceNotification(data, size, &notification);
    if (read != protocol::PacketResult::eOk) {
        ApiLog(IQmLogger::kError,
               "CServiceInterface::OnNotification: (%u) (%s): incorrect packet size =  %u",
               __LINE__, protocol::NotificationName(kind), size);
        InvalidateCache();
        return;
    }
    std::vector<Report> reports;
    // On failure the maps may already be partly changed, for example with one end of a pair
    // erased. They are marked stale and no event is raised.
    if (!ApplyDeviceNotification(notification, &reports)) {
        InvalidateCache();
        return;
    }
    DeliverReports(reports);
}

bool CServiceInterface::ApplyRecords(const protocol::DeviceNotification& notification, bool known,
                                     std::vector<Report>* reports) {
    std::set<std::uint32_t> named;  // ports named as a partner by an earlier record
    for (const protocol::QmZelkPortRecord& record : notification.records) {
        const std::uint32_t port = record.Pair.PortNo1;
        const std::uint32_t partner = record.Pair.PortNo2;
        if (record.Physical != 0 && !known) {
            m_physical[port] = record;
            reports->push_back({port, 0, qmzelkPortTypePhysical});
            continue;
        }
        if (known && m_virtual.find(port) == m_virtual.end()) {
            ApiLog(IQmLogger::kError, "CServiceInterface::OnNotification: (%u) Can't find pair(%u)",
                   __LINE__, notification.port);
            return false;
        }
        m_virtual[port] = record;
        // A port without a partner is reported as (port, port). For a pair, the records 3-5 and
        // 5-3 give one report: the first reports (3, 5) and names 5, so the second is stored but
        // not reported.
        if (partner == 0) {
            reports->push_back({port, port, qmzelkPortTypePair});
        } else if (named.count(port) == 0) {
            reports->push_back({port, partner, qmzelkPortTypePair});
        }
        if (partner != 0) {
            named.insert(partner);
        }
    }
    return true;
}

bool CServiceInterface::ApplyDeviceNotification(const protocol::DeviceNotification& notification,
                                                std::vector<Report>* reports) {
    const std::uint32_t port = notification.port;
    if (notification.arrived != 0) {
        if (notification.records.empty()) {
            ApiLog(IQmLogger::kError,
                   "CServiceInterface::OnNotification: (%u) The number of ports can not be zero",
                   __LINE__);
            return false;
        }
        return ApplyRecords(notification, false, reports);
    }
    if (notification.physical != 0) {
        auto found = m_physical.find(port);
        if (found == m_physical.end()) {
            ApiLog(IQmLogger::kError,
                   "CServiceInterface::OnNotification: (%u) Remove: can't find physical port(%u)",
                   __LINE__, port);
            return false;
        }
        m_physical.erase(found);
        reports->push_back({port, 0, qmzelkPortTypePhysical});
    } else {
        auto found = m_virtual.find(port);
        if (found == m_virtual.end()) {
            ApiLog(IQmLogger::kError,
                   "CServiceInterface::OnNotification: (%u) Remove: can't find virtual port(%u)",
                   __LINE__, port);
            return false;
        }
        // Read before the erase, which invalidates the iterator.
        const std::uint32_t partner = found->second.Pair.PortNo2;
        m_virtual.erase(found);
        // A pair leaves as a whole. Removing 3 from pair 3-5 erases both entries and reports (3,
        // 5), while a loopback on 7 erases one entry and reports (7, 7).
        if (partner != 0) {
            auto other = m_virtual.find(partner);
            if (other == m_virtual.end()) {
                ApiLog(IQmLogger::kError,
                       "CServiceInterface::OnNotification: (%u) Remove: can't find connected "
                       "port(%u)",
                       __LINE__, partner);
                return false;
            }
            m_virtual.erase(other);
        }
        reports->push_back({port, partner != 0 ? partner : port, qmzelkPortTypePair});
        // Records that come with a virtual removal are not applied; returning false makes the
        // caller mark the list stale.
        if (!notification.records.empty()) {
            reports->clear();
            return false;
        }
        return true;
    }
    // Reached only after a physical removal. Its records update virtual ports, which must already
    // be in the map; one miss discards the removal report too.
    std::vector<Report> updates;
    if (!ApplyRecords(notification, true, &updates)) {
        reports->clear();
        return false;
    }
    reports->insert(reports->end(), updates.begin(), updates.end());
    return true;
}

// Leaves the contents of the maps alone, because some callers do not hold m_cacheMutex.
// FillCachesLocked clears them at the next read.
void CServiceInterface::InvalidateCache() {
    ++m_invalidations;
    m_cacheValid = 0;
}

void CServiceInterface::DeliverReports(std::vector<Report>& reports) {
    for (Report& report : reports) {
        // Puts the lower number first, so (5, 3) goes out as (3, 5). A physical port has 0 as its
        // second number and must keep its place, so (4, 0) is not swapped.
        if (report.port2 != 0 && report.port1 > report.port2) {
            std::swap(report.port1, report.port2);
        }
        // Port 0 cannot be reported. The list is marked stale and the remaining reports are
        // dropped, though events already raised for earlier ones stand.
        if (report.port1 == 0) {
            InvalidateCache();
            return;
        }
        const QmZelkPortInfo info{report.port1, report.port2, report.type};
        Raise(qmzelkEventPortSettings, &info);
    }
}

}  // namespace zelkapi
