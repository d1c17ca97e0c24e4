// The connection to the service: time-outs and late answers, a service that starts late or
// restarts, a malformed message, the version exchange on a new connection, request ids, and the
// life cycle racing with exports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sdk/DLL/API/SinglePipeClientEx.h"
#include "sdk/DLL/API/tests/ApiTestSupport.h"
#include "src/service/protocol/ApiAnswers.h"
#include "src/service/protocol/ApiCommands.h"
#include "src/service/protocol/ApiNotifications.h"
#include "src/service/protocol/LittleEndian.h"

namespace zelkapi::testing {
namespace {

namespace protocol = tandemix::protocol;
using Answers = std::vector<std::vector<std::uint8_t>>;

// An upper limit only: a wait ends as soon as the wanted events are there.
constexpr std::uint32_t kEventWaitMs = 5000;

bool WaitForEvents(const Event& wanted, std::size_t count) {
    return EventLog::Instance().WaitForCount(wanted, count, kEventWaitMs);
}

using Connection = ApiFixture;

// Checks that an unanswered request fails after a wait, and that its answer, arriving later, does
// not disturb the next request of the same kind.
TEST_F(Connection, NoAnswerTimesOutAndALateAnswerIsDropped) {
    std::mutex lock;
    std::vector<std::uint8_t> unanswered;
    service.SetScript(protocol::ZelkServiceApi::nServiceRemoveAll,
                      [&](const protocol::ApiRequest& request) {
                          std::lock_guard guard(lock);
                          unanswered = request.Packet().Bytes();
                          // Sets the saved bytes to the size that arrived, so that Read below
                          // parses a packet of the same length.
                          unanswered.resize(request.ReceivedSize());
                          // An empty list makes the fake service send nothing back.
                          return Answers{};
                      });
    Init(4);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(QmZelkRemoveAll(), QMZELK_FALSE);
    EXPECT_EQ(QmZelkGetLastError(), 202u);
    // Shows that the call really waited and did not fail at once; there is no upper limit, as a
    // slow machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));

    // The answer comes after all, with a failure status: nobody waits for it any more.
    protocol::ApiRequest late;
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(protocol::ApiRequest::Read(unanswered.data(), unanswered.size(), &late),
                  protocol::PacketResult::eOk);
    }
    protocol::AnswerShort(late.Packet(), 52);
    service.Broadcast(late.Packet().Bytes());
    // Acts as a marker: it is sent after the late answer, so once its event arrives the library
    // has already got past that answer.
    service.Broadcast(protocol::BuildEnableStateNotification(1, 1).Bytes());
    ASSERT_TRUE(WaitForEvents(AppState(1, 1, 4), 1));

    // With normal answers back, success here proves that the late failure status was not taken as
    // the answer to this new request.
    service.SetScript(
        protocol::ZelkServiceApi::nServiceRemoveAll,
        [&](const protocol::ApiRequest& request) { return service.DefaultAnswer(request); });
    EXPECT_EQ(QmZelkRemoveAll(), QMZELK_TRUE);
    EXPECT_EQ(QmZelkGetLastError(), 0u);
}

TEST_F(Connection, ARequestWaitsForAServiceThatStartsLate) {
    Init(4);
    service.Stop();
    // Waits until the library has noticed the loss, so that the request below starts without a
    // connection.
    ASSERT_TRUE(WaitForEvents(Lost(4), 1));
    std::atomic<QmZelkBool> result{QMZELK_FALSE};
    // 99 is not one of the API's error codes, so a value that was not overwritten would be
    // noticed.
    std::atomic<std::uint32_t> error{99};
    std::thread request([&] {
        result = QmZelkSetPair(5, 6);
        // The last error belongs to the calling thread, so it has to be read in this thread and
        // not after the join.
        error = QmZelkGetLastError();
    });
    // The service comes back while the request is retrying.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(service.Start(), 0u);
    request.join();
    EXPECT_EQ(result.load(), QMZELK_TRUE);
    EXPECT_EQ(error.load(), 0u);
    // Retrying must not add the pair twice: the service received a single request.
    EXPECT_EQ(service.Requests(protocol::ZelkServiceApi::nServiceAddPair).size(), 1u);
}

TEST_F(Connection, InitWaitsForAServiceThatStartsLate) {
    service.Stop();
    std::thread starter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(service.Start(), 0u);
    });
    // The service is down when this call starts and comes up about half a second later, so success
    // means that the call kept trying.
    EXPECT_EQ(QmZelkApiInit(&RecordEvent, 4), 0u);
    starter.join();
    EXPECT_EQ(QmZelkSetLoopback(3), QMZELK_TRUE);
}

TEST_F(Connection, AServiceRestartIsAnnouncedAndRecoveredFrom) {
    service.SetPorts({VirtualRecord(3, 0, 3)});
    Init(4);
    std::uint32_t count = 0;
    ASSERT_EQ(QmZelkEnumPairs(&count), QMZELK_TRUE);
    service.Stop();
    ASSERT_TRUE(WaitForEvents(Lost(4), 1));
    ASSERT_EQ(service.Start(), 0u);
    // Lost, then restored once the new connection's versions agree.
    ASSERT_TRUE(WaitForEvents(Lost(4), 2));
    // Both events look alike because a loss and a recovery each arrive as a general event with
    // null data. Comparing the whole list also shows that nothing else was raised.
    EXPECT_EQ(EventLog::Instance().Events(), (std::vector<Event>{Lost(4), Lost(4)}));
    // One version exchange for each connection: the one made by Init and the one after the
    // restart.
    EXPECT_EQ(service.Requests(protocol::ZelkServiceApi::nServiceInformApiVersion).size(), 2u);
    ASSERT_EQ(QmZelkEnumPairs(&count), QMZELK_TRUE);
    EXPECT_EQ(count, 1u);
    // The second request shows that the list was fetched again from the restarted service and not
    // kept from before.
    EXPECT_EQ(service.Requests(protocol::ZelkServiceApi::nServiceGetPorts).size(), 2u);
}

TEST_F(Connection, AMessageShorterThanAHeaderIsFollowedByANewConnection) {
    Init(4);
    service.Broadcast({1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(WaitForEvents(Lost(4), 2));  // lost, then restored
    EXPECT_TRUE(service.WaitForRequests(protocol::ZelkServiceApi::nServiceInformApiVersion, 2,
                                        kEventWaitMs));
    EXPECT_EQ(QmZelkSetPair(5, 6), QMZELK_TRUE);
    // And once more: reconnecting never stops.
    service.Broadcast({1, 2, 3, 4, 5, 6, 7, 8});
    // The count runs on from the start of the test: two events from the first malformed message
    // and two from this one.
    ASSERT_TRUE(WaitForEvents(Lost(4), 4));
    EXPECT_EQ(QmZelkSetPair(5, 6), QMZELK_TRUE);
}

// Holds back the version answer of the second connection and checks that a request made meanwhile
// is sent only once the exchange is complete.
TEST_F(Connection, RequestsWaitForTheVersionExchangeOfANewConnection) {
    // The service refuses product commands until the new connection's exchange is answered.
    std::mutex lock;
    std::atomic<int> exchanges{0};
    std::atomic<bool> exchanged{true};
    std::vector<std::uint8_t> pending;
    service.SetScript(protocol::ZelkServiceApi::nServiceInformApiVersion,
                      [&](const protocol::ApiRequest& request) {
                          protocol::ApiRequest answer = request;
                          protocol::AnswerInformApiVersion(answer.Packet(), true);
                          // The first exchange belongs to Init and is answered at once. Later ones
                          // are stored in pending for the test to send, and AddPair goes
                          // unanswered until then.
                          if (++exchanges == 1) {
                              return Answers{answer.Packet().Bytes()};
                          }
                          exchanged = false;
                          std::lock_guard guard(lock);
                          pending = answer.Packet().Bytes();
                          return Answers{};
                      });
    service.SetScript(protocol::ZelkServiceApi::nServiceAddPair,
                      [&](const protocol::ApiRequest& request) {
                          return exchanged ? service.DefaultAnswer(request) : Answers{};
                      });
    Init(4);
    service.Stop();
    ASSERT_TRUE(WaitForEvents(Lost(4), 1));
    ASSERT_EQ(service.Start(), 0u);
    ASSERT_TRUE(service.WaitForRequests(protocol::ZelkServiceApi::nServiceInformApiVersion, 2,
                                        kEventWaitMs));
    std::atomic<QmZelkBool> result{QMZELK_FALSE};
    std::thread request([&] { result = QmZelkSetPair(5, 6); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the request is under way
    // Set before the answer is sent, because the waiting AddPair may reach the service as soon as
    // the library has that answer, and would otherwise get no reply.
    exchanged = true;
    {
        std::lock_guard guard(lock);
        service.Broadcast(pending);
    }
    request.join();
    EXPECT_EQ(result.load(), QMZELK_TRUE);
    // A request sent too early would have been recorded here as well, so a count of one shows that
    // it was held back.
    EXPECT_EQ(service.Requests(protocol::ZelkServiceApi::nServiceAddPair).size(), 1u);
}

TEST(RequestIds, CountUpAndSkipZero) {
    // Adding 1 to 0xFFFFFFFF wraps to 0 in 32 bits, and since 0 is skipped the next id is 1.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 1}, {1, 2}, {0xFFFFFFFE, 0xFFFFFFFF}, {0xFFFFFFFF, 1}};
    for (const auto& [last, next] : cases) {
        EXPECT_EQ(CSinglePipeClientEx::NextRequestId(last), next) << last;
    }
}

// Three threads call exports without pause while the main thread initialises and ends the library
// five times. Their results are ignored, because a call that falls between two rounds returns
// QMZELK_FALSE.
TEST_F(Connection, UninitWhileOtherThreadsAreInsideExports) {
    service.SetPorts({VirtualRecord(3, 0, 3), VirtualRecord(5, 6), VirtualRecord(6, 5)});
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
        // The index is captured by value, because the loop changes it while the threads run; stop
        // is shared by reference.
        callers.emplace_back([&stop, i] {
            while (!stop.load()) {
                std::uint32_t count = 0, a = 0, b = 0;
                if (i == 0) {
                    QmZelkEnumPairs(&count);
                } else if (i == 1) {
                    QmZelkGetPair(1, &a, &b);
                    QmZelkGetProgramState(&a, &b);
                } else {
                    QmZelkSetPair(5, 6);
                }
            }
        });
    }
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(QmZelkApiInit(&RecordEvent, 4), 0u);
        // Gives the library a notification to handle while the callers are busy and the uninit is
        // near.
        service.Broadcast(protocol::BuildGeneralNotification(102).Bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the callers in
        EXPECT_EQ(QmZelkApiUninit(4), QMZELK_TRUE);
    }
    stop = true;
    // The threads refer to the local stop flag, so they must have finished before it goes out of
    // scope.
    for (std::thread& caller : callers) {
        caller.join();
    }
}

}  // namespace
}  // namespace zelkapi::testing
