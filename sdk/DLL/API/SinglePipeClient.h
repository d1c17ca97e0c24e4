// The client side of the service's pipe: one current channel, the channels that are closing, a
// reconnect thread that connects again every second while disconnected, and the queue with its
// own thread that carries the service's notifications.
//
// A new connection becomes usable for requests only once OnConnected has accepted it; until
// then only the requests that OnConnected itself makes (the version exchange) go out on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Handle.h"
#include "common/TransferBuffer.h"
#include "platform/sync.h"
#include "sdk/DLL/API/PipeClient.h"
#include "sdk/DLL/API/SinglePipeChannel.h"

namespace zelkapi {

class CSinglePipeClient : public CPipeClient, private CTransferBuffer {
public:
    static constexpr std::uint32_t kReconnectPeriodMs = 1000;

    CSinglePipeClient();
    // Owners call Stop first.
    ~CSinglePipeClient() override;

    // The current channel's connection has closed (on that channel's delivery thread): the
    // channel is detached for the reconnect thread to delete, and its loss reported.
    void OnConnectionClosed(okvlib::CConnection* connection) override;

    // The channel's connection has failed (on its delivery thread): no request goes out on it
    // any more, and the loss is reported once.
    void OnChannelLost(CSinglePipeChannel* channel);
    // A message of `size` bytes is the oldest that the channel holds (on its delivery thread).
    virtual void ReceivePacket(CSinglePipeChannel* channel, std::uint32_t size) = 0;
    // A new connection is in place; false drops it. Runs without the client mutex.
    virtual bool OnConnected() { return true; }
    // The new connection was accepted and requests may use it (after OnConnected, on the same
    // thread, without the client mutex).
    virtual void OnAccepted() {}
    // The current connection was lost.
    virtual void OnDisconnected() {}
    // Ends the reconnect thread, deletes every channel and ends the notification thread.
    virtual void Stop();
    // A connection attempt failed; `failures` in a row so far.
    virtual void OnConnectFailed(std::uint32_t /*failures*/) {}
    // Connects when there is no channel: 0 when one exists or was made and accepted, 2250 when
    // the connection failed or was refused, 5 when the pipe refused this user.
    virtual std::uint32_t Connect();
    // The result of the latest connection attempt: 0 connected, 2250 before the first.
    virtual std::uint32_t GetStatus() const { return m_status.load(); }

protected:
    // Sends one message on the current channel: 2250 when there is none (or, unless `exchange`,
    // when it is not yet accepted), 1236 once the channel's connection has failed.
    std::uint32_t SendMessage(const std::uint8_t* data, std::uint32_t size, bool exchange);
    // Takes the channel's oldest message into buffer (which holds at least its size).
    bool ReceiveInto(CSinglePipeChannel* channel, std::uint8_t* buffer, std::uint32_t* size);
    // Closes the channel's connection; the reconnect thread makes a new one.
    void RequestClose(CSinglePipeChannel* channel);

    // Waits up to timeoutMs until an accepted connection is in place or `stop` is set.
    void WaitForConnection(platform::HANDLE stop, std::uint32_t timeoutMs);

    // Creates the reconnect thread, makes one connection attempt on the calling thread and lets
    // the thread run; starts the notification thread. Returns 0 or the error of a creation.
    std::uint32_t StartThreads();

    // Queues a copy of a notification for the notification thread; false when refused.
    bool QueueNotification(const std::uint8_t* data, std::uint32_t size);
    // On the notification thread, one queued notification at a time, in order.
    virtual void DeliverNotification(const std::uint8_t* data, std::uint32_t size) = 0;

private:
    std::uint32_t Process(const std::uint8_t* data, std::uint64_t size,
                          std::uint32_t last) override;
    std::uint32_t ReconnectThread();
    // Deletes the detached channels whose threads have ended.
    void PurgeClosing();
    // Opens the pipe and makes the current channel; null and the result when that failed.
    CSinglePipeChannel* MakeChannel(std::uint32_t* result);
    std::unique_ptr<CSinglePipeChannel> TakeCurrent();

    okvlib::CHandle m_reconnectStop;
    const std::string m_pipeName;
    const bool m_sessionSuffix = false;
    std::atomic<std::uint32_t> m_failures{0};
    std::atomic<std::uint32_t> m_status;
    // Guards the current channel, its acceptance and the closing set.
    platform::CriticalSection m_clientMutex;
    std::unique_ptr<CSinglePipeChannel> m_current;
    bool m_accepted = false;
    okvlib::CHandle m_acceptedEvent;  // set while an accepted channel is current
    std::vector<std::unique_ptr<CSinglePipeChannel>> m_closing;
    okvlib::CHandle m_reconnectThread;
    std::atomic<bool> m_notificationsStarted{false};
};

}  // namespace zelkapi
