#include "src/service/pipe/ChannelDispatcher.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/OkvException.h"

namespace okvlib {

CDispChannel::CDispChannel(CConnection* connection, CChannelDispatcher* dispatcher)
    : CChannel(connection), m_dispatcher(dispatcher), m_id(CChannelDispatcher::IdOf(connection)) {
    m_peerKnown = connection->GetPeer(&m_peer);
    // Each request is answered: a client that asks for much at once is served as fast as it
    // reads its answers.
    PaceByAnswers();
}

CDispChannel::~CDispChannel() {
    if (!IsStopped()) {
        Stop();
    } else {
        CTransferBuffer::Stop(1);  // the sender ends before this part goes
    }
}

void CDispChannel::OnReceive(std::uint32_t size) {
    m_dispatcher->OnData(m_id, size);
}

std::uint32_t CDispChannel::OnClose() {
    m_dispatcher->OnChannelClosed(m_id);
    return 1;
}

CChannelDispatcher::WriterFirstLock::WriterFirstLock() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&m_lock, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

CChannelDispatcher::WriterFirstLock::~WriterFirstLock() {
    pthread_rwlock_destroy(&m_lock);
}

CChannelDispatcher::CChannelDispatcher() = default;

CChannelDispatcher::~CChannelDispatcher() = default;

void CChannelDispatcher::OnChannelClosed(std::uint64_t /*id*/) {}

CDispChannel* CChannelDispatcher::Find(std::uint64_t id) const {
    const auto it = m_channels.find(id);
    return it != m_channels.end() ? it->second : nullptr;
}

void CChannelDispatcher::OnNewConnection(CConnection* connection) {
    DeleteStoppedChannels();
    std::unique_ptr<CDispChannel> channel;
    try {
        channel = std::make_unique<CDispChannel>(connection, this);
    } catch (const std::bad_alloc&) {
        throw new COkvException(platform::ERROR_NOT_ENOUGH_MEMORY, "ChannelDispatcher", 0);
    }
    channel->SetMaxQueuedBytes(m_queueBound.load());
    const std::uint64_t id = channel->Id();
    {
        // Registered before it starts, so its first message finds it.
        std::unique_lock lock(m_lock);
        if (CDispChannel* previous = Find(id)) {
            previous->RequestStop();
            m_stopped.insert(previous);
        }
        m_channels[id] = channel.get();
    }
    try {
        channel->Start();
    } catch (COkvException*) {
        std::unique_lock lock(m_lock);
        m_channels.erase(id);
        throw;  // the channel goes without touching the connection; the caller closes it
    }
    static_cast<void>(channel.release());
}

void CChannelDispatcher::Close(CConnection* connection) {
    {
        // A connection refused before it had a channel (a storm of clients that connect and go
        // at once) costs no exclusive hold.
        std::shared_lock lookup(m_lock);
        if (Find(IdOf(connection)) == nullptr) {
            return;
        }
    }
    std::unique_lock lock(m_lock);
    const auto it = m_channels.find(IdOf(connection));
    if (it == m_channels.end()) {
        return;
    }
    CDispChannel* channel = it->second;
    m_channels.erase(it);
    channel->RequestStop();
    m_stopped.insert(channel);
}

std::size_t CChannelDispatcher::DeleteStoppedChannels(std::size_t* left) {
    std::vector<CDispChannel*> ended;
    {
        std::unique_lock lock(m_lock);
        for (auto it = m_stopped.begin(); it != m_stopped.end();) {
            if ((*it)->RequestStop()) {
                ended.push_back(*it);
                it = m_stopped.erase(it);
            } else {
                ++it;
            }
        }
        if (left != nullptr) {
            *left = m_stopped.size();
        }
    }
    // Their threads have ended and nobody can find them any more: deleted without the mutex, so
    // that the by-id operations of the other clients do not wait for it.
    for (CDispChannel* channel : ended) {
        delete channel;
    }
    return ended.size();
}

bool CChannelDispatcher::PeerOf(std::uint64_t id, platform::PipePeer* peer) {
    std::shared_lock lock(m_lock);
    CDispChannel* channel = Find(id);
    return channel != nullptr && peer != nullptr && channel->Peer(peer);
}

std::size_t CChannelDispatcher::CountChannels(std::uint32_t userId, std::size_t* ofUser) {
    std::shared_lock lock(m_lock);
    std::size_t count = 0;
    for (const auto& [id, channel] : m_channels) {
        platform::PipePeer peer;
        if (channel->Peer(&peer) && peer.userId == userId) {
            ++count;
        }
    }
    if (ofUser != nullptr) {
        *ofUser = count;
    }
    return m_channels.size();
}

void CChannelDispatcher::CloseAll() {
    std::map<std::uint64_t, CDispChannel*> live;
    {
        std::unique_lock lock(m_lock);
        live.swap(m_channels);
    }
    for (auto& [id, channel] : live) {
        delete channel;  // stops it, waits for its threads and closes its connection
    }
    std::set<CDispChannel*> parked;
    {
        std::unique_lock lock(m_lock);
        parked.swap(m_stopped);
    }
    for (CDispChannel* channel : parked) {
        delete channel;
    }
}

void CChannelDispatcher::CloseChannel(std::uint64_t id) {
    std::shared_lock lock(m_lock);
    if (CDispChannel* channel = Find(id)) {
        channel->RequestClose();
    }
}

bool CChannelDispatcher::ReceiveFrom(std::uint64_t id, std::uint8_t** out, std::uint32_t* size) {
    std::shared_lock lock(m_lock);
    CDispChannel* channel = Find(id);
    if (channel == nullptr || !channel->Receive(out, size)) {
        if (size != nullptr) {
            *size = 0;
        }
        return false;
    }
    return true;
}

bool CChannelDispatcher::ReceivePartFrom(std::uint64_t id, std::uint8_t* buffer,
                                         std::uint32_t* size) {
    std::shared_lock lock(m_lock);
    CDispChannel* channel = Find(id);
    if (channel == nullptr || !channel->ReceivePart(buffer, size)) {
        if (size != nullptr) {
            *size = 0;
        }
        return false;
    }
    return true;
}

bool CChannelDispatcher::ReceiveIntoFrom(std::uint64_t id, std::uint8_t** buffer,
                                         std::uint32_t* size) {
    std::shared_lock lock(m_lock);
    CDispChannel* channel = Find(id);
    if (channel == nullptr || !channel->ReceiveInto(buffer, size)) {
        if (size != nullptr) {
            *size = 0;
        }
        return false;
    }
    return true;
}

bool CChannelDispatcher::SendOn(CDispChannel* channel, const std::uint8_t* data,
                                std::uint32_t size) {
    try {
        channel->Send(data, size);
        return true;
    } catch (COkvException* e) {
        auto owned = OwnException(e);  // the client has gone: its channel is closed
        channel->RequestClose();
        return false;
    }
}

bool CChannelDispatcher::SendTo(std::uint64_t id, const std::uint8_t* data, std::uint32_t size) {
    std::shared_lock lock(m_lock);
    CDispChannel* channel = Find(id);
    return channel != nullptr && SendOn(channel, data, size);
}

bool CChannelDispatcher::SendFramesOn(CDispChannel* channel,
                                      const std::vector<std::uint8_t>& frames) {
    try {
        channel->SendFrames(frames.data(), frames.size());
        return true;
    } catch (COkvException* e) {
        auto owned = OwnException(e);
        // A client that has gone is no longer among those the broadcast is for; one that is
        // still there and could not take it (it does not read) is a failure. Either is closed.
        const bool gone = channel->ClientGone();
        channel->RequestClose();
        return gone;
    }
}

bool CChannelDispatcher::SendToAll(const std::uint8_t* data, std::uint32_t size) {
    Broadcast mine;
    try {
        mine.frame.resize(std::size_t{size} + 4);
    } catch (const std::bad_alloc&) {
        return false;  // no memory for the message: no client gets it
    }
    std::uint8_t length[4];
    EncodeFrameLength(size, length);
    std::memcpy(mine.frame.data(), length, sizeof length);
    if (size != 0) {
        std::memcpy(mine.frame.data() + 4, data, size);
    }
    {
        std::lock_guard guard(m_waitingLock);
        m_waiting.push_back(&mine);
    }
    std::lock_guard order(m_broadcastLock);
    // Written by the batch before, which took it while this thread waited for the lock.
    if (!mine.done) {
        WriteWaitingBroadcasts();
    }
    return mine.all;
}

void CChannelDispatcher::WriteWaitingBroadcasts() {
    std::vector<Broadcast*> batch;
    {
        std::lock_guard guard(m_waitingLock);
        batch.swap(m_waiting);
    }
    if (batch.empty()) {
        return;
    }
    bool all = true;
    try {
        // A broadcast alone, the usual case, is written from its own frame.
        std::vector<std::uint8_t> joined;
        if (batch.size() > 1) {
            for (const Broadcast* broadcast : batch) {
                joined.insert(joined.end(), broadcast->frame.begin(), broadcast->frame.end());
            }
        }
        const std::vector<std::uint8_t>& frames = batch.size() > 1 ? joined : batch.front()->frame;
        std::shared_lock lock(m_lock);
        for (auto& [id, channel] : m_channels) {
            all = SendFramesOn(channel, frames) && all;
        }
    } catch (const std::bad_alloc&) {
        all = false;  // no memory to join them: no client gets this batch
    }
    for (Broadcast* broadcast : batch) {
        broadcast->all = all;
        broadcast->done = true;
    }
}

}  // namespace okvlib
