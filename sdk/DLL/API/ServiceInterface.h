// The library's one object that talks to the service: the product requests, the version
// exchange on every new connection, the application's event callback, and the caches of the
// service's port list that notifications update or invalidate.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

#include "platform/sync.h"
#include "sdk/DLL/API/PortRecordMap.h"
#include "sdk/DLL/API/QmShellInterface.h"
#include "sdk/DLL/API/qmzelkapi.h"
#include "src/service/protocol/ApiNotifications.h"
#include "src/service/protocol/ApiRecords.h"

namespace zelkapi {

class CServiceInterface : public CQmShellInterface {
public:
    // Starts the pipe client; a first connection made here is accepted after one version
    // exchange whose result is kept but does not refuse it. Raises COkvException.
    CServiceInterface();
    ~CServiceInterface() override;

    // Request 100 when the cache is not valid, then copies of the caches (each only when its
    // pointer is given; empty after a failure). 87 when both pointers are null.
    std::uint32_t GetPorts(QmZelkPortRecordMap* physical, QmZelkPortRecordMap* virtualPorts);
    // The same request when needed, then copies of the virtual records of the two numbers only
    // (a caller that asks for one pair of thousands copies two records, not the whole list);
    // *found false when either is missing.
    std::uint32_t GetVirtualPair(std::uint32_t port1, std::uint32_t port2,
                                 tandemix::protocol::QmZelkPortRecord* first,
                                 tandemix::protocol::QmZelkPortRecord* second, bool* found);
    std::uint32_t EnablePorts(std::uint32_t value);
    std::uint32_t AddPair(std::uint32_t port1, std::uint32_t port2, std::uint32_t bitrateEmulation,
                          std::uint32_t pinout, std::uint32_t dtrToDcd, std::uint32_t dtrToRi);
    std::uint32_t RemovePair(std::uint32_t port1, std::uint32_t port2);
    std::uint32_t RemoveAll();
    std::uint32_t SetCheckUpdate(std::uint32_t value);
    // The held service version when there is one; otherwise request 105 with *version, keeping
    // the service's version from the answer. *version becomes the service's.
    std::uint32_t InformApiVersion(tandemix::protocol::QmZelkVersion* version,
                                   std::uint32_t* compatible);
    // The service version kept from the last exchange; all zero when none.
    tandemix::protocol::QmZelkVersion ServiceVersion() const;
    // Whether the kept version is this library's and the service called it compatible.
    bool ServiceCompatible() const;

    // 5 when another callback is registered; otherwise adds the context and makes it the one
    // passed to the callback.
    std::uint32_t RegisterEventCallback(QmZelkEventCallback callback, std::uint64_t context);
    // True when the context was registered; the callback and the current context stay.
    bool UnregisterContext(std::uint64_t context);

    bool OnConnected() override;
    void OnAccepted() override;
    void OnDisconnected() override;

protected:
    void OnNotification(const std::uint8_t* packet, std::uint32_t size) override;

private:
    struct Report {
        std::uint32_t port1, port2, type;
    };

    void Raise(std::uint32_t type, const void* data);
    void SetServiceVersion(const tandemix::protocol::QmZelkVersion& version, bool compatible);
    // Under the cache mutex: the reports of one device notification; false when it cannot be
    // applied (the cache is then invalid).
    bool ApplyDeviceNotification(const tandemix::protocol::DeviceNotification& notification,
                                 std::vector<Report>* reports);
    // Replaces the cache entry of each record and adds its report; with `known`, each virtual
    // record's port must be cached already.
    bool ApplyRecords(const tandemix::protocol::DeviceNotification& notification, bool known,
                      std::vector<Report>* reports);
    void DeliverReports(std::vector<Report>& reports);
    // Marks the cache stale: the next port list is read from the service.
    void InvalidateCache();

    std::atomic<QmZelkEventCallback> m_callback{nullptr};
    std::atomic<std::uint64_t> m_context{0};
    std::mutex m_contextMutex;
    std::set<std::uint64_t> m_contexts;
    // Under m_cacheMutex: request 100 unless the caches are valid; empty caches after a
    // failure (8 without memory for them).
    std::uint32_t FillCachesLocked();
    void DropCachesLocked() noexcept;

    // Guards both caches; recursive, since the callback for a port change runs under it and may
    // list the ports again.
    platform::CriticalSection m_cacheMutex;
    QmZelkPortRecordMap m_physical;
    QmZelkPortRecordMap m_virtual;
    std::atomic<std::uint32_t> m_cacheValid{0};
    // Counts the invalidations: a list the service answered before one is not taken as valid.
    std::atomic<std::uint64_t> m_invalidations{0};
    mutable std::mutex m_versionMutex;
    tandemix::protocol::QmZelkVersion m_serviceVersion;
    bool m_serviceSaidCompatible = false;
    std::atomic<std::uint32_t> m_versionCheckDue{1};
    std::atomic<bool> m_firstConnection{true};
    std::atomic<bool> m_restored{false};  // a reconnection to announce once it is accepted
};

}  // namespace zelkapi
