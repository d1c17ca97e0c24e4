/*
 * Checks that a handle owner closes its handle on assignment and at the end of its scope, and that
 * a library owner is empty after Reset. The handle test keeps raw copies of the values, so it can
 * still ask IsOpen about a handle after its owner has let go.
 */
#include "common/Handle.h"

#include <gtest/gtest.h>

#include "common/ModuleHolder.h"

namespace okvlib {
namespace {

// A zero timeout only polls. A timeout still counts as open; only a failed wait means closed.
bool IsOpen(HANDLE handle) {
    return platform::WaitForObject(handle, 0) != platform::WAIT_FAILED;
}

TEST(CHandle, ValidityCloseAndAssignment) {
    CHandle empty;
    EXPECT_FALSE(empty.IsValid());
    empty.Close();
    EXPECT_EQ(empty.Get(), nullptr);

    CHandle invalid(INVALID_HANDLE_VALUE);
    EXPECT_FALSE(invalid.IsValid());
    invalid.Close();  // nothing closed, null left behind
    EXPECT_EQ(invalid.Get(), nullptr);

    HANDLE first = platform::CreateEventObject(true, true);
    HANDLE second = platform::CreateEventObject(true, true);
    {
        CHandle holder(first);
        EXPECT_TRUE(holder.IsValid());
        holder = second;  // closes first
        EXPECT_FALSE(IsOpen(first));
        EXPECT_TRUE(IsOpen(second));
        EXPECT_EQ(holder.Get(), second);
    }
    EXPECT_FALSE(IsOpen(second));  // the destructor closed it
}

TEST(CModuleHolder, UnloadsOnReset) {
    CModuleHolder module(dlopen("libm.so.6", RTLD_NOW));
    ASSERT_TRUE(static_cast<bool>(module));
    EXPECT_NE(dlsym(module.Get(), "cos"), nullptr);
    module.Reset();
    EXPECT_EQ(module.Get(), nullptr);
}

}  // namespace
}  // namespace okvlib
