/*
 * Pairs requests with answers over the pipe client. Transact has SendRequest number a request,
 * list it as pending and send it, then waits on the entry's event; on the delivery thread
 * ReceivePacket reads a message and DispatchPacket stores the answer in the entry with the same
 * id. Two more events end waits early: the down event, set on a loss or refusal and cleared by a
 * successful Connect, and the going-down event, which stays set. m_pendingMutex guards the list
 * both sides share.
 */
#include "sdk/DLL/API/SinglePipeClientEx.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "common/OkvException.h"
#include "src/service/protocol/ApiNotifications.h"
#include "src/service/protocol/LittleEndian.h"

namespace zelkapi {

namespace {

// Connection failures of the process so far; -1 once the one notice of a failed first attempt
// is no longer due.
std::atomic<std::int32_t> g_connectFailures{0};

bool IsSet(platform::HANDLE event) {
    return platform::WaitForObject(event, 0) == platform::WAIT_OBJECT_0;
}

}  // namespace

using tandemix::protocol::ApiPacket;

CSinglePipeClientEx::CSinglePipeClientEx()
    : m_receiveBuffer(new std::uint8_t[kInitialReceiveBuffer]),
      m_receiveCapacity(kInitialReceiveBuffer) {
    m_downEvent = platform::CreateEventObject(true, false);
    m_goingDownEvent = platform::CreateEventObject(true, false);
    if (!m_downEvent || !m_goingDownEvent) {
        throw new COkvException("PipeClient", 412);
    }
}

CSinglePipeClientEx::~CSinglePipeClientEx() {
    CSinglePipeClientEx::Stop();
}

std::uint32_t CSinglePipeClientEx::Start() {
    if (m_started.load()) {
        return platform::ERROR_SUCCESS;
    }
    // This mutex is not recursive: a request sent while the connection is being accepted calls
    // Start again on the same thread and must return at the unlocked test above. The second test
    // is for callers that waited here.
    std::lock_guard lock(m_startLock);
    if (m_started.load()) {
        return platform::ERROR_SUCCESS;
    }
    // Marked started before the first connection attempt, whose acceptance may make requests.
    m_started = true;
    const std::uint32_t error = StartThreads();
    if (error == platform::ERROR_ACCESS_DENIED) {
        Stop();
    }
    return error;
}

std::uint32_t CSinglePipeClientEx::SendRequest(ApiPacket& request, platform::HANDLE* answerEvent,
                                               bool exchange) {
    if (const std::uint32_t error = Start(); error != platform::ERROR_SUCCESS) {
        return error;
    }
    auto entry = std::make_unique<PendingEntry>();
    entry->answerEvent = platform::CreateEventObject(true, false);
    if (!entry->answerEvent) {
        return platform::GetLastError();
    }
    const platform::HANDLE event = entry->answerEvent.Get();
    {
        std::lock_guard lock(m_pendingMutex);
        m_requestCounter = NextRequestId(m_requestCounter);
        entry->requestId = m_requestCounter;
        request.SetRequestId(m_requestCounter);
        // Listed before it is sent, so that an answer arriving at once finds its entry.
        m_pending.push_back(std::move(entry));
    }
    const std::uint32_t error =
        SendMessage(request.Data(), static_cast<std::uint32_t>(request.Size()), exchange);
    if (error != platform::ERROR_SUCCESS) {
        TakeEntry(event);
        return error;
    }
    *answerEvent = event;
    return platform::ERROR_SUCCESS;
}

std::unique_ptr<CSinglePipeClientEx::PendingEntry> CSinglePipeClientEx::TakeEntry(
    platform::HANDLE answerEvent) {
    std::lock_guard lock(m_pendingMutex);
    auto it = std::find_if(m_pending.begin(), m_pending.end(), [answerEvent](const auto& entry) {
        return entry->answerEvent.Get() == answerEvent;
    });
    if (it == m_pending.end()) {
        return nullptr;
    }
    std::unique_ptr<PendingEntry> entry = std::move(*it);
    m_pending.erase(it);
    return entry;
}

bool CSinglePipeClientEx::Refused(bool* userLimit) const {
    const std::uint32_t refusal = m_refusal.load();
    if (userLimit != nullptr) {
        *userLimit = refusal == kRefusedForUser;
    }
    return refusal != 0;
}

bool CSinglePipeClientEx::IsDown() const {
    return IsSet(m_downEvent.Get()) || IsSet(m_goingDownEvent.Get());
}

// Two limits follow each other: up to 3000 ms to get the request sent, with pauses of at most 200
// ms, then up to 3000 ms for the answer, about six seconds in all. Each retry gets a new id from
// SendRequest.
std::uint32_t CSinglePipeClientEx::Transact(ApiPacket& request, ApiPacket* answer, bool exchange) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRetryBudgetMs);
    platform::HANDLE answerEvent = nullptr;
    for (;;) {
        if (IsSet(m_goingDownEvent.Get())) {
            return platform::ERROR_TIMEOUT;
        }
        const std::uint32_t error = SendRequest(request, &answerEvent, exchange);
        // A connection that has just failed is no connection: the refusal that ended it (read
        // before its end is seen) or the next connection is waited for as when there was none.
        if (error != platform::ERROR_NOT_CONNECTED && error != platform::ERROR_CONNECTION_ABORTED) {
            if (error != platform::ERROR_SUCCESS) {
                return error;
            }
            break;
        }
        // With 120 ms left the pause below is 120 ms, not 200. A refusal is tested before the
        // budget, so it yields 71 even when no time is left.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (Refused()) {
            return platform::ERROR_REQ_NOT_ACCEP;  // retrying would be refused again
        }
        if (left < 1) {
            return platform::ERROR_NOT_CONNECTED;
        }
        // Tried again as soon as a connection is accepted, or after the pause.
        WaitForConnection(m_goingDownEvent.Get(),
                          static_cast<std::uint32_t>(std::min<long long>(left, kRetryPauseMs)));
    }
    const platform::HANDLE handles[] = {answerEvent, m_downEvent.Get(), m_goingDownEvent.Get()};
    // The result of the wait is not needed: the events and the entry tell the outcome, and a lost
    // connection wins over an answer that came just before it.
    platform::WaitForAnyObject(handles, 3, kAnswerWaitMs);
    // Taken out whatever happened, so that a late answer finds no entry. Owning it here keeps the
    // answer event open until the return.
    std::unique_ptr<PendingEntry> entry = TakeEntry(answerEvent);
    if (IsDown()) {
        return Refused() ? platform::ERROR_REQ_NOT_ACCEP : platform::ERROR_TIMEOUT;
    }
    if (!entry || !entry->answer) {
        return platform::ERROR_NOT_FOUND;
    }
    *answer = std::move(*entry->answer);
    return platform::ERROR_SUCCESS;
}

std::uint32_t CSinglePipeClientEx::DispatchPacket(const std::uint8_t* data, std::uint32_t size) {
    if (data == nullptr || size < kShortestMessage) {
        return platform::ERROR_INVALID_DATA;
    }
    const std::uint32_t requestId = tandemix::protocol::LoadLe32(data + 4);
    bool userLimit = false;
    // Tested before the id, so that a refusal is taken neither for a notification nor for an
    // answer.
    if (tandemix::protocol::ReadConnectionRefusal(data, size, &userLimit) ==
        tandemix::protocol::PacketResult::eOk) {
        // The service closes the connection next; the requests waiting on it give up now.
        m_refusal = userLimit ? kRefusedForUser : kRefusedAll;
        // Set after m_refusal, so that a Transact woken by it already sees the refusal and returns
        // 71 instead of 1460.
        platform::SetEventObject(m_downEvent.Get());
        return platform::ERROR_SUCCESS;
    }
    if (requestId == 0) {
        try {
            QueueNotification(data, size);
        } catch (COkvException* e) {
            auto owned = OwnException(e);
            return owned->Error;
        }
        return platform::ERROR_SUCCESS;
    }
    m_refusal = 0;  // answered: this connection was taken
    // Held until the event is set, so that TakeEntry cannot remove the entry while its answer is
    // being stored.
    std::lock_guard lock(m_pendingMutex);
    auto it = std::find_if(m_pending.begin(), m_pending.end(), [requestId](const auto& entry) {
        return entry->requestId == requestId;
    });
    if (it == m_pending.end() || (*it)->answer) {
        return platform::ERROR_SUCCESS;  // a late answer: its request gave up
    }
    try {
        // The frame's length is what counts: the copy never reads beyond the message, and the
        // fields a short answer lacks read as zeros.
        (*it)->answer = ApiPacket::FromBytes(data, size);
    } catch (const std::bad_alloc&) {
        return platform::ERROR_NOT_ENOUGH_MEMORY;
    }
    platform::SetEventObject((*it)->answerEvent.Get());
    return platform::ERROR_SUCCESS;
}

void CSinglePipeClientEx::ReceivePacket(CSinglePipeChannel* channel, std::uint32_t size) {
    std::lock_guard lock(m_receiveMutex);
    // A message of 70000 bytes replaces the 65535-byte buffer with one of exactly 70000. Nothing
    // is copied over, as the message is still in the channel.
    if (size > m_receiveCapacity) {
        std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[size]);
        if (!grown) {
            return;  // the message stays queued
        }
        m_receiveBuffer = std::move(grown);
        m_receiveCapacity = size;
    }
    std::uint32_t got = 0;
    if (!ReceiveInto(channel, m_receiveBuffer.get(), &got)) {
        return;
    }
    // A message below 12 bytes, or one that DispatchPacket fails on, costs the connection; the
    // reconnect thread makes a new one.
    if (got >= kShortestMessage && DispatchPacket(m_receiveBuffer.get(), got) == 0) {
        return;
    }
    RequestClose(channel);
}

void CSinglePipeClientEx::OnDisconnected() {
    platform::SetEventObject(m_downEvent.Get());
}

void CSinglePipeClientEx::GoDown() {
    // Set first: should a Connect clear the down event just afterwards, this one, which nothing
    // resets, still makes IsDown true.
    platform::SetEventObject(m_goingDownEvent.Get());
    platform::SetEventObject(m_downEvent.Get());
}

void CSinglePipeClientEx::Stop() {
    // Comes before the base Stop, which waits for the reconnect thread: a Transact running on that
    // thread then gives up instead of using up its time limits.
    GoDown();
    CSinglePipeClient::Stop();
    // Taken only after the channels are deleted, because a delivery thread may need this mutex to
    // finish.
    std::lock_guard lock(m_receiveMutex);
    m_receiveBuffer.reset();
    m_receiveCapacity = 0;
}

std::uint32_t CSinglePipeClientEx::Connect() {
    const std::uint32_t result = CSinglePipeClient::Connect();
    if (result == platform::ERROR_SUCCESS) {
        if (!IsSet(m_goingDownEvent.Get())) {
            platform::ResetEventObject(m_downEvent.Get());
        }
        g_connectFailures = -1;
        return result;
    }
    std::int32_t failures = g_connectFailures.load();
    // A failed exchange reloads failures, so at the end it holds the count before this failure.
    // For the first one that is 0, and 0 + 1 reaches the threshold of 0, so the notice goes out.
    // The -1 stored then, or after a success, stops both counting and notices.
    while (failures >= 0 && !g_connectFailures.compare_exchange_weak(failures, failures + 1)) {
    }
    if (failures >= 0 && static_cast<std::uint32_t>(failures + 1) >= m_noticeThreshold) {
        // The one notice of the process that its first connection attempt failed: the first
        // three header words (size 12, request id 0, status 2250) and nothing else.
        std::uint8_t notice[kShortestMessage];
        tandemix::protocol::StoreLe32(notice, kShortestMessage);
        tandemix::protocol::StoreLe32(notice + 4, 0);
        tandemix::protocol::StoreLe32(notice + 8, platform::ERROR_NOT_CONNECTED);
        g_connectFailures = -1;
        // With request id 0 the notice takes the notification route and reaches OnNotification on
        // the notification thread.
        DispatchPacket(notice, sizeof(notice));
    }
    return result;
}

void CSinglePipeClientEx::DeliverNotification(const std::uint8_t* data, std::uint32_t size) {
    OnNotification(data, size);
}

}  // namespace zelkapi
