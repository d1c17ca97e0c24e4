// Requests and answers over the pipe client: each request gets an id, waits for the answer with
// that id, and gives up after a time-out; answers and notifications are told apart by the id (0
// for a notification), and notifications go to the notification thread one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "common/Handle.h"
#include "platform/sync.h"
#include "sdk/DLL/API/SinglePipeClient.h"
#include "src/service/protocol/ApiPacket.h"

namespace zelkapi {

class CSinglePipeClientEx : public CSinglePipeClient {
public:
    static constexpr std::uint32_t kRetryPauseMs = 200;
    static constexpr std::uint32_t kRetryBudgetMs = 3000;
    static constexpr std::uint32_t kAnswerWaitMs = 3000;
    static constexpr std::uint32_t kShortestMessage = 12;
    static constexpr std::size_t kInitialReceiveBuffer = 65535;

    CSinglePipeClientEx();
    ~CSinglePipeClientEx() override;

    // Creates the events and the reconnect thread and makes one connection attempt; at once
    // when started already. 0 or the error of the creation that failed.
    std::uint32_t Start();

    // Gives the request the next id and sends it: 0 with the entry's answer event in
    // *answerEvent, or the error (2250 without an accepted connection, 1236 after a connection
    // failure). `exchange` lets the request out on a connection not yet accepted.
    std::uint32_t SendRequest(tandemix::protocol::ApiPacket& request, platform::HANDLE* answerEvent,
                              bool exchange = false);
    // Sends, retrying while not connected, and waits for the answer: 0 with *answer (the received
    // bytes), or 2250, 1236, 1460 (the client went down), 1168 (no answer in time), 71 (the
    // service turned the connection away for a connection limit, at once rather than after the
    // retries), or an error of Start or of creating the answer event.
    std::uint32_t Transact(tandemix::protocol::ApiPacket& request,
                           tandemix::protocol::ApiPacket* answer, bool exchange = false);
    // Routes one received message of `size` bytes (at least the 12 bytes of a header's first
    // three words): an answer to its waiting request, a notification to the notification queue,
    // the service's refusal of the connection to Refused().
    std::uint32_t DispatchPacket(const std::uint8_t* data, std::uint32_t size);

    // True when the service turned a connection away for a connection limit and has answered
    // nothing since; *userLimit says whether the limit was this user's.
    bool Refused(bool* userLimit = nullptr) const;

    // Makes every waiting request and every later one give up at once with 1460; Stop does it too.
    void GoDown();

    void ReceivePacket(CSinglePipeChannel* channel, std::uint32_t size) override;
    void OnDisconnected() override;
    void Stop() override;
    std::uint32_t Connect() override;

    // The id the next request gets after `last`: counting up from 1, never 0.
    static std::uint32_t NextRequestId(std::uint32_t last) noexcept {
        return last + 1 != 0 ? last + 1 : 1;
    }

protected:
    // On the notification thread, one notification at a time in arrival order.
    virtual void OnNotification(const std::uint8_t* /*packet*/, std::uint32_t /*size*/) {}

private:
    struct PendingEntry {
        std::uint32_t requestId = 0;
        okvlib::CHandle answerEvent;
        std::optional<tandemix::protocol::ApiPacket> answer;
    };

    void DeliverNotification(const std::uint8_t* data, std::uint32_t size) override;
    // Takes the entry of the answer event out of the pending list.
    std::unique_ptr<PendingEntry> TakeEntry(platform::HANDLE answerEvent);
    bool IsDown() const;

    std::atomic<bool> m_started{false};
    std::mutex m_startLock;
    // Guards the pending list and the request counter.
    platform::CriticalSection m_pendingMutex;
    std::list<std::unique_ptr<PendingEntry>> m_pending;
    std::uint32_t m_requestCounter = 0;
    std::uint32_t m_noticeThreshold = 0;
    okvlib::CHandle m_downEvent;       // set while disconnected by this class, and when stopped
    okvlib::CHandle m_goingDownEvent;  // set for good by GoDown and Stop
    // The service's refusal of the last connection: 0 none, else kRefusedAll or kRefusedForUser.
    static constexpr std::uint32_t kRefusedAll = 1;
    static constexpr std::uint32_t kRefusedForUser = 2;
    std::atomic<std::uint32_t> m_refusal{0};
    // Guards the receive buffer, which grows to the largest message and never shrinks. Its bytes
    // are not cleared: each message is read over what the last one left.
    std::mutex m_receiveMutex;
    std::unique_ptr<std::uint8_t[]> m_receiveBuffer;
    std::size_t m_receiveCapacity = 0;
};

}  // namespace zelkapi
