#include "src/service/pipe/Channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/service/pipe/PipeConnection.h"
#include "src/service/pipe/tests/PipeTesting.h"

namespace okvlib {
namespace {

using testing::Raised;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(10);

std::string Frame(const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) {
        frame[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    return frame + payload;
}

void WriteRaw(platform::PipeStream& end, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::uint32_t put = 0;
        ASSERT_EQ(end.Write(bytes.data() + done, static_cast<std::uint32_t>(bytes.size() - done),
                            &put, nullptr),
                  platform::ERROR_SUCCESS);
        done += put;
    }
}

bool ReadRaw(platform::PipeStream& end, char* buffer, std::uint32_t size) {
    std::uint32_t done = 0;
    while (done < size) {
        std::uint32_t got = 0;
        if (end.Read(buffer + done, size - done, &got, nullptr) != platform::ERROR_SUCCESS) {
            return false;
        }
        done += got;
    }
    return true;
}

// One frame from the peer's side, or false at the end of the stream.
bool ReadFrame(platform::PipeStream& end, std::string* payload) {
    unsigned char header[4];
    if (!ReadRaw(end, reinterpret_cast<char*>(header), 4)) {
        return false;
    }
    const std::uint32_t n =
        header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
    payload->assign(n, '\0');
    return ReadRaw(end, payload->data(), n);
}

class CountingOwner : public CConnectionOwner {
public:
    void OnConnectionClosed(CConnection* connection) override {
        std::lock_guard guard(mutex);
        closed.push_back(connection);
        changed.notify_all();
    }
    bool WaitClosed() {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, kDeadline, [&] { return !closed.empty(); });
    }
    std::size_t Count() {
        std::lock_guard guard(mutex);
        return closed.size();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CConnection*> closed;
};

// Records what the channel delivers: "m:<payload>" per message taken, "close" for OnClose.
class RecordingChannel : public CChannel {
public:
    explicit RecordingChannel(CConnection* connection) : CChannel(connection) {}
    ~RecordingChannel() override { Stop(); }
    using CChannel::HasFailed;

    // Messages are left queued while held; each offer is counted.
    void Hold(bool hold) {
        std::lock_guard guard(m_mutex);
        m_hold = hold;
        m_changed.notify_all();
    }
    // Waits until the events recorded satisfy the test.
    template <typename P>
    bool WaitFor(P predicate) {
        std::unique_lock guard(m_mutex);
        return m_changed.wait_for(guard, kDeadline, [&] { return predicate(m_events); });
    }
    bool WaitForCount(std::size_t count) {
        return WaitFor(
            [count](const std::vector<std::string>& events) { return events.size() >= count; });
    }
    bool WaitForOffers(int count) {
        std::unique_lock guard(m_mutex);
        return m_changed.wait_for(guard, kDeadline, [&] { return m_offers >= count; });
    }
    std::vector<std::string> Events() {
        std::lock_guard guard(m_mutex);
        return m_events;
    }
    std::vector<std::uint32_t> OfferedSizes() {
        std::lock_guard guard(m_mutex);
        return m_sizes;
    }
    // Blocks the first delivery until Release.
    void GateFirstDelivery() { m_gated = true; }
    void Release() {
        std::lock_guard guard(m_mutex);
        m_gated = false;
        m_changed.notify_all();
    }

    std::uint32_t onCloseResult = 1;

protected:
    void OnReceive(std::uint32_t size) override {
        std::unique_lock guard(m_mutex);
        ++m_offers;
        m_sizes.push_back(size);
        m_changed.notify_all();
        m_changed.wait_for(guard, kDeadline, [&] { return !m_gated; });
        if (m_hold) {
            return;
        }
        std::uint8_t* block = nullptr;
        std::uint32_t length = 0;
        if (Receive(&block, &length)) {
            m_events.push_back("m:" + std::string(reinterpret_cast<char*>(block), length));
            std::free(block);
        }
        m_changed.notify_all();
    }
    std::uint32_t OnClose() override {
        std::lock_guard guard(m_mutex);
        m_events.push_back("close");
        m_changed.notify_all();
        return onCloseResult;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
    std::vector<std::uint32_t> m_sizes;
    int m_offers = 0;
    bool m_hold = false;
    std::atomic<bool> m_gated{false};
};

// A channel over one end of a pipe; the test holds the other end.
struct Harness {
    Harness() {
        platform::PipeStream ours;
        EXPECT_EQ(platform::CreatePipePair(&ours, &peer), platform::ERROR_SUCCESS);
        connection = new CPipeConnection(&owner, std::move(ours));
        channel = std::make_unique<RecordingChannel>(connection);
    }
    void Send(const std::string& text) {
        channel->Send(reinterpret_cast<const std::uint8_t*>(text.data()),
                      static_cast<std::uint32_t>(text.size()));
    }
    // Waits until the channel has seen its connection fail.
    bool WaitUntilFailed() {
        const auto end = Clock::now() + kDeadline;
        while (!channel->HasFailed()) {
            if (Clock::now() >= end) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

    CountingOwner owner;
    platform::PipeStream peer;
    CConnection* connection = nullptr;
    std::unique_ptr<RecordingChannel> channel;
};

TEST(CChannel, FrameSequencesBecomeTheMessagesTheyCarry) {
    const std::string big(5000, 'B');
    const std::string kilo(1024, 'k');
    const std::string hello = Frame("hello");
    const struct {
        const char* name;
        std::vector<std::string> writes;
        std::vector<std::string> messages;
    } cases[] = {
        {"a zero length between two messages",
         {Frame("one") + Frame("") + Frame("two")},
         {"one", "two"}},
        {"only zero lengths, then a message", {Frame("") + Frame(""), Frame("x")}, {"x"}},
        {"5000 bytes after small frames, then small ones again",
         {Frame(kilo), Frame("s"), Frame(big), Frame("t")},
         {kilo, "s", big, "t"}},
        {"a frame split into single bytes",
         {hello.substr(0, 1), hello.substr(1, 1), hello.substr(2, 1), hello.substr(3, 1),
          hello.substr(4, 2), hello.substr(6)},
         {"hello"}},
        {"a length split two and two",
         {hello.substr(0, 2), hello.substr(2, 2) + "hel", "lo"},
         {"hello"}},
        {"frames back to back in one write",
         {Frame("a") + Frame("bb") + Frame("ccc")},
         {"a", "bb", "ccc"}},
        {"the largest frame allowed",
         {Frame(std::string(CChannel::kMaxFrameLength, 'L'))},
         {std::string(CChannel::kMaxFrameLength, 'L')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.channel->Start();
        for (const auto& bytes : c.writes) {
            WriteRaw(h.peer, bytes);
        }
        ASSERT_TRUE(h.channel->WaitForCount(c.messages.size()));
        std::vector<std::string> expected;
        for (const auto& m : c.messages) {
            expected.push_back("m:" + m);
        }
        EXPECT_EQ(h.channel->Events(), expected);
    }
}

TEST(CChannel, ConcurrentSendsNeverInterleave) {
    Harness h;
    // The peer reads everything, only more slowly than four senders queue: what this test is
    // about is whole frames, not the bound on what may wait.
    h.channel->SetMaxQueuedBytes(std::uint64_t{1} << 30);
    h.channel->Start();
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&h, t] {
            for (int i = 0; i < kEach; ++i) {
                // Sizes differ per thread and cross the transfer buffers' block size now and then.
                const std::string body(37 * t + 1 + (i % 7) * 5000, static_cast<char>('a' + t));
                h.Send(std::to_string(i) + ":" + body);
            }
        });
    }
    int next[kThreads] = {};
    for (int n = 0; n < kThreads * kEach; ++n) {
        std::string frame;
        ASSERT_TRUE(ReadFrame(h.peer, &frame));
        const std::size_t colon = frame.find(':');
        ASSERT_NE(colon, std::string::npos);
        const std::string body = frame.substr(colon + 1);
        ASSERT_FALSE(body.empty());
        const int t = body[0] - 'a';
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos)
            << "bytes of two messages mixed";
        EXPECT_EQ(std::stoi(frame.substr(0, colon)), next[t]++)
            << "one sender's messages reordered";
    }
    for (auto& sender : senders) {
        sender.join();
    }
}

TEST(CChannel, AMessageIsWrittenAtOnceUntilThePeerFallsBehindThenQueuedInOrder) {
    Harness h;
    // Not started: no sender runs, so what the peer reads was written on the sending thread.
    h.Send("first");
    std::string frame;
    ASSERT_TRUE(ReadFrame(h.peer, &frame));
    EXPECT_EQ(frame, "first");
    EXPECT_EQ(h.channel->QueuedBytes(), 0u);
    // The peer reads nothing: once its pipe is full, the rest waits in the queue, and a message
    // sent after that queues behind it even when it would fit into the pipe again.
    const std::string block(8000, 'q');
    int sent = 0;
    while (h.channel->QueuedBytes() == 0) {
        ASSERT_LT(sent, 1000) << "the pipe never filled";
        h.Send(std::to_string(sent++) + ":" + block);
    }
    const int queuedFrom = sent;
    for (int i = 0; i < 5; ++i) {
        h.Send(std::to_string(sent++) + ":" + block);
    }
    EXPECT_GT(h.channel->QueuedBytes(), 5 * block.size());
    h.channel->Start();
    for (int i = 0; i < sent; ++i) {
        ASSERT_TRUE(ReadFrame(h.peer, &frame)) << "message " << i;
        EXPECT_EQ(frame, std::to_string(i) + ":" + block) << "message " << i;
    }
    // The sender has emptied the queue: the next message is written at once again.
    const auto end = Clock::now() + kDeadline;
    while (h.channel->QueuedBytes() != 0 && Clock::now() < end) {
        std::this_thread::yield();
    }
    h.Send("last");
    ASSERT_TRUE(ReadFrame(h.peer, &frame));
    EXPECT_EQ(frame, "last");
    EXPECT_GT(queuedFrom, 0);
}

TEST(CChannel, APeerThatClosesHasWhatItSentDeliveredThenTheCloseOnce) {
    Harness h;
    h.channel->GateFirstDelivery();
    h.channel->Start();
    WriteRaw(h.peer, Frame("first") + Frame("second"));
    h.peer.Close();
    ASSERT_TRUE(h.WaitUntilFailed());  // both messages are queued and the failure is known
    h.channel->Release();
    ASSERT_TRUE(h.owner.WaitClosed());
    EXPECT_EQ(h.channel->Events(), (std::vector<std::string>{"m:first", "m:second", "close"}));
    ASSERT_EQ(h.owner.Count(), 1u);
    EXPECT_EQ(h.owner.closed[0], h.connection);
    h.channel->Stop();
    EXPECT_EQ(h.owner.Count(), 1u);

    const auto error = Raised([&] { h.Send("late"); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->Error, 1236u);
    EXPECT_EQ(error->Module, "Channel");
    EXPECT_EQ(error->Line, 506u);
}

// A peer that wrote its last words and went before the channel's own write (a service turning a
// client away): the write fails, yet what the peer sent is still read and delivered, then the
// close.
TEST(CChannel, AFailedWriteStillDeliversWhatThePeerSentBeforeItWent) {
    Harness h;
    WriteRaw(h.peer, Frame("refused"));
    h.peer.Close();
    h.Send("request");  // fails on the closed peer; the message is lost with the connection
    EXPECT_TRUE(h.channel->HasFailed());
    const auto error = Raised([&] { h.Send("another"); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->Error, 1236u);
    h.channel->Start();
    ASSERT_TRUE(h.owner.WaitClosed());
    EXPECT_EQ(h.channel->Events(), (std::vector<std::string>{"m:refused", "close"}));
}

TEST(CChannel, APeerThatClosesMidFrameClosesTheChannelOnce) {
    const std::string header = Frame(std::string(100, 'p')).substr(0, 4);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"inside the payload", header + std::string(50, 'p')},
        {"inside the length", header.substr(0, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.channel->Start();
        WriteRaw(h.peer, Frame("whole") + c.bytes);
        h.peer.Close();
        ASSERT_TRUE(h.owner.WaitClosed());
        EXPECT_EQ(h.channel->Events(), (std::vector<std::string>{"m:whole", "close"}));
        h.channel->Stop();
        EXPECT_EQ(h.owner.Count(), 1u);
    }
}

TEST(CChannel, AnOversizedFrameClosesTheConnectionWithoutBeingRead) {
    for (const std::uint32_t length : {CChannel::kMaxFrameLength + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        Harness h;
        h.channel->Start();
        std::string header(4, '\0');
        for (int i = 0; i < 4; ++i) {
            header[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
        }
        WriteRaw(h.peer, Frame("before") + header + "never read");
        ASSERT_TRUE(h.owner.WaitClosed());
        EXPECT_EQ(h.channel->Events(), (std::vector<std::string>{"m:before", "close"}));
        std::string frame;
        EXPECT_FALSE(ReadFrame(h.peer, &frame));  // the peer sees its connection end
    }
}

// A side that reads large messages (a client reading the service's answers) raises its limit:
// frames up to it are read whole, one beyond it still closes the connection unread.
TEST(CChannel, ARaisedFrameLimitReadsLargerFramesAndRefusesBeyondIt) {
    constexpr std::uint32_t kLimit = 4 * CChannel::kMaxFrameLength + 3;
    const std::string largest(kLimit, 'L');
    {
        Harness h;
        h.channel->SetMaxFrameLength(kLimit);
        h.channel->Start();
        WriteRaw(h.peer, Frame(largest) + Frame("after"));
        ASSERT_TRUE(h.channel->WaitForCount(2));
        const auto events = h.channel->Events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_TRUE(events[0] == "m:" + largest);
        EXPECT_EQ(events[1], "m:after");
    }
    Harness h;
    h.channel->SetMaxFrameLength(kLimit);
    h.channel->Start();
    std::string header(4, '\0');
    for (int i = 0; i < 4; ++i) {
        header[i] = static_cast<char>(((kLimit + 1) >> (8 * i)) & 0xFF);
    }
    WriteRaw(h.peer, Frame("before") + header + "never read");
    ASSERT_TRUE(h.owner.WaitClosed());
    EXPECT_EQ(h.channel->Events(), (std::vector<std::string>{"m:before", "close"}));
}

TEST(CChannel, AMessageNotTakenIsOfferedAgain) {
    Harness h;
    h.channel->Hold(true);
    h.channel->Start();
    WriteRaw(h.peer, Frame("again"));
    ASSERT_TRUE(h.channel->WaitForOffers(2));
    h.channel->Hold(false);
    ASSERT_TRUE(h.channel->WaitForCount(1));
    EXPECT_EQ(h.channel->Events(), (std::vector<std::string>{"m:again"}));
    for (const std::uint32_t size : h.channel->OfferedSizes()) {
        EXPECT_EQ(size, 5u);
    }
}

TEST(CChannel, RequestCloseClosesWithoutDeliveringOrCallingOnClose) {
    Harness h;
    h.channel->Hold(true);
    h.channel->Start();
    WriteRaw(h.peer, Frame("queued"));
    ASSERT_TRUE(h.channel->WaitForOffers(1));
    h.channel->RequestClose();
    ASSERT_TRUE(h.owner.WaitClosed());
    EXPECT_TRUE(h.channel->Events().empty());
    h.channel->Stop();
    EXPECT_EQ(h.owner.Count(), 1u);
}

TEST(CChannel, APeerThatNeverReadsCanStillBeClosed) {
    Harness h;
    h.channel->Start();
    const std::string block(1 << 16, 'z');
    // Far more than the pipe holds (the sender blocks), still under the queue's bound.
    for (int i = 0; i < 12; ++i) {
        h.Send(block);
    }
    h.channel->RequestClose();
    ASSERT_TRUE(h.owner.WaitClosed());
    h.channel->Stop();
    EXPECT_EQ(h.owner.Count(), 1u);
}

TEST(CChannel, APeerThatLetsTheQueueFillIsClosedAndTheQueueDropped) {
    Harness h;
    h.channel->Start();
    const std::string block(1 << 16, 'z');
    std::unique_ptr<COkvException> refused;
    int sent = 0;
    for (; sent < 64 && !refused; ++sent) {
        refused = Raised([&] { h.Send(block); });
    }
    ASSERT_TRUE(refused) << "64 blocks of 64 KiB all queued";
    EXPECT_EQ(refused->Error, platform::ERROR_CONNECTION_ABORTED);
    EXPECT_EQ(refused->Line, 507u);
    // What waited is gone at once, and the channel closes by itself.
    EXPECT_EQ(h.channel->QueuedBytes(), 0u);
    ASSERT_TRUE(h.owner.WaitClosed());
    EXPECT_TRUE(Raised([&] { h.Send("late"); }));
    h.channel->Stop();
    EXPECT_EQ(h.owner.Count(), 1u);
}

TEST(CChannel, AFloodingPeerIsReadOnlyAsFastAsItsMessagesAreTaken) {
    Harness h;
    h.channel->Hold(true);
    h.channel->Start();
    // The peer writes far more than the received queue's bound; the reader stops taking it, so
    // the peer's writes wait in the pipe instead of in the channel's memory.
    const std::string block(1 << 15, 'f');
    std::thread flooder([&] {
        for (int i = 0; i < 64; ++i) {
            std::string frame = Frame(block);
            std::size_t done = 0;
            while (done < frame.size()) {
                std::uint32_t put = 0;
                if (h.peer.Write(frame.data() + done,
                                 static_cast<std::uint32_t>(frame.size() - done), &put,
                                 nullptr) != platform::ERROR_SUCCESS) {
                    return;
                }
                done += put;
            }
        }
    });
    EXPECT_TRUE(h.channel->WaitForOffers(3));
    // Give the reader every chance to run past its bound before looking.
    const auto settled = Clock::now() + std::chrono::milliseconds(300);
    std::uint64_t queued = 0;
    while (Clock::now() < settled) {
        queued = h.channel->ReceivedBytes();
        std::this_thread::yield();
    }
    EXPECT_LE(queued, CChannel::kMaxReceivedBytes + block.size());
    h.channel->Hold(false);  // taking them lets the rest in, all of it in order
    EXPECT_TRUE(h.channel->WaitForCount(64));
    flooder.join();
}

// Answers each message with kAnswerSize bytes, as the service answers its requests; it paces its
// peer by the answers that wait.
class AnsweringChannel : public CChannel {
public:
    static constexpr std::size_t kAnswerSize = 32 * 1024;
    explicit AnsweringChannel(CConnection* connection) : CChannel(connection) { PaceByAnswers(); }
    ~AnsweringChannel() override { Stop(); }
    std::uint64_t MostQueued() const { return m_mostQueued.load(); }
    int Answered() const { return m_answered.load(); }

protected:
    void OnReceive(std::uint32_t /*size*/) override {
        std::uint8_t* block = nullptr;
        std::uint32_t length = 0;
        if (!Receive(&block, &length)) {
            return;
        }
        std::free(block);
        const std::string answer(kAnswerSize, 'a');
        if (!Raised([&] {
                Send(reinterpret_cast<const std::uint8_t*>(answer.data()),
                     static_cast<std::uint32_t>(answer.size()));
            })) {
            ++m_answered;
        }
        m_mostQueued = std::max(m_mostQueued.load(), QueuedBytes());
    }

private:
    std::atomic<std::uint64_t> m_mostQueued{0};
    std::atomic<int> m_answered{0};
};

struct AnsweringHarness {
    AnsweringHarness() {
        platform::PipeStream ours;
        EXPECT_EQ(platform::CreatePipePair(&ours, &peer), platform::ERROR_SUCCESS);
        channel = std::make_unique<AnsweringChannel>(new CPipeConnection(&owner, std::move(ours)));
        channel->Start();
    }
    // Writes `count` small requests at once, on a thread of its own (the writes wait while the
    // channel does not read).
    std::thread Request(int count) {
        return std::thread([this, count] {
            std::string all;
            for (int i = 0; i < count; ++i) {
                all += Frame("q");
            }
            std::size_t done = 0;
            while (done < all.size()) {
                std::uint32_t put = 0;
                if (peer.Write(all.data() + done, static_cast<std::uint32_t>(all.size() - done),
                               &put, nullptr) != platform::ERROR_SUCCESS) {
                    return;
                }
                done += put;
            }
        });
    }

    CountingOwner owner;
    platform::PipeStream peer;
    std::unique_ptr<AnsweringChannel> channel;
};

TEST(CChannel, APeerThatReadsGetsEveryAnswerHoweverManyItAskedForAtOnce) {
    AnsweringHarness h;
    // 200 answers of 32 KiB: six times what may wait for a peer.
    constexpr int kRequests = 200;
    std::thread requester = h.Request(kRequests);
    int answers = 0;
    std::string payload;
    while (answers < kRequests && ReadFrame(h.peer, &payload)) {
        ASSERT_EQ(payload.size(), AnsweringChannel::kAnswerSize);
        ++answers;
    }
    requester.join();
    EXPECT_EQ(answers, kRequests);
    EXPECT_LE(h.channel->MostQueued(), CChannel::kPaceBytes + AnsweringChannel::kAnswerSize + 4);
    EXPECT_EQ(h.owner.Count(), 0u);
}

TEST(CChannel, APeerThatAsksAndNeverReadsIsClosedOnceNothingIsTaken) {
    AnsweringHarness h;
    std::thread requester = h.Request(200);
    // The answers stop at the pace while the peer takes nothing; after the stall it is closed.
    ASSERT_TRUE(h.owner.WaitClosed());
    EXPECT_LT(h.channel->Answered(), 200);
    EXPECT_LE(h.channel->MostQueued(), CChannel::kPaceBytes + AnsweringChannel::kAnswerSize + 4);
    EXPECT_EQ(h.channel->QueuedBytes(), 0u);  // what waited is dropped
    // Its writes fail once the channel's end is closed.
    requester.join();
}

TEST(CChannel, StopWithASilentPeerClosesTheConnectionOnce) {
    Harness h;
    h.channel->onCloseResult = 0;
    h.channel->Start();
    h.channel->Stop();
    EXPECT_EQ(h.owner.Count(), 1u);
    EXPECT_TRUE(h.channel->RequestStop());
    std::string frame;
    EXPECT_FALSE(ReadFrame(h.peer, &frame));
    h.channel->Stop();  // again: nothing left to do
    EXPECT_EQ(h.owner.Count(), 1u);
}

TEST(CChannel, AnUnhandledCloseWaitsForTheStop) {
    Harness h;
    h.channel->onCloseResult = 0;
    h.channel->Start();
    h.peer.Close();
    ASSERT_TRUE(h.channel->WaitForCount(1));
    EXPECT_EQ(h.owner.Count(), 0u);  // left open: nobody dealt with the close
    h.channel->Stop();
    EXPECT_EQ(h.channel->Events(), (std::vector<std::string>{"close"}));  // reported once
    EXPECT_EQ(h.owner.Count(), 1u);
}

TEST(CChannel, ReceiveOperationsTakeFromTheOldestMessage) {
    class Passive : public CChannel {
    public:
        using CChannel::CChannel;
        ~Passive() override { Stop(); }
        std::atomic<int> offers{0};

    protected:
        void OnReceive(std::uint32_t) override { ++offers; }
    };
    CountingOwner owner;
    platform::PipeStream ours, peer;
    ASSERT_EQ(platform::CreatePipePair(&ours, &peer), platform::ERROR_SUCCESS);
    Passive channel(new CPipeConnection(&owner, std::move(ours)));
    channel.Start();
    WriteRaw(peer, Frame("0123456789") + Frame("ref") + Frame("into"));

    std::uint8_t part[4];
    std::string parts;
    const auto end = Clock::now() + kDeadline;
    while (parts.size() < 10 && Clock::now() < end) {
        std::uint32_t size = sizeof(part);
        if (channel.ReceivePart(part, &size)) {
            EXPECT_LE(size, 4u);
            parts.append(reinterpret_cast<char*>(part), size);
        } else {
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(parts, "0123456789");

    const std::uint8_t* ref = nullptr;
    std::uint32_t size = 0;
    while (!channel.ReceiveRef(&ref, &size) && Clock::now() < end) {
        std::this_thread::yield();
    }
    const std::uint32_t refSize = size;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ref), refSize), "ref");

    // The referenced message stays as it was while a larger one arrives and is offered, and
    // while the other receive calls take the messages after it.
    const std::string large(100000, 'L');
    const int offered = channel.offers.load();
    WriteRaw(peer, Frame(large));
    while ((channel.ReceivedBytes() < large.size() || channel.offers.load() == offered) &&
           Clock::now() < end) {
        std::this_thread::yield();
    }
    std::uint8_t into[16];
    std::uint8_t* target = into;
    ASSERT_TRUE(channel.ReceiveInto(&target, &size));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(into), size), "into");
    std::uint8_t* block = nullptr;
    ASSERT_TRUE(channel.Receive(&block, &size));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), size), large);
    std::free(block);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ref), refSize), "ref");

    EXPECT_FALSE(channel.Receive(&block, &size));  // nothing left
    EXPECT_FALSE(channel.Receive(nullptr, &size));
    EXPECT_FALSE(channel.ReceivePart(nullptr, &size));
    EXPECT_FALSE(channel.ReceiveRef(nullptr, &size));
}

TEST(CChannel, ConstructionRefusesAMissingConnection) {
    class Plain : public CChannel {
    public:
        using CChannel::CChannel;

    protected:
        void OnReceive(std::uint32_t) override {}
    };
    const auto error = Raised([] { Plain channel(nullptr); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->Error, 87u);
    EXPECT_EQ(error->Line, 228u);
}

}  // namespace
}  // namespace okvlib
