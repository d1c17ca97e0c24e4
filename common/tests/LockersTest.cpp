/*
 * Checks that the lock guards release what they took, and release nothing when the lock was not
 * obtained. Whether a mutex is really held is asked from a second thread through FreeForOthers.
 * The guards are tried on mutex handles, sync objects, a critical section and an object with its
 * own lock and unlock.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/AutoLocker.h"
#include "common/Handle.h"
#include "common/SyncObj.h"

namespace okvlib {
namespace {

// Whether another thread could take the mutex at once (it gives it back right away).
bool FreeForOthers(HANDLE mutex) {
    bool free = false;
    // The mutex is recursive, so a wait on the calling thread would succeed even while that thread
    // holds it. Joining at once finishes the write to free before it is read.
    std::thread([&] {
        free = platform::WaitForObject(mutex, 0) == platform::WAIT_OBJECT_0;
        if (free) {
            platform::ReleaseMutexObject(mutex);
        }
    }).join();
    return free;
}

TEST(CSyncLocker, NullObjectNeitherWaitsNorFails) {
    CSyncLocker guard(nullptr);
    // The infinite timeout would hang the test if a null object were waited on. The result 0 means
    // no lock, yet Unlock answers 1 with nothing to release.
    EXPECT_EQ(guard.Lock(platform::INFINITE), 0u);
    EXPECT_EQ(guard.Unlock(), 1u);
}

TEST(CSyncLocker, TryLockOfOneMillisecondFailsWhileAnotherThreadHoldsIt) {
    CHandle mutex(platform::CreateMutexObject(false));
    CHandle taken(platform::CreateEventObject(true, false));
    CHandle done(platform::CreateEventObject(true, false));
    std::thread holder([&] {
        CMutexObj object(mutex.Get());
        CSyncLocker guard(&object);
        ASSERT_EQ(guard.Lock(platform::INFINITE), 1u);
        // Signalled only after the lock is held, so the short wait on the test's own thread is
        // certain to meet a taken mutex.
        platform::SetEventObject(taken.Get());
        platform::WaitForObject(done.Get(), 10000);
    });
    ASSERT_EQ(platform::WaitForObject(taken.Get(), 10000), platform::WAIT_OBJECT_0);
    {
        CMutexObj object(mutex.Get());
        CSyncLocker guard(&object);
        EXPECT_EQ(guard.Lock(1), 0u);
    }  // releases nothing
    platform::SetEventObject(done.Get());
    holder.join();
    EXPECT_TRUE(FreeForOthers(mutex.Get()));
}

TEST(CSyncLocker, DestroyingTheMutexObjectLeavesTheHandleOpen) {
    CHandle mutex(platform::CreateMutexObject(false));
    {
        CMutexObj object(mutex.Get());
        CSyncLocker guard(&object);
        EXPECT_EQ(guard.Lock(platform::INFINITE), 1u);
        EXPECT_FALSE(FreeForOthers(mutex.Get()));
    }
    EXPECT_TRUE(FreeForOthers(mutex.Get()));
    // This wait takes the mutex through the original handle, which shows that the handle outlived
    // the sync object; the release below balances it.
    EXPECT_EQ(platform::WaitForObject(mutex.Get(), 0), platform::WAIT_OBJECT_0);
    EXPECT_TRUE(platform::ReleaseMutexObject(mutex.Get()));
}

TEST(AutoLocker, DoubleLockAcquiresOnceAndDoubleUnlockReleasesOnce) {
    CHandle mutex(platform::CreateMutexObject(false));
    HANDLE raw = mutex.Get();
    {
        __auto_locker locker(raw);
        locker.lock();
        locker.lock();
        EXPECT_TRUE(locker.locked());
        EXPECT_FALSE(FreeForOthers(raw));
        locker.unlock();
        EXPECT_TRUE(FreeForOthers(raw));  // one unlock freed it: it was held once
        locker.unlock();
        EXPECT_FALSE(locker.locked());
    }
    // Nested lockers on one thread: the mutex is recursive.
    {
        __auto_locker outer(mutex);
        outer.lock();
        __auto_locker inner(mutex);
        inner.lock();
        EXPECT_TRUE(inner.locked());
    }
    EXPECT_TRUE(FreeForOthers(raw));
}

TEST(AutoLocker, FailedWaitReportsNotLockedAndReleasesNothing) {
    HANDLE closed = platform::CreateMutexObject(false);
    platform::CloseObjectHandle(closed);
    // The variable still has the value of a handle already closed, so the wait inside lock fails
    // rather than times out.
    __auto_locker locker(closed);
    locker.lock();
    EXPECT_FALSE(locker.locked());
    locker.unlock();
    EXPECT_FALSE(locker.locked());
}

TEST(AutoLocker, EveryKindOfObject) {
    CHandle mutex(platform::CreateMutexObject(false));
    CMutexObj syncObj(mutex.Get());
    {
        __auto_locker locker(&syncObj);
        locker.lock();
        EXPECT_TRUE(locker.locked());
        EXPECT_FALSE(FreeForOthers(mutex.Get()));
    }
    EXPECT_TRUE(FreeForOthers(mutex.Get()));

    platform::CriticalSection section;
    {
        __auto_locker locker(&section);
        locker.lock();
        bool otherGot = true;
        std::thread([&] { otherGot = section.TryEnter(); }).join();
        EXPECT_FALSE(otherGot);
    }
    EXPECT_TRUE(section.TryEnter());
    section.Leave();

    struct Counting : IThreadSafe {
        int locks = 0;
        int unlocks = 0;
        bool refuse = false;
        // A refusal returns 0, which the locker takes as not locked, and leaves the count alone; a
        // success returns the new count, which is above 0.
        int lock() override { return refuse ? 0 : ++locks; }
        int unlock() override { return ++unlocks; }
    } safe;
    {
        __auto_locker locker(&safe);
        locker.lock();
        locker.lock();
    }
    EXPECT_EQ(safe.locks, 1);
    EXPECT_EQ(safe.unlocks, 1);
    // After a refused lock the destructor must not call unlock, so the count stays at the 1
    // reached in the block before.
    safe.refuse = true;
    {
        __auto_locker locker(&safe);
        locker.lock();
        EXPECT_FALSE(locker.locked());
    }
    EXPECT_EQ(safe.unlocks, 1);
}

}  // namespace
}  // namespace okvlib
