/*
 * Drives CThreadPoolIo against a fake device whose reads complete only when a test says so. A
 * request is added to the I/O object first and then started on the device; its completion comes to
 * the fixture's handler, which runs the test's optional hook and then adds a record to a journal.
 * Completions arrive on pool threads, so the tests wait for a journal count before they look at
 * results. The fake's list of pending reads lets a test place a cancel or a stop at a chosen
 * point: while the read is pending, once the device has let go of it, or after delivery.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/testing/RecordingLogger.h"
#include "platform/process.h"
#include "src/service/portengine/ThreadPool.h"
#include "platform/tests/PoolTestSupport.h"

namespace {

using tandemix::testing::Gate;
using tandemix::testing::Journal;
using tandemix::testing::RecordingLogger;

using SignalPtr = std::shared_ptr<VirtualPortSignal>;
using PortIo = CThreadPoolIo<SignalPtr>;
using Request = CRequestIo<SignalPtr>;
using RequestPtr = std::shared_ptr<Request>;

// A driver port stand-in: reads stay pending until the test completes them; a read may also be
// taken off the device's list without completing yet, as a device does just before it completes.
class FakePort : public platform::IoDevice {
public:
    std::uint32_t StartRead(void*, std::uint32_t, platform::OVERLAPPED* overlapped) override {
        // A refused read is neither marked nor listed, so no completion ever follows it.
        if (refuse) {
            return platform::ERROR_INVALID_FUNCTION;
        }
        // Marked before it is completed or listed, because from then on another thread may finish
        // the read.
        MarkPending(overlapped);
        // Such a read is never listed, so a cancel at the device cannot find it and complete it a
        // second time. It still answers ERROR_IO_PENDING, which tells the caller to expect a
        // completion.
        if (completeAtOnce) {
            Complete(overlapped, platform::ERROR_SUCCESS, 4);
            return platform::ERROR_IO_PENDING;
        }
        std::lock_guard guard(lock);
        pending.push_back(overlapped);
        return platform::ERROR_IO_PENDING;
    }
    std::uint32_t StartWrite(const void*, std::uint32_t, platform::OVERLAPPED*) override {
        return platform::ERROR_NOT_SUPPORTED;
    }
    std::uint32_t CancelPending(platform::OVERLAPPED* overlapped) override {
        std::vector<platform::OVERLAPPED*> cancelled;
        {
            std::lock_guard guard(lock);
            // Reads to keep move to the front in their old order, so Detach still takes the
            // oldest. With A, B, C pending, cancelling B gives A, C, B with keep at B; a null
            // pointer keeps none and cancels all three.
            auto keep = std::stable_partition(pending.begin(), pending.end(), [&](auto* o) {
                return overlapped != nullptr && o != overlapped;
            });
            cancelled.assign(keep, pending.end());
            pending.erase(keep, pending.end());
        }
        // Completed from a private list after the lock is released, so nothing a completion sets
        // off can block on this non-recursive mutex.
        for (auto* o : cancelled) {
            Complete(o, platform::ERROR_OPERATION_ABORTED, 0);
        }
        // A detached read also answers ERROR_NOT_FOUND: the device no longer holds it although its
        // completion is still to come.
        return cancelled.empty() ? platform::ERROR_NOT_FOUND : platform::ERROR_SUCCESS;
    }
    // Takes the oldest read off the list; its completion is the test's to deliver.
    platform::OVERLAPPED* Detach() {
        std::lock_guard guard(lock);
        // Needs a pending read, since front() on an empty deque is undefined. Callers start a read
        // or wait for PendingCount first.
        auto* overlapped = pending.front();
        pending.pop_front();
        return overlapped;
    }
    void Deliver(platform::OVERLAPPED* overlapped, std::uint32_t error, std::uint64_t bytes) {
        Complete(overlapped, error, bytes);
    }
    void CompleteOldest(std::uint64_t bytes) { Deliver(Detach(), platform::ERROR_SUCCESS, bytes); }
    std::size_t PendingCount() {
        std::lock_guard guard(lock);
        return pending.size();
    }

    std::mutex lock;
    std::deque<platform::OVERLAPPED*> pending;
    // Atomic because StartRead also runs on pool threads, when a handler issues the next read.
    std::atomic<bool> refuse{false};
    std::atomic<bool> completeAtOnce{false};
};

struct Completion {
    std::uint32_t result;
    // Sharing ownership keeps the request alive, so comparing pointers later cannot match a new
    // request at a reused address.
    RequestPtr request;
    std::uint64_t bytes;
    std::uint32_t thread;
};

class ThreadPoolIoTest : public ::testing::Test {
protected:
    ThreadPoolIoTest()
        : logger(std::make_shared<RecordingLogger>()),
          port(std::make_shared<FakePort>()),
          handle(platform::RegisterDevice(port)) {
        io = std::make_unique<PortIo>(
            handle,
            [this](std::uint32_t result, RequestPtr& request, std::uint64_t bytes, PortIo* self,
                   void* context) {
                // Reads io from a pool thread. That works because no test calls Start before the
                // constructor has assigned io.
                EXPECT_EQ(self, io.get());
                EXPECT_EQ(context, this);
                if (onCompletion) {
                    onCompletion(request);
                }
                // Recorded after the hook returns, so once WaitForCount(n) succeeds the hooks of
                // those n completions have finished.
                seen.Add({result, request, bytes, platform::ThreadId()});
                return 1;
            },
            this, logger, "ZelApi_PortIO");
    }
    ~ThreadPoolIoTest() override {
        // The I/O object goes first, while the handle it was built on is still open and the
        // members its handler uses still exist.
        io.reset();
        platform::CloseObjectHandle(handle);
    }

    // Registers and starts one read, as a port's read loop does.
    RequestPtr StartRead(bool* started = nullptr) {
        auto request = std::make_shared<Request>(
            std::make_shared<VirtualPortSignal>(ePortIO_DataReceived, 1168));
        // Added before the read starts, since the completion may arrive before ReadDevice returns
        // and must find the request listed. If the add is refused, the result is null and started
        // is left unwritten.
        if (!io->AddRequest(request)) {
            return nullptr;
        }
        // Only a failed call with ERROR_IO_PENDING counts as started. Otherwise the request stays
        // listed without a completion to come, and the caller has to withdraw it with
        // Cancel(request, true).
        const bool pending = !platform::ReadDevice(handle, request->m_signal->m_buffer.Data, 1168,
                                                   &request->m_overlapped) &&
                             platform::GetLastError() == platform::ERROR_IO_PENDING;
        if (started != nullptr) {
            *started = pending;
        }
        return request;
    }

    std::shared_ptr<RecordingLogger> logger;
    std::shared_ptr<FakePort> port;
    platform::HANDLE handle;
    // Not synchronised, so a test sets it before starting its first read.
    std::function<void(RequestPtr&)> onCompletion;
    Journal<Completion> seen;
    std::unique_ptr<PortIo> io;
};

TEST_F(ThreadPoolIoTest, CancelBeforeDeliveryCompletesWith995AndAfterDeliveryFindsNothing) {
    ASSERT_TRUE(io->Start());
    auto cancelled = StartRead();
    auto completed = StartRead();
    ASSERT_NE(cancelled, nullptr);
    EXPECT_TRUE(io->IsActive());

    EXPECT_TRUE(io->Cancel(cancelled, false));
    // Waiting here fixes the journal order: the aborted read is entry 0 before the other is
    // completed. The cancel has also left only that other read for CompleteOldest.
    ASSERT_TRUE(seen.WaitForCount(1));
    port->CompleteOldest(9);
    ASSERT_TRUE(seen.WaitForCount(2));
    const auto values = seen.Values();
    EXPECT_EQ(values[0].request, cancelled);
    EXPECT_EQ(values[0].result, platform::ERROR_OPERATION_ABORTED);
    EXPECT_EQ(values[1].request, completed);
    EXPECT_EQ(values[1].result, platform::ERROR_SUCCESS);
    EXPECT_EQ(values[1].bytes, 9u);

    EXPECT_FALSE(io->Cancel(cancelled, true));  // delivered: nothing to cancel
    EXPECT_FALSE(io->Cancel(completed, false));
    EXPECT_FALSE(io->Cancel(nullptr, true));
    EXPECT_FALSE(io->IsActive());
    EXPECT_TRUE(logger->Contains(
        "CThreadPoolIo<class std::shared_ptr<struct Signal::TaskSignal<enum VIRTUAL_PORT_SIGNAL> > "
        ">::Cancel: (178)"));
}

TEST_F(ThreadPoolIoTest, ACancelOfACompletedButUndeliveredRequestAnswersWillComplete) {
    ASSERT_TRUE(io->Start());
    auto request = StartRead();
    platform::OVERLAPPED* overlapped = port->Detach();  // done at the device, not delivered yet
    // Starting the read left ERROR_IO_PENDING as this thread's last error; it is cleared so that
    // it cannot be mistaken for an outcome of the cancel.
    platform::SetLastError(0);
    EXPECT_TRUE(io->Cancel(request, true));  // as a plug request's cancel asks
    EXPECT_TRUE(io->IsActive());             // still listed: its completion is on its way
    port->Deliver(overlapped, platform::ERROR_SUCCESS, 12);
    ASSERT_TRUE(seen.WaitForCount(1));
    EXPECT_EQ(seen.Values()[0].request, request);
    EXPECT_EQ(seen.Values()[0].result, platform::ERROR_SUCCESS);
    EXPECT_EQ(seen.Values()[0].bytes, 12u);
    EXPECT_FALSE(io->Stop());  // returns at once: nothing left listed or unbalanced
    EXPECT_FALSE(logger->Contains("not found in the list"));
    EXPECT_EQ(seen.Values().size(), 1u);
}

TEST_F(ThreadPoolIoTest, AStartThatFailsIsWithdrawnAndBalanced) {
    ASSERT_TRUE(io->Start());
    port->refuse = true;
    // Starts as true so that the check below proves StartRead wrote false.
    bool started = true;
    auto refused = StartRead(&started);
    EXPECT_FALSE(started);
    EXPECT_FALSE(io->Cancel(refused, false));  // only logs: still listed
    EXPECT_TRUE(io->IsActive());
    EXPECT_FALSE(io->Cancel(refused, true));  // dropped, and the pool told no completion comes
    EXPECT_FALSE(io->IsActive());
    port->refuse = false;
    EXPECT_FALSE(io->Stop());  // returns: no completion is awaited; nothing was listed
    EXPECT_TRUE(seen.Values().empty());
}

TEST_F(ThreadPoolIoTest, ACompletionAtOnceReachesTheHandlerOnceThroughThePool) {
    ASSERT_TRUE(io->Start());
    Gate returned;
    std::atomic<bool> waitedForTheStart{false};
    // The hook blocks until StartRead has returned. Were the handler run inside the start, the
    // gate could not open, the wait would end after ten seconds and waitedForTheStart would stay
    // false.
    onCompletion = [&](RequestPtr&) {
        waitedForTheStart = returned.Wait(std::chrono::seconds(10));
    };
    port->completeAtOnce = true;
    bool started = false;
    auto request = StartRead(&started);
    EXPECT_TRUE(started);  // reported as pending, like every read
    returned.Open();
    ASSERT_TRUE(seen.WaitForCount(1));
    EXPECT_TRUE(waitedForTheStart);
    EXPECT_NE(seen.Values()[0].thread, platform::ThreadId());
    EXPECT_EQ(seen.Values()[0].request, request);
    EXPECT_EQ(seen.Values()[0].bytes, 4u);
    // Stopped before the locals go out of scope, because the hook holds them by reference.
    io->Stop();
    EXPECT_EQ(seen.Values().size(), 1u);
}

TEST_F(ThreadPoolIoTest, HandlersMayStartTheNextReadAndStopCancelsAndDrainsEverything) {
    ASSERT_TRUE(io->Start());
    std::atomic<int> reissued{0};
    onCompletion = [&](RequestPtr& request) {
        // Internal holds the status of the finished read. Aborted reads are not replaced, so
        // stopping does not set off new ones.
        if (request->m_overlapped.Internal == platform::ERROR_SUCCESS && StartRead() != nullptr) {
            ++reissued;
        }
    };
    StartRead();
    StartRead();
    for (int i = 0; i < 5; ++i) {
        // Waits until the hook's replacement is listed, which keeps two reads in flight and
        // CompleteOldest off an empty list.
        ASSERT_TRUE(tandemix::testing::Eventually([&] { return port->PendingCount() == 2; }));
        port->CompleteOldest(1);
    }
    ASSERT_TRUE(seen.WaitForCount(5));
    ASSERT_TRUE(tandemix::testing::Eventually([&] { return port->PendingCount() == 2; }));
    io->Stop();  // the two pending reads complete with 995 before it returns
    const auto values = seen.Values();
    // Two first reads and five replacements make seven: five completed by the loop, two aborted by
    // Stop.
    ASSERT_EQ(values.size(), 7u);
    EXPECT_EQ(values[5].result, platform::ERROR_OPERATION_ABORTED);
    EXPECT_EQ(values[6].result, platform::ERROR_OPERATION_ABORTED);
    EXPECT_EQ(reissued, 5);
    EXPECT_TRUE(io->IsStopping());
    EXPECT_FALSE(io->IsActive());
    EXPECT_EQ(StartRead(), nullptr);  // refused for good
    EXPECT_TRUE(logger->Contains(">::Stop: (115)"));
    EXPECT_TRUE(logger->Contains(">::Stop: (147)"));
}

TEST_F(ThreadPoolIoTest, StopOfAnObjectNeverStartedReturnsTrueQuietly) {
    // True here, while Stop after a successful Start answers false in the tests above.
    EXPECT_TRUE(io->Stop());
    EXPECT_TRUE(logger->Entries().empty());
    EXPECT_EQ(StartRead(), nullptr);  // nothing to carry it

    // Construction accepts the invalid handle; the error shows only in Start, as GLE 6,
    // ERROR_INVALID_HANDLE.
    PortIo bad(platform::INVALID_HANDLE_VALUE, {}, nullptr, logger, "ZelApi_IO");
    EXPECT_FALSE(bad.Start());
    EXPECT_TRUE(
        logger->Contains("CreateThreadpoolIo() failed: FileHandle = 0xFFFFFFFFFFFFFFFF GLE = 6"));
}

}  // namespace
