/*
 * Drives a pipe server end to end over local sockets, with clients that build and parse the frames
 * themselves. A client sends a length and a payload, the server offers the message to OnData, and
 * the echo travels back as another frame. The server's callbacks record ids and counts under one
 * mutex and signal one condition variable, so tests wait for an event before relying on what it
 * recorded. Ids are listed in the order the server announced the connections, which lets a test
 * that connects clients one after another pick one by index. The temporary root belongs to the
 * fixture and so outlives the server in each test.
 */
#include "src/service/pipe/PipeServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/service/pipe/PipeName.h"
#include "src/service/pipe/tests/PipeTesting.h"

namespace okvlib {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds the waits on server events and the connect retries, so a missing event fails an assertion
// instead of hanging the run. Client reads have no such limit.
constexpr auto kDeadline = std::chrono::seconds(10);

// The service's server as the tests drive it: it answers every message with "echo:" and the
// message, and records what happens to each client.
class EchoServer : public CPipeServer {
public:
    // The threads are resumed in the constructor body, when the mutex, the maps and the overrides
    // of this class are already in place for the callbacks.
    EchoServer() : CPipeServer(kServicePipeName, false, 255, new COkvSecattrLocalLI, 1024, 1024) {
        ResumeThreads();
    }
    // Stopping happens here and not in a base destructor, because by then the members the
    // callbacks use would be gone. Some tests have already made both calls, so each must tolerate
    // being repeated.
    ~EchoServer() override {
        StopThreads();
        CloseAll();
    }

    void OnData(std::uint64_t id, std::uint32_t size) override {
        {
            // The offer is counted before the message is taken, so an offer that yields nothing
            // still shows. The lock ends with this block: the mutex is not recursive, and holding
            // it while receiving or sending would stall any callback that needs it.
            std::lock_guard guard(m_mutex);
            ++m_offers[id];
        }
        std::uint8_t* message = nullptr;
        std::uint32_t length = 0;
        if (!ReceiveFrom(id, &message, &length)) {
            return;
        }
        EXPECT_EQ(length, size);
        const std::string answer = "echo:" + std::string(reinterpret_cast<char*>(message), length);
        // The buffer from ReceiveFrom belongs to the caller and is released with free, here after
        // its bytes were copied into the answer.
        std::free(message);
        SendTo(id, reinterpret_cast<const std::uint8_t*>(answer.data()),
               static_cast<std::uint32_t>(answer.size()));
        std::lock_guard guard(m_mutex);
        ++m_taken[id];
        m_changed.notify_all();
    }
    void OnChannelClosed(std::uint64_t id) override {
        std::unique_lock guard(m_mutex);
        ++m_channelClosed[id];
        m_changed.notify_all();
        // Returns at once unless a test holds the closing. Waiting gives up the mutex, so the test
        // can see the count and later release the hold; the deadline ends a hold that is never
        // released.
        m_changed.wait_for(guard, kDeadline, [&] { return !m_holdClosing; });
    }
    void OnNewConnection(CConnection* connection) override {
        // The base goes first, so an id that a test finds in the list has already been through the
        // server's own handling.
        CPipeServer::OnNewConnection(connection);
        std::lock_guard guard(m_mutex);
        m_ids.push_back(IdOf(connection));
        m_changed.notify_all();
    }
    void OnConnectionClosed(CConnection* connection) override {
        CPipeServer::OnConnectionClosed(connection);  // the channel has left the map after this
        std::lock_guard guard(m_mutex);
        ++m_connectionClosed[IdOf(connection)];
        m_changed.notify_all();
    }

    // Ids are never removed from the list, so this counts the connections announced so far, not
    // those still open.
    bool WaitForClients(std::size_t count) {
        std::unique_lock guard(m_mutex);
        return m_changed.wait_for(guard, kDeadline, [&] { return m_ids.size() >= count; });
    }
    bool WaitForChannelClosed(std::uint64_t id) {
        std::unique_lock guard(m_mutex);
        return m_changed.wait_for(guard, kDeadline, [&] { return m_channelClosed.count(id) != 0; });
    }
    bool WaitForConnectionClosed(std::uint64_t id) {
        std::unique_lock guard(m_mutex);
        return m_changed.wait_for(guard, kDeadline,
                                  [&] { return m_connectionClosed.count(id) != 0; });
    }
    // Returns a copy, which the caller can index while callbacks go on adding ids.
    std::vector<std::uint64_t> Ids() {
        std::lock_guard guard(m_mutex);
        return m_ids;
    }
    // An id that was never recorded counts as 0, and find does not insert it. The map is passed by
    // reference but read only under the lock, which the caller must not already hold.
    int Count(const std::map<std::uint64_t, int>& counts, std::uint64_t id) {
        std::lock_guard guard(m_mutex);
        const auto it = counts.find(id);
        return it == counts.end() ? 0 : it->second;
    }
    int Offers(std::uint64_t id) { return Count(m_offers, id); }
    int ChannelCloses(std::uint64_t id) { return Count(m_channelClosed, id); }
    int ConnectionCloses(std::uint64_t id) { return Count(m_connectionClosed, id); }
    // While held, OnChannelClosed waits: the closed client's channel stays in the map.
    void HoldClosing(bool hold) {
        std::lock_guard guard(m_mutex);
        m_holdClosing = hold;
        // Wakes an OnChannelClosed that is waiting for the hold to end.
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::uint64_t> m_ids;
    std::map<std::uint64_t, int> m_offers, m_taken, m_channelClosed, m_connectionClosed;
    bool m_holdClosing = false;
};

// One client of the service's pipe, framing by hand.
class Client {
public:
    // Connects, retrying while the server has not made its socket yet.
    bool Connect() {
        const std::string path = PipeSocketPath(PipePath(kServicePipeName));
        const auto end = Clock::now() + kDeadline;
        for (;;) {
            const std::uint32_t error = platform::ConnectPipe(path, 1000, &m_end);
            if (error == platform::ERROR_SUCCESS) {
                return true;
            }
            // Only a missing socket is worth another try, until the deadline; any other error ends
            // the attempt.
            if (error != platform::ERROR_FILE_NOT_FOUND || Clock::now() >= end) {
                return false;
            }
            std::this_thread::yield();
        }
    }
    // Sends the bytes without a header, so a test can also produce false lengths and unfinished
    // frames. A Write may take only part, hence the loop that moves on by what was put.
    bool SendRaw(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            std::uint32_t put = 0;
            if (m_end.Write(bytes.data() + done, static_cast<std::uint32_t>(bytes.size() - done),
                            &put, nullptr) != platform::ERROR_SUCCESS) {
                return false;
            }
            done += put;
        }
        return true;
    }
    // The length goes out lowest byte first: 600 is 0x258 and becomes the bytes 58 02 00 00.
    static std::string Header(std::uint32_t n) {
        std::string header(4, '\0');
        for (int i = 0; i < 4; ++i) {
            header[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
        }
        return header;
    }
    bool Send(const std::string& payload) {
        return SendRaw(Header(static_cast<std::uint32_t>(payload.size())) + payload);
    }
    // The next frame, or false once the server has closed the connection.
    bool Receive(std::string* payload) {
        unsigned char header[4];
        if (!ReadExactly(reinterpret_cast<char*>(header), 4)) {
            return false;
        }
        // Reverses Header: 58 02 00 00 gives 0x58 + 2 * 256 = 600. The last byte is made unsigned
        // before the shift, because a value of 0x80 or more would otherwise reach the sign bit of
        // an int.
        const std::uint32_t n = header[0] | header[1] << 8 | header[2] << 16 |
                                static_cast<std::uint32_t>(header[3]) << 24;
        payload->assign(n, '\0');
        return ReadExactly(payload->data(), n);
    }
    // Takes the next frame as the answer, so no broadcast may be waiting for this client when it
    // is called.
    std::string Ask(const std::string& question) {
        std::string answer;
        if (!Send(question) || !Receive(&answer)) {
            return "<no answer>";
        }
        return answer;
    }
    void Close() { m_end.Close(); }

private:
    // Gathers exactly size bytes over as many reads as that takes. An error partway gives false
    // even if some bytes came, and a size of 0 succeeds without reading, which makes an empty
    // payload valid.
    bool ReadExactly(char* buffer, std::uint32_t size) {
        std::uint32_t done = 0;
        while (done < size) {
            std::uint32_t got = 0;
            if (m_end.Read(buffer + done, size - done, &got, nullptr) != platform::ERROR_SUCCESS) {
                return false;
            }
            done += got;
        }
        return true;
    }

    platform::PipeStream m_end;
};

class PipeServerTest : public ::testing::Test {
protected:
    testing::TemporaryRoot root_;
};

TEST_F(PipeServerTest, ServesOnTheServiceSocketThatAnyLocalUserMayReach) {
    EchoServer server;
    Client client;
    ASSERT_TRUE(client.Connect());
    EXPECT_EQ(client.Ask("hello"), "echo:hello");
    EXPECT_EQ(server.GetPipePath(), PipePath(kServicePipeName));

    struct stat info {};
    const std::string socket = root_.Path() + "/run/tandemix/qmzelksrv.sock";
    ASSERT_EQ(lstat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Everyone may read and write the socket, which connecting requires, while the folder's 0755
    // lets only its owner add or replace entries.
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    ASSERT_EQ(lstat((root_.Path() + "/run/tandemix").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_F(PipeServerTest, TenClientsConnectingAtOnceAreEachServed) {
    EchoServer server;
    constexpr int kClients = 10;
    // Sized up front, so each thread writes its own element and needs no lock.
    std::vector<std::string> answers(kClients);
    std::vector<std::thread> threads;
    // Every client stays connected until all are answered: a connection's id is its object's
    // address, which a later connection may take over once an earlier one has gone.
    std::latch answered(kClients);
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&answers, &answered, i] {
            Client client;
            if (client.Connect()) {
                answers[i] = client.Ask("client " + std::to_string(i));
            }
            // Reached even when connecting failed; otherwise the other threads would wait at the
            // latch forever.
            answered.arrive_and_wait();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(answers[i], "echo:client " + std::to_string(i));
    }
    const auto ids = server.Ids();
    EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(),
              static_cast<std::size_t>(kClients));
}

TEST_F(PipeServerTest, AFirstMessageSentAtOnceIsOfferedOnce) {
    EchoServer server;
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Send("right away"));
    std::string answer;
    ASSERT_TRUE(client.Receive(&answer));
    EXPECT_EQ(answer, "echo:right away");
    // The answer alone does not prove that the id is listed, since OnNewConnection appends it only
    // after the base call returns.
    ASSERT_TRUE(server.WaitForClients(1));
    EXPECT_EQ(server.Offers(server.Ids()[0]), 1);  // the channel was known before it could read
}

TEST_F(PipeServerTest, SendToAllReachesEveryLiveClientWhenOneHasGone) {
    EchoServer server;
    Client clients[3];
    for (auto& client : clients) {
        ASSERT_TRUE(client.Connect());
    }
    ASSERT_TRUE(server.WaitForClients(3));
    const std::uint64_t dead = server.Ids()[1];
    std::string answer;
    ASSERT_EQ(clients[1].Ask("who"), "echo:who");  // the second connection is the second client

    // The hold must be set before the client closes, or the channel could leave the map before the
    // broadcast and the case under test would not occur.
    server.HoldClosing(true);
    clients[1].Close();
    ASSERT_TRUE(server.WaitForChannelClosed(dead));  // its channel knows, and is still listed
    const std::string note = "notification";
    // Every client still there got it: the one that has gone does not make it a failure.
    EXPECT_TRUE(server.SendToAll(reinterpret_cast<const std::uint8_t*>(note.data()),
                                 static_cast<std::uint32_t>(note.size())));
    server.HoldClosing(false);
    for (int i : {0, 2}) {
        ASSERT_TRUE(clients[i].Receive(&answer));
        EXPECT_EQ(answer, note);
    }
    ASSERT_TRUE(server.WaitForConnectionClosed(dead));
    EXPECT_FALSE(server.SendTo(dead, reinterpret_cast<const std::uint8_t*>("x"), 1));
    // Starts at 99 so that the 0 expected below shows that a failed ReceiveFrom resets the size.
    std::uint32_t size = 99;
    std::uint8_t* out = nullptr;
    EXPECT_FALSE(server.ReceiveFrom(dead, &out, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(server.SendToAll(reinterpret_cast<const std::uint8_t*>("y"), 1));
    EXPECT_EQ(server.ChannelCloses(dead), 1);
    EXPECT_EQ(server.ConnectionCloses(dead), 1);
}

TEST_F(PipeServerTest, BroadcastsFromSeveralThreadsReachEveryClientInOneOrderBesideItsAnswers) {
    EchoServer server;
    constexpr int kClients = 4;
    constexpr int kBroadcasters = 3;
    constexpr int kNotes = 200;
    constexpr int kQuestions = 30;
    Client clients[kClients];
    for (auto& client : clients) {
        ASSERT_TRUE(client.Connect());
    }
    ASSERT_TRUE(server.WaitForClients(kClients));
    struct Seen {
        std::vector<std::string> notes, answers;
    };
    Seen seen[kClients];
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&clients, &seen, c] {
            // All questions are sent before the first read, so answers and broadcasts mix in the
            // stream.
            for (int q = 0; q < kQuestions; ++q) {
                ASSERT_TRUE(clients[c].Send("q" + std::to_string(q)));
            }
            std::string frame;
            // Stops by count, at 3 * 200 + 30 = 630 frames, because the server stays open and one
            // more Receive would block. Broadcasts start with "b", so the "echo:" prefix is enough
            // to tell the two kinds apart.
            while (seen[c].notes.size() + seen[c].answers.size() <
                       static_cast<std::size_t>(kBroadcasters * kNotes + kQuestions) &&
                   clients[c].Receive(&frame)) {
                (frame.rfind("echo:", 0) == 0 ? seen[c].answers : seen[c].notes).push_back(frame);
            }
        });
    }
    for (int b = 0; b < kBroadcasters; ++b) {
        threads.emplace_back([&server, b] {
            for (int i = 0; i < kNotes; ++i) {
                const std::string note = "b" + std::to_string(b) + ":" + std::to_string(i);
                EXPECT_TRUE(server.SendToAll(reinterpret_cast<const std::uint8_t*>(note.data()),
                                             static_cast<std::uint32_t>(note.size())));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int c = 0; c < kClients; ++c) {
        SCOPED_TRACE("client " + std::to_string(c));
        ASSERT_EQ(seen[c].answers.size(), static_cast<std::size_t>(kQuestions));
        for (int q = 0; q < kQuestions; ++q) {
            EXPECT_EQ(seen[c].answers[q], "echo:q" + std::to_string(q));
        }
        ASSERT_EQ(seen[c].notes.size(), static_cast<std::size_t>(kBroadcasters * kNotes));
        // Holds the number expected next from each broadcaster. The note "b2:17" belongs to
        // broadcaster 2 and is right only if 17 of its notes came before it, so a lost, repeated
        // or swapped note fails. Reading a single digit is enough for three broadcasters.
        int next[kBroadcasters] = {};
        for (const std::string& note : seen[c].notes) {
            const int b = note[1] - '0';
            ASSERT_TRUE(b >= 0 && b < kBroadcasters) << note;
            EXPECT_EQ(note, "b" + std::to_string(b) + ":" + std::to_string(next[b]++));
        }
        // Order per broadcaster is not sufficient: the interleaving of all three must also be the
        // same for each client.
        EXPECT_EQ(seen[c].notes, seen[0].notes) << "clients saw the broadcasts in other orders";
    }
}

TEST_F(PipeServerTest, AnOversizedFrameClosesOnlyThatClient) {
    EchoServer server;
    Client greedy, modest;
    ASSERT_TRUE(greedy.Connect());
    ASSERT_TRUE(modest.Connect());
    ASSERT_TRUE(server.WaitForClients(2));
    const std::uint64_t greedyId = server.Ids()[0];
    // The header claims 4294967280 bytes and only 13 follow, so the server has to give up on the
    // length itself; the rest would never arrive.
    ASSERT_TRUE(greedy.SendRaw(Client::Header(0xFFFFFFF0u) + "and then some"));
    std::string answer;
    EXPECT_FALSE(greedy.Receive(&answer));  // its connection ends
    ASSERT_TRUE(server.WaitForConnectionClosed(greedyId));
    EXPECT_EQ(server.ChannelCloses(greedyId), 1);
    EXPECT_EQ(server.ConnectionCloses(greedyId), 1);
    EXPECT_EQ(modest.Ask("still there?"), "echo:still there?");
}

TEST_F(PipeServerTest, AClientThatClosesMidFrameIsClosedOnce) {
    EchoServer server;
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(server.WaitForClients(1));
    const std::uint64_t id = server.Ids()[0];
    // Only 100 of the promised 600 bytes arrive, so no complete message exists and OnData must not
    // be called.
    ASSERT_TRUE(client.SendRaw(Client::Header(600) + std::string(100, 'h')));
    client.Close();
    ASSERT_TRUE(server.WaitForConnectionClosed(id));
    EXPECT_EQ(server.Offers(id), 0);
    EXPECT_EQ(server.ChannelCloses(id), 1);
    EXPECT_EQ(server.ConnectionCloses(id), 1);
}

TEST_F(PipeServerTest, TheLimitInAllRefusesOneMoreAndFreesThePlaceOfOneThatWent) {
    EchoServer server;
    // The limit per user gets the class's own maximum, leaving the total of 2 as the one under
    // test.
    server.SetConnectionLimits(2, CPipeServer::kMaxConnectionsPerUser);
    Client first, second, third;
    ASSERT_TRUE(first.Connect());
    ASSERT_TRUE(second.Connect());
    // Both answers show that the first two clients hold their places before the third one
    // connects.
    EXPECT_EQ(first.Ask("1"), "echo:1");
    EXPECT_EQ(second.Ask("2"), "echo:2");
    ASSERT_TRUE(third.Connect());  // the socket takes it, the server closes it at once
    std::string answer;
    EXPECT_FALSE(third.Receive(&answer));
    EXPECT_EQ(server.Ids().size(), 2u) << "a refused client got a channel";
    // One goes; a new client gets its place once the server has seen it go.
    const std::uint64_t firstId = server.Ids()[0];
    first.Close();
    ASSERT_TRUE(server.WaitForConnectionClosed(firstId));
    Client fourth;
    ASSERT_TRUE(fourth.Connect());
    EXPECT_EQ(fourth.Ask("4"), "echo:4");
    EXPECT_EQ(second.Ask("2 again"), "echo:2 again");
}

TEST_F(PipeServerTest, CloseChannelEndsThatClientsConnection) {
    EchoServer server;
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(server.WaitForClients(1));
    server.CloseChannel(server.Ids()[0]);
    std::string answer;
    EXPECT_FALSE(client.Receive(&answer));
    // The id can still be looked up by index, because closing a connection does not take it off
    // the list.
    ASSERT_TRUE(server.WaitForConnectionClosed(server.Ids()[0]));
}

TEST_F(PipeServerTest, StoppingRefusesNewClientsAndCloseAllEndsEveryConnection) {
    EchoServer server;
    Client clients[2];
    for (auto& client : clients) {
        ASSERT_TRUE(client.Connect());
    }
    ASSERT_TRUE(server.WaitForClients(2));
    server.StopThreads();
    platform::PipeStream late;
    // Calls ConnectPipe directly, since Client::Connect treats a missing socket as a reason to
    // retry and would spend the whole deadline here.
    EXPECT_EQ(platform::ConnectPipe(PipeSocketPath(PipePath(kServicePipeName)), 100, &late),
              platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(clients[0].Ask("served still"),
              "echo:served still");  // channels outlive the accepting
    server.CloseAll();
    std::string answer;
    for (auto& client : clients) {
        EXPECT_FALSE(client.Receive(&answer));
    }
    for (const std::uint64_t id : server.Ids()) {
        // Nothing waits for the callbacks at this point: CloseAll has to have reported each
        // connection, exactly once, by the time it returned and the clients saw the end.
        EXPECT_EQ(server.ConnectionCloses(id), 1);
    }
}

// With no connection to wake or close, both calls must still return, and the destructor then
// repeats them.
TEST_F(PipeServerTest, StopWithNoClientsReturns) {
    EchoServer server;
    server.StopThreads();
    server.CloseAll();
}

TEST_F(PipeServerTest, TheSessionSuffixNamesTheProcessSession) {
    class Suffixed : public CPipeServer {
    public:
        Suffixed() : CPipeServer("Other", true, 255, nullptr, 1024, 1024) {}
        void OnData(std::uint64_t, std::uint32_t) override {}
    };
    Suffixed server;
    // With the suffix switched on, a process in session 4242 would get a path ending in
    // "Other:4242". The threads are not resumed here, as only the name is checked.
    EXPECT_EQ(server.GetPipePath(), "\\\\.\\pipe\\Other:" + std::to_string(getsid(0)));
}

}  // namespace
}  // namespace okvlib
