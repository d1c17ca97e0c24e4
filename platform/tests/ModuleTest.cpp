/*
 * Checks loading a shared library, looking up its symbols and the last error that a failure leaves
 * behind.
 */
#include "platform/module.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace platform {
namespace {

TEST(Module, LoadsByPlainNameAndFindsItsExports) {
    void* module = LoadModule("libm.so.6");
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(IsModuleLoaded("libm.so.6"));
    EXPECT_NE(FindModuleSymbol(module, "cos"), nullptr);

    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FindModuleSymbol(module, "NoSuchExportAnywhere"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

    // An error is planted first to show that a successful FreeModule leaves the last error alone
    // instead of clearing it.
    SetLastError(ERROR_PROC_NOT_FOUND);
    FreeModule(module);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

TEST(Module, MissingLibraryIsModuleNotFound) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LoadModule("libtandemix-no-such-library.so"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(IsModuleLoaded("libtandemix-no-such-library.so"));
    // A null module is accepted: the lookup yields null and freeing does nothing harmful.
    EXPECT_EQ(FindModuleSymbol(nullptr, "cos"), nullptr);
    FreeModule(nullptr);
}

}  // namespace
}  // namespace platform
