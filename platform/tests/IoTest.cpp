/*
 * Exercises asynchronous device I/O and device names with a fake device and a sink that records
 * completions. ReadDevice and WriteDevice on a registered handle reach StartRead and StartWrite,
 * which leave the operation pending. Feed, CancelPending or the helper thread of a write later
 * calls Complete, and the result arrives at the bound sink or, without one, at the event in the
 * OVERLAPPED. Buffers and OVERLAPPED structures must stay alive until their operation has
 * completed.
 */
#include "platform/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <thread>

namespace platform {
namespace {

// A device whose reads wait until the test feeds data; writes complete from a helper thread.
class QueueDevice : public IoDevice {
public:
    std::uint32_t StartRead(void* buffer, std::uint32_t size, OVERLAPPED* overlapped) override {
        // A refusal returns before MarkPending and before anything is queued, so no completion may
        // follow it.
        if (refuse) {
            return ERROR_NOT_READY_FOR_TEST;
        }
        // Marked before the read is queued: once it is in the deque, another thread may feed or
        // cancel it at once.
        MarkPending(overlapped);
        std::lock_guard guard(lock);
        reads.push_back({buffer, size, overlapped});
        return ERROR_IO_PENDING;
    }
    std::uint32_t StartWrite(const void*, std::uint32_t size, OVERLAPPED* overlapped) override {
        // Has to come before the thread starts, since the completion can run before StartWrite
        // returns.
        MarkPending(overlapped);
        // The thread is detached and uses the raw this, so the device must outlive the completion.
        std::thread([this, size, overlapped] {
            Complete(overlapped, ERROR_SUCCESS, size);
        }).detach();
        return ERROR_IO_PENDING;
    }
    std::uint32_t CancelPending(OVERLAPPED* overlapped) override {
        std::vector<Read> cancelled;
        {
            std::lock_guard guard(lock);
            // The stable partition moves the reads to cancel to the end and keeps the rest in
            // order, so Feed still finds the oldest first. A null overlapped makes the predicate
            // false throughout, which cancels everything.
            auto keep = std::stable_partition(reads.begin(), reads.end(), [&](const Read& r) {
                return overlapped != nullptr && r.overlapped != overlapped;
            });
            cancelled.assign(keep, reads.end());
            reads.erase(keep, reads.end());
        }
        // Completed only after the lock is released, so whatever a completion sets off may call
        // back into this device without deadlocking on the mutex.
        for (const Read& r : cancelled) {
            Complete(r.overlapped, ERROR_OPERATION_ABORTED, 0);
        }
        return cancelled.empty() ? ERROR_NOT_FOUND : ERROR_SUCCESS;
    }
    void OnClosed() override { closed = true; }

    // Completes the oldest read with the text.
    void Feed(const char* text) {
        Read r;
        {
            std::lock_guard guard(lock);
            r = reads.front();
            reads.pop_front();
        }
        // Text beyond the read's size is dropped, and no terminator is copied: "hello" into 16
        // bytes completes with 5.
        const std::uint32_t n =
            std::min<std::uint32_t>(r.size, static_cast<std::uint32_t>(std::strlen(text)));
        std::memcpy(r.buffer, text, n);
        Complete(r.overlapped, ERROR_SUCCESS, n);
    }

    // Handed back by StartRead while refuse is set; the test expects to find it unchanged in
    // GetLastError.
    static constexpr std::uint32_t ERROR_NOT_READY_FOR_TEST = 21;
    struct Read {
        void* buffer;
        std::uint32_t size;
        OVERLAPPED* overlapped;
    };
    std::mutex lock;
    // Pending reads, oldest first, guarded by lock.
    std::deque<Read> reads;
    bool refuse = false;
    std::atomic<bool> closed{false};
};

class RecordingSink : public IoCompletionSink {
public:
    void OnIoCompleted(OVERLAPPED* overlapped, std::uint32_t error, std::uint64_t bytes) override {
        std::lock_guard guard(lock);
        seen.push_back({overlapped, error, bytes});
        changed.notify_all();
    }
    // The count is the total since the sink was created, not the number still to come, so a test
    // waits for 1 and then for 2. Returns false after five seconds.
    bool WaitFor(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(5),
                                [&] { return seen.size() >= count; });
    }
    struct Seen {
        OVERLAPPED* overlapped;
        std::uint32_t error;
        std::uint64_t bytes;
    };
    std::mutex lock;
    std::condition_variable changed;
    // Written under the lock. Tests index it without the lock, after WaitFor has returned and
    // while no further completion is due.
    std::vector<Seen> seen;
};

TEST(IoDevice, ReadCompletesOnceThroughTheSink) {
    auto device = std::make_shared<QueueDevice>();
    auto sink = std::make_shared<RecordingSink>();
    device->BindSink(sink);
    HANDLE handle = RegisterDevice(device);
    // Zeroed because Feed copies no terminator and the buffer is compared as a string below.
    char buffer[16] = {};
    OVERLAPPED overlapped;
    EXPECT_FALSE(ReadDevice(handle, buffer, sizeof(buffer), &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    std::uint32_t bytes = 0;
    // With the wait flag false, a pending operation is reported as incomplete instead of blocking.
    EXPECT_FALSE(GetOverlappedResult(handle, &overlapped, &bytes, false));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    device->Feed("hello");
    ASSERT_TRUE(sink->WaitFor(1));
    EXPECT_EQ(sink->seen[0].overlapped, &overlapped);
    EXPECT_EQ(sink->seen[0].error, ERROR_SUCCESS);
    EXPECT_EQ(sink->seen[0].bytes, 5u);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_TRUE(GetOverlappedResult(handle, &overlapped, &bytes, true));
    EXPECT_EQ(bytes, 5u);
    // Fetching the result must not notify the sink a second time.
    EXPECT_EQ(sink->seen.size(), 1u);
    EXPECT_TRUE(CloseObjectHandle(handle));
    EXPECT_TRUE(device->closed);
}

TEST(IoDevice, CancelAbortsPendingAndFindsNothingAfterwards) {
    auto device = std::make_shared<QueueDevice>();
    auto sink = std::make_shared<RecordingSink>();
    device->BindSink(sink);
    HANDLE handle = RegisterDevice(device);
    char buffer[4];
    OVERLAPPED first, second;
    ReadDevice(handle, buffer, sizeof(buffer), &first);
    ReadDevice(handle, buffer, sizeof(buffer), &second);
    EXPECT_TRUE(CancelDeviceIo(handle, &second));
    ASSERT_TRUE(sink->WaitFor(1));
    EXPECT_EQ(sink->seen[0].overlapped, &second);
    EXPECT_EQ(sink->seen[0].error, ERROR_OPERATION_ABORTED);
    // The first cancel took this read out of the deque, so CancelPending finds no match and its
    // ERROR_NOT_FOUND becomes the last error.
    EXPECT_FALSE(CancelDeviceIo(handle, &second));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    std::uint32_t bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(handle, &second, &bytes, true));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

    EXPECT_TRUE(CancelDeviceIo(handle, nullptr));  // everything
    ASSERT_TRUE(sink->WaitFor(2));
    EXPECT_EQ(sink->seen[1].overlapped, &first);
    CloseObjectHandle(handle);
}

TEST(IoDevice, WithoutSinkTheEventIsSetAndRefusalsCompleteNothing) {
    auto device = std::make_shared<QueueDevice>();
    HANDLE handle = RegisterDevice(device);
    // Manual reset and unset at first: only the finished write can set it, and waiting on it does
    // not clear it.
    HANDLE event = CreateEventObject(true, false);
    OVERLAPPED overlapped;
    overlapped.hEvent = event;
    EXPECT_FALSE(WriteDevice(handle, "abc", 3, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForObject(event, 5000), WAIT_OBJECT_0);
    std::uint32_t bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(handle, &overlapped, &bytes, true));
    EXPECT_EQ(bytes, 3u);

    device->refuse = true;
    char buffer[4];
    OVERLAPPED refused;
    EXPECT_FALSE(ReadDevice(handle, buffer, sizeof(buffer), &refused));
    EXPECT_EQ(GetLastError(), QueueDevice::ERROR_NOT_READY_FOR_TEST);

    EXPECT_EQ(WaitForObject(handle, 0), WAIT_FAILED);  // devices are not waitable
    CloseObjectHandle(event);
    CloseObjectHandle(handle);
    // The device still refuses reads, yet the error is the invalid handle, so a closed handle
    // fails before the device is asked.
    EXPECT_FALSE(ReadDevice(handle, buffer, sizeof(buffer), &refused));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(DeviceNames, OpenReachesTheOpenerByNameAndUnknownNamesFail) {
    int opens = 0;
    ASSERT_TRUE(
        RegisterDeviceName("TestDev_1", [&](std::uint32_t& error) -> std::shared_ptr<IoDevice> {
            // The first open yields a device. A second sets its own error, which OpenDevice must
            // pass on to the caller.
            if (++opens > 1) {
                error = ERROR_ACCESS_DENIED;
                return nullptr;
            }
            return std::make_shared<QueueDevice>();
        }));
    // Names are compared without regard to case, so this one is already taken.
    EXPECT_FALSE(RegisterDeviceName("testdev_1", [](std::uint32_t&) { return nullptr; }));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    HANDLE handle = OpenDevice("\\\\.\\testDEV_1");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_NE(FindDevice(handle), nullptr);
    EXPECT_EQ(OpenDevice("\\\\.\\TestDev_1"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Another name, a missing prefix, a prefix without a name and a different prefix must miss
    // alike, without reaching the opener.
    const char* unknown[] = {"\\\\.\\TestDev_2", "TestDev_1", "\\\\.\\", "\\\\?\\TestDev_1", ""};
    for (const char* path : unknown) {
        EXPECT_EQ(OpenDevice(path), INVALID_HANDLE_VALUE) << path;
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << path;
    }
    // The opener holds a reference to the local opens, so the name must be gone before the test
    // returns.
    EXPECT_TRUE(RemoveDeviceName("TESTDEV_1"));
    EXPECT_FALSE(RemoveDeviceName("TESTDEV_1"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenDevice("\\\\.\\TestDev_1"), INVALID_HANDLE_VALUE);
    // Removing the name leaves a handle that was opened through it valid.
    EXPECT_TRUE(CloseObjectHandle(handle));
}

}  // namespace
}  // namespace platform
