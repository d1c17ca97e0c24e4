/*
 * Drives a CWorkQueuePool on a real CThreadPool and checks the order, threads, stopping and
 * failure handling of its items. An item's value selects what the handler does: 0 holds the
 * worker, 13 and 14 throw, and other values are written to a journal. Tests push 0 first and wait
 * on one gate, so later pushes meet a worker known to be busy, then open the other gate to let it
 * go on. A second fixture gives the queue an environment in which no worker can be made, to check
 * what a failed push leaves behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/testing/RecordingLogger.h"
#include "platform/process.h"
#include "src/service/portengine/CThreadPool.h"
#include "src/service/portengine/WorkQueuePool.h"
#include "platform/tests/PoolTestSupport.h"

struct TestInfo {
    int value;
};

// This must stay ahead of the first use of WorkQueue, and outside the unnamed namespace, as a
// specialization belongs to its template's own namespace. The first test looks for the name in the
// log.
template <>
struct PoolStructName<TestInfo> {
    static constexpr const char* value = "TestInfo";
};

namespace {

using tandemix::testing::Eventually;
using tandemix::testing::Gate;
using tandemix::testing::Journal;
using tandemix::testing::RecordingLogger;
using namespace std::chrono_literals;

using Item = std::unique_ptr<TestInfo>;
using WorkQueue = CWorkQueuePool<Item>;

// Runs a hook on the logging thread when an entry with the marker is written.
class HookedLogger : public RecordingLogger {
public:
    void VLog(std::uint32_t level, const char* format, va_list args) override {
        va_list copy;
        // Formatting uses up a va_list, so the text is made from a copy and the base class still
        // gets the arguments unread.
        va_copy(copy, args);
        const std::string text = platform::FormatV(format, copy);
        va_end(copy);
        RecordingLogger::VLog(level, format, args);
        if (hook && text.find(marker) != std::string::npos) {
            hook();
        }
    }
    std::string marker;
    std::function<void()> hook;
};

Item MakeItem(int value) {
    return std::make_unique<TestInfo>(TestInfo{value});
}

// The thread id lets a test tell whether two items were handled by the same worker.
struct Handled {
    int value;
    std::uint32_t thread;
};

class WorkQueueTest : public ::testing::Test {
protected:
    WorkQueueTest()
        : logger(std::make_shared<HookedLogger>()),
          pool(std::make_unique<CThreadPool>(1000, logger)) {
        queue = std::make_unique<WorkQueue>(
            [this](Item& item) {
                // The worker stays inside this call until the test opens release. The item returns
                // before the journal is reached, so expected counts leave it out.
                if (item->value == 0) {
                    entered.Open();
                    release.Wait();
                    return 1;
                }
                // Thrown as a pointer, so it needs another catch clause than the standard
                // exception below. Together the two values exercise both paths.
                if (item->value == 13) {
                    throw new COkvException(5, "Notify", 9, "broken");
                }
                if (item->value == 14) {
                    throw std::runtime_error("bad item");
                }
                handled.Add({item->value, platform::ThreadId()});
                return 1;
            },
            logger, "Virtual port info notify", &pool->m_tpEnvironment);
    }

    // A refused item dies with the local variable here, so tests that look at the item afterwards
    // call the queue's Push themselves.
    bool Push(int value) {
        Item item = MakeItem(value);
        return queue->Push(item);
    }
    std::vector<int> Values() {
        std::vector<int> values;
        for (const auto& h : handled.Values()) {
            values.push_back(h.value);
        }
        return values;
    }

    std::shared_ptr<HookedLogger> logger;
    std::unique_ptr<CThreadPool> pool;
    Gate entered, release;
    Journal<Handled> handled;
    // Declared last so that it is destroyed first: its handler uses the gates and the journal, and
    // its environment lies inside the pool.
    std::unique_ptr<WorkQueue> queue;
};

TEST_F(WorkQueueTest, ItemsRunInPushOrderOneWorkerPerBurst) {
    Item refused = MakeItem(1);
    EXPECT_FALSE(queue->Push(refused));  // stopped after construction
    EXPECT_NE(refused, nullptr);         // still the caller's
    EXPECT_FALSE(queue->IsActive());
    ASSERT_TRUE(queue->Start());
    EXPECT_FALSE(queue->Start());
    EXPECT_TRUE(queue->IsActive());

    ASSERT_TRUE(Push(0));
    // Without this wait the worker might finish item 0 before the next pushes, and they could be
    // spread over several workers.
    ASSERT_TRUE(entered.Wait());
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(Push(i));  // the active worker takes them
    }
    release.Open();
    ASSERT_TRUE(handled.WaitForCount(5));
    const auto burst = handled.Values();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(burst[i].value, i + 1);
        EXPECT_EQ(burst[i].thread, burst[0].thread);  // one worker handled the burst
    }
    // Once the worker has gone idle, a push submits a new one.
    ASSERT_TRUE(Eventually([&] { return pool->m_ptpCleanupGroup->MemberCount() == 0; }));
    ASSERT_TRUE(Push(6));
    // The journal count is cumulative: five from the burst and one from this push.
    ASSERT_TRUE(handled.WaitForCount(6));
    EXPECT_TRUE(logger->Contains(
        "CWorkQueuePool<class std::unique_ptr<struct TestInfo,struct std::default_delete<struct "
        "TestInfo> > >::CWorkQueuePool: (40)"));
}

TEST_F(WorkQueueTest, StopWaitsForTheQueueAndStopForceForTheItemInHand) {
    ASSERT_TRUE(queue->Start());
    ASSERT_TRUE(Push(0));
    ASSERT_TRUE(entered.Wait());
    for (int i = 1; i <= 10; ++i) {
        Push(i);
    }
    // Stop blocks until the held worker is done, so calling it on this thread would never reach
    // the line that opens release.
    std::thread stopper([&] { EXPECT_TRUE(queue->Stop()); });
    // An inactive queue shows that Stop has begun. Opening the gate earlier could let the worker
    // empty the queue first, and the test would not show that Stop waits.
    EXPECT_TRUE(Eventually([&] { return !queue->IsActive(); }));
    release.Open();
    stopper.join();
    EXPECT_EQ(handled.Values().size(), 10u);  // all ten, before Stop returned
    EXPECT_TRUE(queue->Stop());               // already stopped
}

TEST_F(WorkQueueTest, StopForceReturnsAfterTheItemInHandAndKeepsTheRestForLater) {
    ASSERT_TRUE(queue->Start());
    ASSERT_TRUE(Push(0));
    ASSERT_TRUE(entered.Wait());
    for (int i = 1; i <= 5; ++i) {
        Push(i);
    }
    std::thread stopper([&] { EXPECT_TRUE(queue->StopForce()); });
    EXPECT_TRUE(Eventually([&] { return !queue->IsActive(); }));
    release.Open();
    stopper.join();
    // Item 0 leaves no journal entry, so an empty journal means that none of the five queued items
    // was handled.
    EXPECT_TRUE(handled.Values().empty());
    ASSERT_TRUE(queue->Start());
    ASSERT_TRUE(Push(6));  // its worker handles the ones left first
    ASSERT_TRUE(handled.WaitForCount(6));
    EXPECT_EQ(Values(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(WorkQueueTest, AThrowingHandlerDoesNotKeepTheNextItemsFromBeingHandled) {
    ASSERT_TRUE(queue->Start());
    ASSERT_TRUE(Push(0));
    ASSERT_TRUE(entered.Wait());
    for (int value : {1, 13, 2, 14, 3}) {
        Push(value);
    }
    release.Open();
    // Only 1, 2 and 3 reach the journal. One worker takes the items in order, so once 3 is there
    // both throws are over and the log can be checked without another wait.
    ASSERT_TRUE(handled.WaitForCount(3));
    EXPECT_EQ(Values(), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(logger->Contains("QueueProcessingThread: (157)"));
    EXPECT_TRUE(logger->Contains("Exception => Error (5), Module: \"Notify\" (9). broken"));
    EXPECT_TRUE(logger->Contains("QueueProcessingThread: (163)"));
    EXPECT_TRUE(logger->Contains("Exception => Descr: \"bad item\""));
}

TEST(WorkQueueConstruction, AnEmptyHandlerIsRefused) {
    auto logger = std::make_shared<RecordingLogger>();
    try {
        WorkQueue queue(CCallbackHolder<int(Item&)>(), logger, "empty", nullptr);
        FAIL() << "an empty handler was taken";
    } catch (COkvException* caught) {
        // The exception arrives as a raw pointer, and the owner made here releases it when the
        // block ends.
        auto error = okvlib::OwnException(caught);
        EXPECT_EQ(error->Module, "WorkQueuePool");
        EXPECT_EQ(error->Line, 43u);
    }
}

// A queue whose work items cannot be made: its environment's group takes no members.
class FailingWorkQueueTest : public ::testing::Test {
protected:
    FailingWorkQueueTest()
        : logger(std::make_shared<HookedLogger>()), pool(std::make_unique<CThreadPool>(8, logger)) {
        // The environment is copied before its group is replaced, so the pool keeps its own open
        // group.
        environment = pool->m_tpEnvironment;
        environment.cleanupGroup = platform::CleanupGroup::Create();
        environment.cleanupGroup->Close();
        queue = std::make_unique<WorkQueue>(
            [this](Item& item) {
                handled.Add({item->value, 0});
                return 1;
            },
            logger, "Virtual port info notify", &environment);
    }

    std::shared_ptr<HookedLogger> logger;
    std::unique_ptr<CThreadPool> pool;
    // The queue is given the address of this member, so it must be declared before the queue and
    // outlive it.
    platform::CallbackEnvironment environment;
    Journal<Handled> handled;
    std::unique_ptr<WorkQueue> queue;
};

TEST_F(FailingWorkQueueTest, AFailedCreationWakesAWaitingStop) {
    ASSERT_TRUE(queue->Start());
    // Declared outside the hook because the destructor of a future from std::async waits for its
    // task. Inside the hook it would block Push while Stop waits for that same Push to give up its
    // worker.
    std::future<bool> stopped;
    logger->marker = "CreateThreadpoolWork() failed.";
    logger->hook = [&] {
        // The push has marked a worker active that will never come: a Stop now waits for it.
        stopped = std::async(std::launch::async, [&] { return queue->Stop(); });
        EXPECT_TRUE(Eventually([&] { return !queue->IsActive(); }));
    };
    Item item = MakeItem(1);
    EXPECT_FALSE(queue->Push(item));
    logger->hook = nullptr;
    // A future that was never assigned means that the hook did not run, and waiting on it would be
    // undefined.
    ASSERT_TRUE(stopped.valid());
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    EXPECT_TRUE(logger->Contains("CreateThreadpoolWork() failed. GLE=6"));
}

TEST_F(FailingWorkQueueTest, ItemsOfAFailedCreationStayQueuedAndStopReturnsAtOnce) {
    ASSERT_TRUE(queue->Start());
    for (int i = 1; i <= 3; ++i) {
        Item item = MakeItem(i);
        EXPECT_FALSE(queue->Push(item));  // queued, but no worker could be made
        // False does not tell who owns the item: here the queue has taken it, while a stopped
        // queue leaves it with the caller.
        EXPECT_EQ(item, nullptr);
    }
    // Three items are still queued, but no worker is active, so there is nothing to wait for.
    EXPECT_TRUE(queue->Stop());
    EXPECT_TRUE(handled.Values().empty());
}

}  // namespace
