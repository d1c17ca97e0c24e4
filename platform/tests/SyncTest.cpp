/*
 * Exercises waitable objects behind handles (events, mutexes and threads) as well as the handles
 * themselves and the recursive critical section. Waits return WAIT_OBJECT_0 or WAIT_ABANDONED_0,
 * plus the index when several objects are passed, or else a time-out or failure. Helper threads
 * show what depends on the calling thread, above all ownership, and are joined before their
 * results are compared. Owned closes its handle at the end of a test, so threads that use the
 * handle must be joined by then.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Closes a handle when the test leaves, whatever happens.
struct Owned {
    explicit Owned(HANDLE h) : handle(h) {}
    ~Owned() {
        if (IsValidHandle(handle)) {
            CloseObjectHandle(handle);
        }
    }
    HANDLE handle;
};

TEST(Events, WaitAnyReturnsTheLowestSignalledIndex) {
    Owned a(CreateEventObject(true, false));
    Owned b(CreateEventObject(true, true));
    Owned c(CreateEventObject(true, true));
    const HANDLE all[] = {a.handle, b.handle, c.handle};
    // The second and third events are both set and the first is not, so index 1 wins. Manual reset
    // keeps them set for the waits that follow.
    EXPECT_EQ(WaitForAnyObject(all, 3, 0), WAIT_OBJECT_0 + 1);
    ASSERT_TRUE(SetEventObject(a.handle));
    EXPECT_EQ(WaitForAnyObject(all, 3, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEventObject(a.handle));
    ASSERT_TRUE(ResetEventObject(b.handle));
    EXPECT_EQ(WaitForAnyObject(all, 3, 0), WAIT_OBJECT_0 + 2);
    ASSERT_TRUE(ResetEventObject(c.handle));
    EXPECT_EQ(WaitForAnyObject(all, 3, 10), WAIT_TIMEOUT);
}

TEST(Events, AutoResetWakesExactlyOneWaiter) {
    Owned event(CreateEventObject(false, false));
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            // Two of the three waiters can never succeed, so this limit is also how long the test
            // takes to finish.
            if (WaitForObject(event.handle, 500) == WAIT_OBJECT_0) {
                ++woken;
            }
        });
    }
    // If no waiter has started yet, the event stays set until the first one consumes it, so the
    // order of start does not matter.
    ASSERT_TRUE(SetEventObject(event.handle));
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(WaitForObject(event.handle, 0), WAIT_TIMEOUT);  // consumed
}

TEST(Events, ManualResetReleasesEveryWaiterAndStaysSet) {
    Owned event(CreateEventObject(true, false));
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            // A generous limit that is reached only on failure; a late waiter still finds the
            // event set.
            if (WaitForObject(event.handle, 5000) == WAIT_OBJECT_0) {
                ++woken;
            }
        });
    }
    ASSERT_TRUE(SetEventObject(event.handle));
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 4);
    EXPECT_EQ(WaitForObject(event.handle, 0), WAIT_OBJECT_0);
}

TEST(Mutexes, RecursiveAndReleasedOnlyByTheOwner) {
    // The argument makes this thread the owner from the start, so the wait below is a second hold
    // and takes two releases to undo.
    Owned mutex(CreateMutexObject(true));
    EXPECT_EQ(WaitForObject(mutex.handle, 0), WAIT_OBJECT_0);  // second hold

    std::uint32_t otherWait = 0;
    bool otherRelease = true;
    std::uint32_t otherError = 0;
    std::thread([&] {
        // Has to run on another thread, because the owner's own wait would succeed at once.
        otherWait = WaitForObject(mutex.handle, 1);
        otherRelease = ReleaseMutexObject(mutex.handle);
        otherError = GetLastError();
    }).join();
    EXPECT_EQ(otherWait, WAIT_TIMEOUT);
    EXPECT_FALSE(otherRelease);
    EXPECT_EQ(otherError, ERROR_NOT_OWNER);

    EXPECT_TRUE(ReleaseMutexObject(mutex.handle));
    EXPECT_TRUE(ReleaseMutexObject(mutex.handle));
    EXPECT_FALSE(ReleaseMutexObject(mutex.handle));  // not held any more
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

TEST(Mutexes, OwnerThatEndedCountsAsAbandonedAndAcquired) {
    Owned mutex(CreateMutexObject(false));
    // The thread ends without releasing, which leaves the mutex abandoned.
    std::thread([&] { ASSERT_EQ(WaitForObject(mutex.handle, INFINITE), WAIT_OBJECT_0); }).join();
    // Abandonment is reported once, to the waiter that takes the mutex over. That wait counts as a
    // hold, so together with the next one two releases are due.
    EXPECT_EQ(WaitForObject(mutex.handle, 1000), WAIT_ABANDONED_0);
    EXPECT_EQ(WaitForObject(mutex.handle, 0), WAIT_OBJECT_0);  // ours now, recursively
    EXPECT_TRUE(ReleaseMutexObject(mutex.handle));
    EXPECT_TRUE(ReleaseMutexObject(mutex.handle));
}

TEST(Mutexes, AbandonedMutexReportedAtItsIndexInWaitAny) {
    Owned event(CreateEventObject(true, false));
    Owned mutex(CreateMutexObject(false));
    std::thread([&] { WaitForObject(mutex.handle, INFINITE); }).join();
    const HANDLE both[] = {event.handle, mutex.handle};
    // The event at index 0 is unset, so the result comes from the mutex at index 1.
    EXPECT_EQ(WaitForAnyObject(both, 2, 1000), WAIT_ABANDONED_0 + 1);
    EXPECT_TRUE(ReleaseMutexObject(mutex.handle));
}

TEST(Mutexes, WaiterWakesWhenOwnerReleases) {
    Owned mutex(CreateMutexObject(true));
    Owned acquired(CreateEventObject(true, false));
    std::thread waiter([&] {
        if (WaitForObject(mutex.handle, 5000) == WAIT_OBJECT_0) {
            SetEventObject(acquired.handle);
            ReleaseMutexObject(mutex.handle);
        }
    });
    // A time-out is the expected result: this thread still owns the mutex, so the waiter cannot
    // have reached SetEventObject.
    EXPECT_EQ(WaitForObject(acquired.handle, 20), WAIT_TIMEOUT);
    ASSERT_TRUE(ReleaseMutexObject(mutex.handle));
    EXPECT_EQ(WaitForObject(acquired.handle, 5000), WAIT_OBJECT_0);
    waiter.join();
}

TEST(Threads, SuspendedThreadRunsOnlyAfterResume) {
    std::atomic<bool> ran{false};
    std::uint32_t id = 0;
    // Created suspended, so the function must not run before ResumeThreadObject.
    Owned thread(CreateThreadObject(
        [&] {
            ran = true;
            return 42u;
        },
        true, &id));
    ASSERT_TRUE(IsValidHandle(thread.handle));
    EXPECT_NE(id, 0u);
    EXPECT_EQ(WaitForObject(thread.handle, 30), WAIT_TIMEOUT);
    EXPECT_FALSE(ran.load());
    std::uint32_t code = 0;
    ASSERT_TRUE(GetThreadExitCode(thread.handle, &code));
    // A thread that has not finished has this placeholder as its exit code; the real 42 appears
    // only after it ends.
    EXPECT_EQ(code, STILL_ACTIVE);

    ASSERT_TRUE(ResumeThreadObject(thread.handle));
    EXPECT_EQ(WaitForObject(thread.handle, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(ran.load());
    ASSERT_TRUE(GetThreadExitCode(thread.handle, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(WaitForObject(thread.handle, 0), WAIT_OBJECT_0);  // stays signalled
}

TEST(Handles, ClosedOrForeignHandlesFail) {
    HANDLE event = CreateEventObject(false, true);
    HANDLE copy = DuplicateObjectHandle(event);
    ASSERT_TRUE(CloseObjectHandle(event));
    // The event was created set with auto reset, so this wait succeeds once and consumes it.
    EXPECT_EQ(WaitForObject(copy, 0), WAIT_OBJECT_0);  // the object lives on through the copy
    EXPECT_EQ(WaitForObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseObjectHandle(event));
    EXPECT_FALSE(ReleaseMutexObject(copy));  // an event is no mutex
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForObject(INVALID_HANDLE_VALUE, 0), WAIT_FAILED);
    EXPECT_TRUE(CloseObjectHandle(copy));
}

TEST(CriticalSections, AreRecursive) {
    CriticalSection section;
    section.Enter();
    EXPECT_TRUE(section.TryEnter());
    // Starts as true so that the check fails unless TryEnter really returned false.
    bool otherGot = true;
    std::thread([&] { otherGot = section.TryEnter(); }).join();
    EXPECT_FALSE(otherGot);
    // One Leave for each of the two successful entries.
    section.Leave();
    section.Leave();
}

}  // namespace
}  // namespace platform
