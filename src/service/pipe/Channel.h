// A message channel: turns a byte-stream connection into a two-way stream of whole messages.
//
// Frame format, both directions: a u32 little-endian length, then that many payload bytes, back
// to back with no alignment. A frame of length 0 carries nothing and is skipped. A frame longer
// than kMaxFrameLength is never read: the peer that announced it loses its connection.
//
// Three threads per channel. A message sent while nothing waits before it is written at once on
// the sending thread, as far as the connection takes it without waiting; otherwise it (or its
// rest) is queued with its length already in front, for the sender (the transfer buffer's
// consumer), which joins the messages waiting at one time into batches of about kWriteBatch bytes
// and writes them in order. Every write to the connection, on either thread, is at most
// kPeerPiece bytes: a longer message or batch goes in several writes. The reader takes what has
// arrived in one read and cuts it into messages, which it queues; the delivery thread offers
// each queued message to OnReceive, and after the connection failed, delivers what was read
// before the failure, calls OnClose once and closes the connection (which tells its owner). The
// two queues allocate on the thread that fills them (no pre-allocation threads of their own).
//
// Both queues are bounded, so a peer cannot make the channel hold more than a little memory: the
// reader stops reading while kMaxReceivedBytes wait for delivery (the peer's writes then wait),
// and a Send that would take the outgoing queue past kMaxQueuedBytes (a peer that does not read
// what it is sent) drops what is queued and closes the channel. The limits on what is read from
// the peer and on what waits for it are set apart for each side, since the two ends of a
// connection send messages of very different sizes: a client's requests are small, the
// service's answers may be large.
//
// A channel that answers what it receives (the service's) paces its peer instead (PaceByAnswers):
// while kPaceBytes wait to be written, nothing more is delivered, so the received queue fills and
// the reader stops reading. While delivery is paused so, the peer must take something at least
// once every kStallMs (a write to it completes, or less of what was written stays unread): one
// that takes nothing for kStallMs, however much it took before, has what waits for it dropped and
// the channel closes. A peer that keeps taking, however little each time, is not closed by the
// pause; but the connection counts what the peer has taken a whole write at a time, so one that
// takes less than kPeerPiece in kStallMs counts as taking nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "common/BuffersList.h"
#include "common/Handle.h"
#include "common/TransferBuffer.h"
#include "src/service/pipe/Connection.h"

namespace okvlib {

// The 4-byte length in front of each frame on a connection, least significant byte first.
void EncodeFrameLength(std::uint32_t length, std::uint8_t (&bytes)[4]);

class CChannel : public CTransferBuffer {
public:
    // The largest payload a peer may announce unless SetMaxFrameLength says otherwise; the
    // largest request of the protocol is a small fraction of it.
    static constexpr std::uint32_t kMaxFrameLength = 256 * 1024;
    // The most bytes of messages waiting to be written to the peer (answers and notifications
    // together); beyond it the peer is taken to be one that does not read.
    static constexpr std::uint64_t kMaxQueuedBytes = 1024 * 1024;
    // The reader pauses while this many bytes of received messages wait for delivery.
    static constexpr std::uint64_t kMaxReceivedBytes = 256 * 1024;
    // The sender joins the frames waiting at one time into batches of about this size (each
    // written in pieces of kPeerPiece).
    static constexpr std::uint32_t kWriteBatch = 16 * 1024;
    // The reader asks for at least this much at a time.
    static constexpr std::uint32_t kReadSize = 4096;
    // A pacing channel delivers nothing more while this many bytes wait to be written.
    static constexpr std::uint64_t kPaceBytes = kMaxQueuedBytes / 2;
    // How long a paused pacing channel waits for the peer to take anything.
    static constexpr std::uint32_t kStallMs = 5000;
    // Writes to the peer are at most this long: the system counts what the peer has taken only
    // a whole write at a time, so a peer that reads 1 KiB a second shows progress every few
    // seconds, well within kStallMs.
    static constexpr std::uint32_t kPeerPiece = 4096;

    // Builds the channel over a connection; nothing runs until Start. Raises COkvException.
    explicit CChannel(CConnection* connection);
    // Stop must have run (a derived destructor calls it).
    ~CChannel() override;

    // Starts the sender, the delivery thread and the reader; does nothing once started.
    void Start();

    // Writes the message at once (in pieces of kPeerPiece) when nothing waits before it, as far
    // as the connection takes it without waiting; queues a copy of it (or of its rest) for the
    // sender otherwise. Never waits for the peer. Raises 1236 once the connection has failed, and
    // 1236 (line 507) when the outgoing queue would pass kMaxQueuedBytes (each message counts
    // with its 4-byte length): the queue is then dropped and the channel asked to close.
    void Send(const std::uint8_t* data, std::uint32_t size);
    // The same for messages already framed (each with its 4-byte length), one after another:
    // written together, in pieces of kPeerPiece, as far as the connection takes them without
    // waiting; the rest is queued as one block.
    void SendFrames(const std::uint8_t* frames, std::uint64_t size);
    // Replaces kMaxQueuedBytes for this channel.
    void SetMaxQueuedBytes(std::uint64_t bytes) noexcept { m_maxQueued.store(bytes); }
    // Makes the channel deliver a received message only while fewer than kPaceBytes wait to be
    // written (before Start).
    void PaceByAnswers() noexcept { m_paced = true; }
    // Replaces kMaxFrameLength for this channel: the largest payload the peer may announce.
    void SetMaxFrameLength(std::uint32_t bytes) noexcept { m_maxFrame.store(bytes); }

    // Takes from the oldest received message. Each returns false and takes nothing when there is
    // none or an argument is null.
    // The whole message in a new block that the caller frees with free().
    bool Receive(std::uint8_t** out, std::uint32_t* size);
    // At most *size bytes of it, continuing where the last partial take stopped; the message goes
    // once its last byte is taken.
    bool ReceivePart(std::uint8_t* buffer, std::uint32_t* size);
    // The whole message into the caller's *buffer, which holds at least what OnReceive announced.
    bool ReceiveInto(std::uint8_t** buffer, std::uint32_t* size);
    // The whole message, in a copy the channel keeps until the next ReceiveRef: messages that
    // arrive meanwhile leave it as it is.
    bool ReceiveRef(const std::uint8_t** out, std::uint32_t* size);

    // Bytes of the received messages not yet taken.
    std::uint64_t ReceivedBytes();

    // Cancels the connection's pending work and returns at once; the channel's threads close the
    // connection without delivering what is still queued.
    void RequestClose();
    // Asks the threads to end; true once both have ended (or never ran). Does not wait.
    bool RequestStop();
    // Ends the threads, waits for them and closes the connection if it is still open.
    void Stop();

protected:
    // On the delivery thread, with no lock held: a message of `size` bytes is the oldest queued.
    // It stays queued until taken; one that is not taken is offered again.
    virtual void OnReceive(std::uint32_t size) = 0;
    // On the delivery thread, once, with no lock held, after the connection failed and every
    // message read before the failure was offered; nonzero when the close has been dealt with.
    virtual std::uint32_t OnClose() { return 0; }

    // The sender's work: one frame (length and payload), written at once or, while more wait,
    // joined to the next ones.
    std::uint32_t Process(const std::uint8_t* data, std::uint64_t size,
                          std::uint32_t last) override;

    // True from construction until Start has run both threads, and again after Stop.
    bool IsStopped() const noexcept { return m_stopped.load() != 0; }
    // True once a read or a write on the connection has failed.
    bool HasFailed() const noexcept { return m_failed.load() || m_writeFailed.load(); }

private:
    struct FreeDeleter {
        void operator()(std::uint8_t* block) const { std::free(block); }
    };

    std::uint32_t ReaderThread();
    std::uint32_t DeliveryThread();
    void ReadFrames();
    // Queues the whole frames at the front of the reader's buffer and moves what is left of it
    // to the front; false when the channel ends while the reader waits for room.
    bool QueueWholeFrames(CConnection* connection);
    // Makes room in the reader's buffer for the frame it has begun, or for kReadSize bytes.
    void GrowBuffer();
    // Delivers queued messages until the channel stops or the connection has failed and every
    // message read before the failure was offered.
    void DeliverUntilClosed();
    // After the connection failed: deliver what is still queued, close, or (when OnClose left the
    // close undealt with) wait for a stop or a close request first.
    enum class AfterFailure { Deliver, Close, Wait };
    AfterFailure DecideAfterFailure();
    // Offers the oldest message to OnReceive.
    void Offer(std::uint32_t size);
    // A pacing channel's pause before it delivers: true once fewer than kPaceBytes wait to be
    // written; false when the channel ends meanwhile or the peer stalled (then closed).
    bool WaitForAnswersTaken();
    // Writes in pieces of kPeerPiece; each piece but the last counts as a write (NoteWritten).
    void WriteInPieces(CConnection* connection, const std::uint8_t* data, std::uint64_t size);
    // What the connection takes without waiting, in pieces of kPeerPiece, into *written; false,
    // with nothing written, for a kind of connection that cannot write without waiting.
    static bool WriteNowInPieces(CConnection* connection, const std::uint8_t* data,
                                 std::uint32_t size, std::uint32_t* written);
    // How much of what was written the peer has not taken yet; 0 when the connection cannot
    // tell or has gone.
    std::uint64_t UnreadByPeer();
    // Writes the frames joined so far, then empties the join (sender only, under the write
    // mutex); a failed write raises.
    void WriteJoined(CConnection* connection);
    void DropJoined();
    // After a write to the peer: counts it and wakes a paced delivery.
    void NoteWritten();
    // After a failed write (writeFailed) or a lack of memory to join: the taken block (unless
    // already joined) and the join are lost.
    void DropFailed(bool joined, bool writeFailed);
    // On the caller's thread, when no message is queued or being written before it: writes what
    // the connection takes without waiting and queues the rest. False when the frame must be
    // queued whole instead; true also when the connection failed (the message is lost with it).
    bool WriteAtOnce(const std::uint8_t* frame, std::uint32_t size);
    // A peer that does not read what it is sent: its queue is dropped and the channel closes.
    void DropForNonReader();
    // Queues bytes for the sender, counted as unwritten until it has written them.
    void Queue(const std::uint8_t* bytes, std::uint64_t size);
    void CancelConnection();
    // Takes the connection pointer away from every other user.
    CConnection* TakeConnection();
    // Under the received-queue mutex, after a take of `bytes`.
    void NoteTaken(std::uint64_t bytes);
    // The reader's pause while the received queue is full; false when the channel ends instead.
    bool WaitForRoom(CConnection* connection);

    bool IsSet(const CHandle& event) const;
    // Set the stop and closed events; the flags beside them are what the threads look at.
    void SetStopping();
    void SetFailed();
    // A write has failed: sending stops, while the reader goes on to the connection's own end,
    // since what the peer sent before it went (a service's refusal, say) is still to be read.
    void SetWriteFailed() noexcept { m_writeFailed = true; }
    bool MaySend() const noexcept {
        return !m_failed.load() && !m_writeFailed.load() && !m_overflowed.load();
    }

    std::atomic<CConnection*> m_connection;
    std::unique_ptr<CBuffersList> m_received;
    CHandle m_receivedEvent;
    CHandle m_stopEvent;
    CHandle m_closedEvent;
    CHandle m_roomEvent;     // set while the received queue is under its bound
    CHandle m_writtenEvent;  // auto-reset: the sender has written to the peer
    // The two locks guard nothing that is waited on together with other objects, so they are the
    // process's own recursive locks rather than objects of the handle table.
    platform::CriticalSection m_receivedMutex;
    platform::CriticalSection m_writeMutex;
    std::mutex m_cancelLock;  // guards the pointer for a cancel that must not wait for a write
    // Held by a sender from its choice between writing at once and queueing until its message (or
    // the rest of it) is written or queued; never while waiting for the peer.
    std::mutex m_sendOrder;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_writeFailed{false};
    std::atomic<std::uint32_t> m_stopped{1};
    std::atomic<std::uint32_t> m_closing{0};
    bool m_senderStarted = false;
    CHandle m_readerThread;
    CHandle m_deliveryThread;
    std::unique_ptr<std::uint8_t, FreeDeleter>
        m_buffer;  // the reader's, grows to the largest frame
    std::uint32_t m_capacity = 0;
    std::uint32_t m_filled = 0;  // bytes read into m_buffer and not yet queued (reader only)
    // Frames the sender has taken and not yet written, and how many, under the write mutex.
    std::vector<std::uint8_t> m_joined;
    std::uint64_t m_joinedBlocks = 0;
    // Blocks queued for the sender and not yet written (or dropped): while there are any, a
    // message may not be written on its sender's own thread, or it would pass them.
    std::atomic<std::uint64_t> m_unwritten{0};
    std::atomic<std::uint64_t> m_takes{0};
    std::uint64_t m_receivedBytes = 0;       // guarded by m_receivedMutex
    std::vector<std::uint8_t> m_referenced;  // the last ReceiveRef's message, same mutex
    std::atomic<bool> m_overflowed{false};
    std::atomic<std::uint64_t> m_maxQueued{kMaxQueuedBytes};
    bool m_paced = false;
    std::atomic<std::uint64_t> m_writes{0};  // writes to the peer completed by the sender
    std::atomic<std::uint32_t> m_maxFrame{kMaxFrameLength};
};

}  // namespace okvlib

using okvlib::CChannel;
