/*
 * Checks that each thread has its own last error, that LastErrorGuard puts the value back when its
 * scope ends, and that errno values turn into the expected error codes.
 */
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace platform {
namespace {

TEST(LastError, IsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    // Starts at something other than ERROR_SUCCESS, so the test fails if the thread never stores
    // what it read.
    std::uint32_t seenByOther = 1;
    std::thread([&] { seenByOther = GetLastError(); }).join();
    EXPECT_EQ(seenByOther, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(LastError, GuardRestoresValueAcrossCleanup) {
    SetLastError(ERROR_NOT_FOUND);
    {
        LastErrorGuard guard;
        SetLastError(ERROR_INVALID_HANDLE);
        // Saved still gives the value from the guard's construction although the last error has
        // changed since.
        EXPECT_EQ(guard.Saved(), ERROR_NOT_FOUND);
    }
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}

TEST(ErrnoMapping, MapsCommonValues) {
    // Several errno values may share a code, as EACCES and EPERM do; EXDEV expects the general
    // failure.
    const struct {
        int errnoValue;
        std::uint32_t expected;
    } cases[] = {
        {0, ERROR_SUCCESS},           {ENOENT, ERROR_FILE_NOT_FOUND},   {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED}, {EBADF, ERROR_INVALID_HANDLE},    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {EINVAL, ERROR_INVALID_PARAMETER}, {EEXIST, ERROR_ALREADY_EXISTS}, {EPIPE, ERROR_BROKEN_PIPE},
        {ETIMEDOUT, ERROR_TIMEOUT},   {ECANCELED, ERROR_OPERATION_ABORTED}, {ENOSPC, ERROR_DISK_FULL},
        {EXDEV, ERROR_GEN_FAILURE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorFromErrno(c.errnoValue), c.expected) << "errno " << c.errnoValue;
    }
    // The call must both return the code and store it as the last error.
    EXPECT_EQ(SetLastErrorFromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace platform
