#include "src/service/pipe/ServerConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "common/Handle.h"
#include "src/service/pipe/PipeConnection.h"
#include "src/service/pipe/tests/PipeTesting.h"

namespace okvlib {
namespace {

constexpr auto kDeadline = std::chrono::seconds(10);

// A server fed by the test: each fed end is "accepted" in turn. The first byte the peer wrote
// names the client; a client named 'X' fails to become a connection, and 'W' waits until the
// server stops and then fails.
class FedServer : public CServerConnection {
public:
    FedServer() : m_fed(platform::CreateEventObject(false, false)) { ResumeThreads(); }
    ~FedServer() override {
        StopThreads();
        for (CConnection* connection : Connections()) {
            connection->Close();
        }
    }

    // Feeds a client named by one letter; returns the client's end.
    platform::PipeStream Feed(char name) {
        platform::PipeStream ours, theirs;
        EXPECT_EQ(platform::CreatePipePair(&ours, &theirs), platform::ERROR_SUCCESS);
        std::uint32_t put = 0;
        EXPECT_EQ(theirs.Write(&name, 1, &put, nullptr), platform::ERROR_SUCCESS);
        {
            std::lock_guard guard(m_mutex);
            m_queue.push_back(std::move(ours));
        }
        platform::SetEventObject(m_fed.Get());
        return theirs;
    }

    // Waits until the accept thread has asked for a client `count` times.
    bool WaitForAccepts(int count) {
        std::unique_lock guard(m_mutex);
        return m_changed.wait_for(guard, kDeadline, [&] { return m_accepts >= count; });
    }
    // Waits until the hand-over thread is held by a client named 'W'.
    bool WaitForHeldHandOver() {
        std::unique_lock guard(m_mutex);
        return m_changed.wait_for(guard, kDeadline, [&] { return m_holding; });
    }
    // Waits until `count` connections were announced; their names in the order of announcement.
    std::string WaitForAnnounced(std::size_t count) {
        std::unique_lock guard(m_mutex);
        m_changed.wait_for(guard, kDeadline, [&] { return m_names.size() >= count; });
        return m_names;
    }
    std::vector<CConnection*> Connections() {
        std::lock_guard guard(m_mutex);
        return m_connections;
    }
    int ClosedCount() {
        std::lock_guard guard(m_mutex);
        return m_closed;
    }

    platform::PipeStream Accept() override {
        {
            std::lock_guard guard(m_mutex);
            ++m_accepts;
            m_changed.notify_all();
        }
        for (;;) {
            {
                std::lock_guard guard(m_mutex);
                if (!m_queue.empty()) {
                    platform::PipeStream next = std::move(m_queue.front());
                    m_queue.pop_front();
                    return next;
                }
            }
            const HANDLE events[] = {StopEvent(), m_fed.Get()};
            if (platform::WaitForAnyObject(events, 2, platform::INFINITE) !=
                platform::WAIT_OBJECT_0 + 1) {
                return {};
            }
        }
    }

    CConnection* CreateConnection(platform::PipeStream pipe) override {
        char name = 0;
        std::uint32_t got = 0;
        EXPECT_EQ(pipe.Read(&name, 1, &got, nullptr), platform::ERROR_SUCCESS);
        if (name == 'W') {
            {
                std::lock_guard guard(m_mutex);
                m_holding = true;
                m_changed.notify_all();
            }
            platform::WaitForObject(StopEvent(), platform::INFINITE);
        }
        if (name == 'X' || name == 'W') {
            throw new COkvException(platform::ERROR_NOT_ENOUGH_MEMORY, "Test", 1);
        }
        auto* connection = new CPipeConnection(this, std::move(pipe));
        std::lock_guard guard(m_mutex);
        m_pendingNames[connection] = name;
        return connection;
    }

    void AddConnection(CConnection* connection) override {
        std::lock_guard guard(m_mutex);
        m_connections.push_back(connection);
        m_names += m_pendingNames[connection];
        m_changed.notify_all();
    }

    void OnConnectionClosed(CConnection* connection) override {
        std::lock_guard guard(m_mutex);
        std::erase(m_connections, connection);
        ++m_closed;
    }

private:
    CHandle m_fed;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<platform::PipeStream> m_queue;
    std::map<CConnection*, char> m_pendingNames;
    std::vector<CConnection*> m_connections;
    std::string m_names;
    int m_accepts = 0;
    bool m_holding = false;
    int m_closed = 0;
};

// What the client's end sees without waiting: still open, or closed by the server.
enum class EndState { Open, Closed };
EndState StateOf(platform::PipeStream& end) {
    platform::StopSignal now;
    now.Set();
    char byte;
    std::uint32_t got = 0;
    return end.Read(&byte, 1, &got, &now) == platform::ERROR_BROKEN_PIPE ? EndState::Closed
                                                                         : EndState::Open;
}

TEST(CServerConnection, ClientsAreAnnouncedInTheOrderTheyWereAccepted) {
    FedServer server;
    std::vector<platform::PipeStream> clients;
    for (char name : std::string("0123456789")) {
        clients.push_back(server.Feed(name));
    }
    EXPECT_EQ(server.WaitForAnnounced(10), "0123456789");
}

TEST(CServerConnection, AConnectionThatCannotBeMadeDropsOnlyThatClient) {
    FedServer server;
    platform::PipeStream failing = server.Feed('X');
    platform::PipeStream next = server.Feed('a');
    EXPECT_EQ(server.WaitForAnnounced(1), "a");
    EXPECT_EQ(StateOf(failing), EndState::Closed);
    EXPECT_EQ(StateOf(next), EndState::Open);
}

TEST(CServerConnection, EndsStillWaitingForHandOverAreClosedWithTheServer) {
    auto server = std::make_unique<FedServer>();
    platform::PipeStream first = server->Feed('W');  // holds the hand-over thread until the stop
    ASSERT_TRUE(server->WaitForHeldHandOver());
    platform::PipeStream second = server->Feed('b');
    platform::PipeStream third = server->Feed('c');
    ASSERT_TRUE(server->WaitForAccepts(4));  // both are in the pending list
    server->StopThreads();
    EXPECT_EQ(StateOf(first), EndState::Closed);
    EXPECT_EQ(StateOf(second), EndState::Open);  // never handed over, still pending
    EXPECT_EQ(StateOf(third), EndState::Open);
    server.reset();
    EXPECT_EQ(StateOf(second), EndState::Closed);
    EXPECT_EQ(StateOf(third), EndState::Closed);
}

TEST(CServerConnection, StopsAlsoWhenItsThreadsNeverRan) {
    class Idle : public CServerConnection {
    public:
        void AddConnection(CConnection*) override {}
        CConnection* CreateConnection(platform::PipeStream) override { return nullptr; }
        void OnConnectionClosed(CConnection*) override {}
    };
    Idle idle;  // never resumed: the destructor lets the threads run to their end
}

}  // namespace
}  // namespace okvlib
