// The service's API side: the pipe server through which clients reach the service, the command
// dispatcher that serves their requests with the product engine, the notifications that tell
// every client of each change, and the queue and thread that turn the rings' reports of a port
// opened or closed into notifications.
//
// Life: construct, Run(engine) (the pipe server and the notification thread start, the engine is
// attached and started), Stop (the notification thread joined, the pipe server stopped with every
// client's channel), delete. The engine reaches this object only through the API-side pointer
// (ZelkApiSide()), which its owner clears before Stop; Stop joins every thread of this class, so
// once it returns nothing runs inside the object.
//
// The client version is held per connection: each client's product commands (codes 100 to 104)
// are served while the version that this client announced equals the service's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/OkvException.h"
#include "common/QmLogger.h"
#include "src/service/api/ApiClientVersions.h"
#include "src/service/engine/ZelkApiSide.h"
#include "src/service/protocol/ApiRecords.h"

class CZelkEngine;

class CZelkIface : public IZelkApiSide {
public:
    using QmZelkPair = tandemix::protocol::QmZelkPair;
    using QmZelkPortRecord = tandemix::protocol::QmZelkPortRecord;
    using QmZelkVersion = tandemix::protocol::QmZelkVersion;

    // The buffer sizes handed to the pipe server.
    static constexpr std::uint32_t kBufferSize = 1024;
    static constexpr std::uint32_t kMaxInstances = 255;

    explicit CZelkIface(QmLoggerPtr logger);
    // Stop must have run; the destructor stops nothing.
    ~CZelkIface() override;
    CZelkIface(const CZelkIface&) = delete;
    CZelkIface& operator=(const CZelkIface&) = delete;

    // Starts the pipe server (its socket is listening when Run goes on) and the notification
    // thread, then attaches and starts the engine (null: logged, nothing attached). Raises
    // COkvException when the pipe or the thread cannot be set up; what was started stays until
    // Stop.
    void Run(CZelkEngine* engine);
    // Joins the notification thread, stops accepting clients, closes every client's channel and
    // deletes the pipe server. The engine stays attached.
    void Stop();

    // The socket file of the service's pipe.
    static std::string SocketPath();

    // Refresh reports of the rings.
    void OnRefreshAll() override;
    void OnPortStateChanged(std::uint32_t port) override;

    // Broadcasts.
    void OnGeneralRefresh(std::uint32_t subtype) override;
    bool SendNewEnableState(std::uint32_t enabled, std::uint32_t reserved);
    void OnEnableStateChanged(std::uint32_t enabled, std::uint32_t reserved) override;
    void OnNewPortArrivedOrDisappeared(std::uint32_t change, std::uint32_t port,
                                       std::uint32_t physical) override;
    bool SendPortArrivalNotification(std::uint32_t arrived, std::uint32_t physical,
                                     std::uint32_t port,
                                     const std::vector<QmZelkPortRecord>& records);

    // Command handlers; each returns the answer's status (1359 without an engine).
    std::uint32_t AddPair(QmZelkPair record);
    std::uint32_t RemovePair(std::uint32_t port1, std::uint32_t port2);
    std::uint32_t RemoveAll();
    std::uint32_t EnablePortsAsync(std::uint32_t value);
    std::uint32_t SetCheckUpdateValue(std::uint32_t value);
    bool GetPorts(std::vector<QmZelkPortRecord>& records);
    bool GetProgramStateValues(std::uint32_t* enabled, std::uint32_t* reserved);

    // The client versions, by connection id.
    void StoreApiVersion(std::uint64_t connection, const QmZelkVersion& version);
    QmZelkVersion GetApiVersionBlock(std::uint64_t connection);
    bool IsApiCompatible(std::uint64_t connection);
    void ForgetConnection(std::uint64_t connection);

    IQmLogger* Logger() const noexcept { return m_pLogger.get(); }

private:
    class CPipeServerHeir;

    void NotifyPortChangeThread();
    // Sends to every client; false without a pipe server or when a channel refused.
    bool Broadcast(const std::vector<std::uint8_t>& bytes, bool* noServer);
    // Logs a caught error object of a handler and turns it into the status.
    std::uint32_t HandlerError(const char* where, std::uint32_t line, COkvException* e);
    void Log(std::uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    const QmLoggerPtr m_pLogger;
    std::atomic<CPipeServerHeir*> m_pipeServer{nullptr};
    std::atomic<std::uint32_t> m_stopped{1};
    std::mutex m_ifaceLock;  // Run against Stop

    std::thread m_notifyThread;
    std::mutex m_queueLock;
    std::condition_variable m_queueEvent;
    std::deque<std::uint32_t> m_queue;
    bool m_stopNotify = false;  // guarded by m_queueLock

    CApiClientVersions m_versions;
    std::atomic<CZelkEngine*> m_engine{nullptr};
};
