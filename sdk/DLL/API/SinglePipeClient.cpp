/*
 * Keeps one connection to the service in place and sends messages over it. Connect opens the pipe,
 * starts a channel, lets OnConnected judge it and only then marks it accepted; StartThreads makes
 * the first attempt and ReconnectThread repeats it. A closed channel moves from m_current to
 * m_closing, where PurgeClosing deletes it once its threads have ended. m_clientMutex covers these
 * moves, but OnConnected, OnAccepted and OnDisconnected run outside it, since requests and
 * delivery threads need the same mutex.
 */
#include "sdk/DLL/API/SinglePipeClient.h"

#include <mutex>
#include <new>

#include "common/OkvException.h"
#include "src/service/pipe/PipeName.h"

namespace zelkapi {

CSinglePipeClient::CSinglePipeClient()
    : m_pipeName(okvlib::kServicePipeName), m_status(platform::ERROR_NOT_CONNECTED) {
    m_acceptedEvent = platform::CreateEventObject(true, false);
    if (!m_acceptedEvent) {
        throw new COkvException("PipeClient", 131);
    }
}

CSinglePipeClient::~CSinglePipeClient() {
    // Owners must have called Stop earlier: the notification thread calls DeliverNotification,
    // whose override is gone once the derived part is destroyed.
    CSinglePipeClient::Stop();
}

std::unique_ptr<CSinglePipeChannel> CSinglePipeClient::TakeCurrent() {
    std::lock_guard lock(m_clientMutex);
    m_accepted = false;
    platform::ResetEventObject(m_acceptedEvent.Get());
    return std::move(m_current);
}

// The reconnect thread ends first, or it could put a new channel in place after the old ones are
// gone. The notification queue stops last, after the channels that feed it.
void CSinglePipeClient::Stop() {
    if (m_reconnectStop) {
        platform::SetEventObject(m_reconnectStop.Get());
    }
    if (m_reconnectThread) {
        platform::WaitForObject(m_reconnectThread.Get(), platform::INFINITE);
        m_reconnectThread.Close();
    }
    // Moved out under the mutex but deleted after its release: a channel's destructor stops its
    // threads, and these may be waiting for the mutex in OnConnectionClosed.
    std::vector<std::unique_ptr<CSinglePipeChannel>> closing;
    {
        std::lock_guard lock(m_clientMutex);
        closing.swap(m_closing);
    }
    closing.clear();
    // Deleting the channel closes its connection, which finds no current channel any more.
    TakeCurrent().reset();
    CTransferBuffer::Stop(1);
}

void CSinglePipeClient::OnChannelLost(CSinglePipeChannel* channel) {
    {
        std::lock_guard lock(m_clientMutex);
        // A late report from a detached channel must not take acceptance away from its successor.
        // The channel itself stays current until OnConnectionClosed detaches it.
        if (m_current.get() == channel) {
            // Requests made from now on wait for the next connection instead of failing on
            // this one.
            m_accepted = false;
            platform::ResetEventObject(m_acceptedEvent.Get());
        }
    }
    if (channel->TakeLossReport()) {
        OnDisconnected();
    }
}

void CSinglePipeClient::OnConnectionClosed(okvlib::CConnection* connection) {
    bool report = false;
    {
        std::lock_guard lock(m_clientMutex);
        if (!m_current || m_current->Connection() != connection) {
            return;  // a channel that was never current, or one being deleted
        }
        std::unique_ptr<CSinglePipeChannel> channel = std::move(m_current);
        m_accepted = false;
        platform::ResetEventObject(m_acceptedEvent.Get());
        // This runs on the channel's own delivery thread, which the destructor would have to stop,
        // so the channel is only asked to end and is left to PurgeClosing.
        channel->RequestStop();
        // A channel that closed on request has not reported its loss yet; every way of losing
        // the connection must, or the next connection would find no version check due.
        report = channel->TakeLossReport();
        m_closing.push_back(std::move(channel));
    }
    if (report) {
        OnDisconnected();
    }
}

// Called with m_clientMutex held, so OnConnectFailed runs under it too. Until the channel is
// built, this method must close the connection itself; afterwards deleting the channel does it.
CSinglePipeChannel* CSinglePipeClient::MakeChannel(std::uint32_t* result) {
    okvlib::CPipeConnection* connection = nullptr;
    try {
        connection = CPipeClient::Connect(this, m_pipeName.c_str(), m_sessionSuffix);
    } catch (COkvException* e) {
        auto owned = OwnException(e);
        const std::uint32_t failures = m_failures.fetch_add(1) + 1;
        OnConnectFailed(failures);
        *result = owned->Error == platform::ERROR_ACCESS_DENIED ? platform::ERROR_ACCESS_DENIED
                                                                : platform::ERROR_NOT_CONNECTED;
        return nullptr;
    }
    std::unique_ptr<CSinglePipeChannel> channel;
    try {
        channel = std::make_unique<CSinglePipeChannel>(connection, this);
    } catch (COkvException* e) {
        auto owned = OwnException(e);
        connection->Close();
        *result = platform::ERROR_NOT_CONNECTED;
        return nullptr;
    } catch (const std::bad_alloc&) {
        connection->Close();
        *result = platform::ERROR_NOT_CONNECTED;
        return nullptr;
    }
    try {
        channel->Start();
    } catch (COkvException* e) {
        auto owned = OwnException(e);
        channel.reset();  // closes the connection
        *result = platform::ERROR_NOT_CONNECTED;
        return nullptr;
    }
    m_current = std::move(channel);
    m_accepted = false;
    return m_current.get();
}

std::uint32_t CSinglePipeClient::Connect() {
    CSinglePipeChannel* made = nullptr;
    {
        std::lock_guard lock(m_clientMutex);
        // A channel counts as present until it is detached, accepted or not, so a second one is
        // never made beside it.
        if (m_current) {
            return platform::ERROR_SUCCESS;
        }
        std::uint32_t result = platform::ERROR_SUCCESS;
        made = MakeChannel(&result);
        if (made == nullptr) {
            return result;
        }
    }
    // Called without the mutex because the version exchange made in here takes it in SendMessage.
    const bool accepted = OnConnected();
    std::unique_ptr<CSinglePipeChannel> refused;
    {
        std::lock_guard lock(m_clientMutex);
        if (m_current.get() != made) {
            return platform::ERROR_NOT_CONNECTED;  // lost while it was being checked
        }
        if (!accepted) {
            refused = std::move(m_current);
        } else {
            m_accepted = true;
            platform::SetEventObject(m_acceptedEvent.Get());
        }
    }
    if (refused) {
        refused.reset();
        return platform::ERROR_NOT_CONNECTED;
    }
    // Reset only on acceptance; a refused connection leaves the count of failures as it was.
    m_failures = 0;
    OnAccepted();
    return platform::ERROR_SUCCESS;
}

std::uint32_t CSinglePipeClient::SendMessage(const std::uint8_t* data, std::uint32_t size,
                                             bool exchange) {
    // Held across Send so that another thread cannot detach and delete the channel meanwhile.
    std::lock_guard lock(m_clientMutex);
    if (!m_current || (!m_accepted && !exchange)) {
        return platform::ERROR_NOT_CONNECTED;
    }
    try {
        m_current->Send(data, size);
    } catch (COkvException* e) {
        auto owned = OwnException(e);
        return owned->Error;
    } catch (const std::bad_alloc&) {
        return platform::ERROR_NOT_ENOUGH_MEMORY;
    }
    return platform::ERROR_SUCCESS;
}

bool CSinglePipeClient::ReceiveInto(CSinglePipeChannel* channel, std::uint8_t* buffer,
                                    std::uint32_t* size) {
    return channel->ReceiveInto(&buffer, size);
}

void CSinglePipeClient::RequestClose(CSinglePipeChannel* channel) {
    channel->RequestClose();
}

void CSinglePipeClient::WaitForConnection(platform::HANDLE stop, std::uint32_t timeoutMs) {
    const platform::HANDLE handles[] = {stop, m_acceptedEvent.Get()};
    platform::WaitForAnyObject(handles, 2, timeoutMs);
}

std::uint32_t CSinglePipeClient::StartThreads() {
    if (!m_notificationsStarted.exchange(true)) {
        CTransferBuffer::Start();
    }
    if (m_reconnectThread) {
        return platform::ERROR_SUCCESS;
    }
    m_reconnectStop = platform::CreateEventObject(true, false);
    if (!m_reconnectStop) {
        return platform::GetLastError();
    }
    // Created suspended, so the first attempt below runs on the calling thread alone and its
    // result is in m_status before the periodic ones begin.
    m_reconnectThread = platform::CreateThreadObject([this] { return ReconnectThread(); }, true);
    if (!m_reconnectThread) {
        return platform::GetLastError();
    }
    m_status = Connect();
    platform::ResumeThreadObject(m_reconnectThread.Get());
    return platform::ERROR_SUCCESS;
}

std::uint32_t CSinglePipeClient::ReconnectThread() {
    // Waiting on the stop event doubles as the one-second pause, and a set event ends the loop at
    // once. Connect is virtual, so an override also handles the retries.
    while (platform::WaitForObject(m_reconnectStop.Get(), kReconnectPeriodMs) ==
           platform::WAIT_TIMEOUT) {
        PurgeClosing();
        m_status = Connect();
    }
    return 0;
}

void CSinglePipeClient::PurgeClosing() {
    // Declared outside the locked block so that the channels are destroyed after the mutex is
    // released. A channel whose RequestStop returns false stays in m_closing and is asked again on
    // the next pass.
    std::vector<std::unique_ptr<CSinglePipeChannel>> ended;
    {
        std::lock_guard lock(m_clientMutex);
        for (auto it = m_closing.begin(); it != m_closing.end();) {
            if ((*it)->RequestStop()) {
                ended.push_back(std::move(*it));
                it = m_closing.erase(it);
            } else {
                ++it;
            }
        }
    }
}

bool CSinglePipeClient::QueueNotification(const std::uint8_t* data, std::uint32_t size) {
    return Push(data, size, 1) != 0;
}

std::uint32_t CSinglePipeClient::Process(const std::uint8_t* data, std::uint64_t size,
                                         std::uint32_t /*last*/) {
    if (data == nullptr || size == 0) {
        return 0;
    }
    DeliverNotification(data, static_cast<std::uint32_t>(size));
    return 1;
}

}  // namespace zelkapi
