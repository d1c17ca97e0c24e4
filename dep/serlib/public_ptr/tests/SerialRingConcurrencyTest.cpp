// Rings unlinked, rebuilt and dropped on one thread while data, notices and refreshes pass on
// others. Run under the thread and address sanitizers: a link read without its lock, or a node
// or helper freed under a call, shows up there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/testing/RecordingLogger.h"
#include "dep/serlib/public_ptr/SerialLoopbackPtr.h"
#include "dep/serlib/public_ptr/SerialRefreshPtr.h"
#include "dep/serlib/public_ptr/testing/RecordingPortFactory.h"
#include "dep/serlib/public_ptr/testing/RecordingRefreshHelper.h"
#include "dep/serlib/public_ptr/tests/NodeTestSupport.h"

namespace tandemix::testing {
namespace {

using serlib::ZelRecord;
using namespace std::chrono_literals;

constexpr int kCycles = 80;

// Waits until the counter has moved past `from`; false after the deadline.
template <class Counter>
bool WaitPast(const Counter& counter, std::uint64_t from,
              std::chrono::steady_clock::duration deadline = 60s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (static_cast<std::uint64_t>(counter()) <= from) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Threads that run a step over and over until stopped, counting the rounds.
class Workers {
public:
    ~Workers() { Stop(); }
    template <class Step>
    void Run(Step step) {
        m_threads.emplace_back([this, step] {
            while (!m_stop.load()) {
                step();
                ++m_rounds;
                // Leaves the core to the thread that waits for progress on a loaded machine.
                std::this_thread::yield();
            }
        });
    }
    void Stop() {
        m_stop = true;
        for (auto& thread : m_threads) {
            thread.join();
        }
        m_threads.clear();
    }
    std::uint64_t Rounds() const { return m_rounds.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_rounds{0};
    std::vector<std::thread> m_threads;
};

class SerialRingConcurrencyTest : public ::testing::Test {
protected:
    SerialRingConcurrencyTest() {
        std::vector<std::uint8_t> data(300, 'x');
        serlib::AppendSerialData(stream, data);
        for (const auto& record : {ZelRecord::Word(serlib::SerialBaudRate, 9600),
                                   ZelRecord::Byte(serlib::SerialModemControl, 3),
                                   ZelRecord::Byte(serlib::SerialLineControl, 3),
                                   ZelRecord::Byte(serlib::SerialPurge, 1)}) {
            serlib::AppendRecord(stream, record);
        }
    }

    std::shared_ptr<RecordingSerialPort> Port(std::uint32_t number) {
        auto port = factory.CreatePortObject(number, nullptr, "", "", "ZELK", 0, nullptr, 0);
        port->KeepData(false);
        return port;
    }
    void Send(const std::shared_ptr<RecordingSerialPort>& port) {
        port->SendZELData(port, stream.data(), static_cast<std::uint32_t>(stream.size()),
                          port->GetNext());
    }

    // Only errors are kept, so the logger does not grow with the traffic.
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>(IQmLogger::kError);
    RecordingPortFactory factory{logger};
    RecordingRefreshHelper helper;
    SerialRefreshHelperHolderPtr holder = std::make_shared<CSerialRefreshHelperHolder>(&helper);
    std::vector<std::uint8_t> stream;
};

TEST_F(SerialRingConcurrencyTest, PairsAreUnlinkedAndReplacedWhileDataFlows) {
    auto lower = Port(5);
    auto higher = Port(6);
    Workers workers;
    workers.Run([&] { Send(lower); });
    workers.Run([&] { Send(higher); });
    workers.Run([&] {
        // Notices and settings through whatever pass-through node is linked now.
        if (const SerialObjectPtr pass = lower->GetNext()) {
            pass->OnBaudRate(lower, 4800);
            pass->OnPeerClosed(lower);
        }
        lower->Refresh();
        higher->RefreshState(6);
    });

    std::vector<std::weak_ptr<CSerialRefresh_Ptr>> dropped;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        auto pass = std::make_shared<CSerialRefresh_Ptr>(holder, logger);
        LinkPair(lower, pass, higher);
        // Wait until data went through this ring, both ways.
        ASSERT_TRUE(WaitPast([&] { return higher->DataRecords(); }, higher->DataRecords()));
        ASSERT_TRUE(WaitPast([&] { return lower->DataRecords(); }, lower->DataRecords()));
        // And until a refresh went through it to the helper.
        ASSERT_TRUE(WaitPast([&] { return helper.CallCount(); }, helper.CallCount()));
        ASSERT_EQ(UnlinkPair(lower, pass, higher), 3u);
        dropped.push_back(pass);
    }
    workers.Stop();

    for (const auto& pass : dropped) {
        EXPECT_TRUE(pass.expired());
    }
    EXPECT_EQ(lower->AttachCount() + higher->AttachCount(), 0u);
    EXPECT_GT(helper.CallCount(), 0u);
    lower.reset();
    higher.reset();
    EXPECT_EQ(factory.LivePorts(), 0u);
}

TEST_F(SerialRingConcurrencyTest, LoopbacksAreUnlinkedAndReplacedWhileDataFlows) {
    auto port = Port(7);
    Workers workers;
    workers.Run([&] { Send(port); });
    workers.Run([&] {
        if (const SerialObjectPtr pass = port->GetNext()) {
            pass->OnPeerOpened(port);
            pass->NotifyClosed(port);
            pass->OnPeerClosed(port);
        }
        port->RefreshState(7);
    });

    std::vector<std::weak_ptr<CSerialObject_Ptr>> dropped;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        auto pass = std::make_shared<CSerialRefresh_Ptr>(holder, logger);
        auto loop = std::make_shared<CSerialLoopback_Ptr>(logger);
        LinkLoopback(port, pass, loop);
        ASSERT_TRUE(WaitPast([&] { return port->DataRecords(); }, port->DataRecords()));
        ASSERT_EQ(UnlinkLoopback(port, pass, loop), 3u);
        dropped.push_back(pass);
        dropped.push_back(loop);
    }
    workers.Stop();

    for (const auto& node : dropped) {
        EXPECT_TRUE(node.expired());
    }
    EXPECT_EQ(port->AttachCount(), 0u);
}

TEST_F(SerialRingConcurrencyTest, AHelperDeletedAfterItsHolderIsClearedIsNeverReached) {
    auto gone = std::make_unique<RecordingRefreshHelper>();
    auto own = std::make_shared<CSerialRefreshHelperHolder>(gone.get());
    auto lower = Port(5);
    auto higher = Port(6);
    auto pass = std::make_shared<CSerialRefresh_Ptr>(own, logger);
    LinkPair(lower, pass, higher);

    Workers workers;
    workers.Run([&] { lower->RefreshState(5); });
    workers.Run([&] { higher->Refresh(); });
    workers.Run([&] { Send(lower); });
    ASSERT_TRUE(WaitPast([&] { return gone->CallCount(); }, 50));
    // The service's stop order: clear the holder, then delete the API side.
    own->Clear();
    gone.reset();
    const std::uint64_t rounds = workers.Rounds();
    ASSERT_TRUE(WaitPast([&] { return workers.Rounds(); }, rounds + 300));
    workers.Stop();
    UnlinkPair(lower, pass, higher);
}

}  // namespace
}  // namespace tandemix::testing
