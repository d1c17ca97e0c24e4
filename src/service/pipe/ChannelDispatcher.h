// The channel dispatcher keeps one message channel per connected client and lets its owner work
// with clients by connection id (the address of the client's connection, unique among the
// connections alive at one time): take what a client sent, answer one client, broadcast to all,
// and hear of clients that come and go.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include <pthread.h>

#include "common/Handle.h"
#include "src/service/pipe/Channel.h"
#include "src/service/pipe/Connection.h"

namespace okvlib {

class CDispChannel;

class CChannelDispatcher {
public:
    CChannelDispatcher();
    // Frees the map and the set; CloseAll must have run.
    virtual ~CChannelDispatcher();
    CChannelDispatcher(const CChannelDispatcher&) = delete;
    CChannelDispatcher& operator=(const CChannelDispatcher&) = delete;

    // On the client's delivery thread, with no lock held: a message of `size` bytes waits in the
    // channel. Take it with ReceiveFrom (or a sister) and the same id; one not taken is offered
    // again.
    virtual void OnData(std::uint64_t id, std::uint32_t size) = 0;
    // On the client's delivery thread, once, after its connection failed and every message read
    // before was offered.
    virtual void OnChannelClosed(std::uint64_t id);
    // Builds, registers and starts the client's channel. Raises COkvException when the channel
    // cannot be built or started; the caller then closes the connection.
    virtual void OnNewConnection(CConnection* connection);
    // The connection is closing: its channel leaves the map and is parked until its threads have
    // ended. Never waits (it runs on the channel's own delivery thread).
    virtual void Close(CConnection* connection);

    // Deletes the parked channels whose threads have ended; the number deleted, and in *left
    // (may be null) how many stay parked.
    std::size_t DeleteStoppedChannels(std::size_t* left = nullptr);
    // Closes every channel and returns when all their threads have ended.
    void CloseAll();
    // Asks the id's channel to close; it closes its connection on its own threads.
    void CloseChannel(std::uint64_t id);

    // False with *size 0 when the id is unknown or nothing was taken.
    bool ReceiveFrom(std::uint64_t id, std::uint8_t** out, std::uint32_t* size);
    bool ReceivePartFrom(std::uint64_t id, std::uint8_t* buffer, std::uint32_t* size);
    bool ReceiveIntoFrom(std::uint64_t id, std::uint8_t** buffer, std::uint32_t* size);
    // Queues the message; false when the id is unknown or its channel refused (and is closed).
    bool SendTo(std::uint64_t id, const std::uint8_t* data, std::uint32_t size);
    // Queues the message on every channel; false when the channel of a client still there
    // refused (it is closed). A client whose connection has already failed is not counted.
    bool SendToAll(const std::uint8_t* data, std::uint32_t size);

    // The credentials of the id's peer as they were when it connected; false when the id is
    // unknown or its connection could not tell.
    bool PeerOf(std::uint64_t id, platform::PipePeer* peer);
    // Live channels in all, and in *ofUser those whose peer is the user.
    std::size_t CountChannels(std::uint32_t userId, std::size_t* ofUser);

    static std::uint64_t IdOf(const CConnection* connection) {
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(connection));
    }

protected:
    // What may wait to be written to each client from now on (the channels' kMaxQueuedBytes
    // unless set): room for the largest answer the owner sends, with its notifications.
    void SetChannelQueueBound(std::uint64_t bytes) noexcept { m_queueBound.store(bytes); }

private:
    // Under the lock (either hold): the id's channel, or null.
    CDispChannel* Find(std::uint64_t id) const;
    // Under the lock (either hold): queues on one channel; a refusal closes it.
    bool SendOn(CDispChannel* channel, const std::uint8_t* data, std::uint32_t size);
    // The same for messages already framed, for a broadcast: true also when the refusal was
    // the client's having gone.
    bool SendFramesOn(CDispChannel* channel, const std::vector<std::uint8_t>& frames);

    // Guards the map and the set. The by-id operations and broadcasts share it, so that a
    // client's thread that loses the processor while it holds it keeps no other client waiting;
    // only connects, closes and deletes take it alone. A channel is deleted only after it has
    // left the map under the exclusive hold, so one found under the shared hold stays valid.
    // A waiting connect or close goes before shared holds that come after it: the clients'
    // threads hold it shared nearly all the time under load, and would keep it from ever
    // getting its turn. Nobody takes it shared twice.
    class WriterFirstLock {
    public:
        WriterFirstLock();
        ~WriterFirstLock();
        WriterFirstLock(const WriterFirstLock&) = delete;
        WriterFirstLock& operator=(const WriterFirstLock&) = delete;
        void lock() { pthread_rwlock_wrlock(&m_lock); }
        void unlock() { pthread_rwlock_unlock(&m_lock); }
        void lock_shared() { pthread_rwlock_rdlock(&m_lock); }
        void unlock_shared() { pthread_rwlock_unlock(&m_lock); }

    private:
        pthread_rwlock_t m_lock;
    };
    mutable WriterFirstLock m_lock;
    // A broadcast on its way: its framed message, and what became of it.
    struct Broadcast {
        std::vector<std::uint8_t> frame;
        bool done = false;  // under m_broadcastLock
        bool all = false;
    };
    // Under m_broadcastLock: writes every broadcast waiting now to every channel, in the order
    // they came, all of them joined in one SendFrames per channel (which writes them in pieces of
    // at most CChannel::kPeerPiece).
    void WriteWaitingBroadcasts();

    // Broadcasts are written one batch at a time: every client gets the notifications in the
    // same order. A broadcaster that finds a batch being written leaves its message waiting for
    // the next, which the first of the waiting broadcasters to get the lock writes for them all.
    std::mutex m_broadcastLock;
    std::mutex m_waitingLock;  // guards m_waiting
    std::vector<Broadcast*> m_waiting;
    std::map<std::uint64_t, CDispChannel*> m_channels;
    std::set<CDispChannel*> m_stopped;
    std::atomic<std::uint64_t> m_queueBound{CChannel::kMaxQueuedBytes};
};

// A channel that reports to its dispatcher with its connection id.
class CDispChannel : public CChannel {
public:
    // Builds the channel; the dispatcher starts it once it is registered.
    CDispChannel(CConnection* connection, CChannelDispatcher* dispatcher);
    // Stops the channel (threads joined, connection closed if still open). A channel that never
    // started leaves its connection alone.
    ~CDispChannel() override;

    std::uint64_t Id() const noexcept { return m_id; }
    // The client has gone: its connection has failed and the channel is closing.
    bool ClientGone() const noexcept { return HasFailed(); }
    // The peer's credentials, read once when the channel was built; false when unknown.
    bool Peer(platform::PipePeer* peer) const {
        *peer = m_peer;
        return m_peerKnown;
    }

protected:
    void OnReceive(std::uint32_t size) override;
    std::uint32_t OnClose() override;

private:
    CChannelDispatcher* const m_dispatcher;
    const std::uint64_t m_id;
    platform::PipePeer m_peer;
    bool m_peerKnown = false;
};

}  // namespace okvlib

using okvlib::CChannelDispatcher;
using okvlib::CDispChannel;
