#include "sdk/DLL/Binding/ZelkApiModule.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/module.h"

namespace {

// Each test starts and ends with nothing bound.
class ZelkApiModuleTest : public ::testing::Test {
protected:
    void SetUp() override { UnloadApiModule(); }
    void TearDown() override { UnloadApiModule(); }
};

int BoundPointers() {
    int bound = 0;
#define ZELK_API_COUNT(name) bound += ZelkApi().name != nullptr ? 1 : 0;
    ZELK_API_EXPORTS(ZELK_API_COUNT)
#undef ZELK_API_COUNT
    return bound;
}

TEST_F(ZelkApiModuleTest, BindsAllTwentyFourExports) {
    ASSERT_TRUE(LoadApiModuleFrom(ZELKAPI_STUB));
    EXPECT_NE(ZelkApi().module, nullptr);
    EXPECT_EQ(BoundPointers(), 24);
    // The pointers lead into the library: uninitialised, it reports its internal error.
    EXPECT_EQ(ZelkApi().QmZelkGetLastError(), static_cast<uint32_t>(qmzelkErrorApiInternalError));
    EXPECT_TRUE(platform::IsModuleLoaded(ZELKAPI_STUB));

    UnloadApiModule();
    EXPECT_EQ(ZelkApi().module, nullptr);
    EXPECT_EQ(BoundPointers(), 0);
    EXPECT_FALSE(platform::IsModuleLoaded(ZELKAPI_STUB));
}

TEST_F(ZelkApiModuleTest, SecondLoadKeepsTheBoundLibrary) {
    ASSERT_TRUE(LoadApiModuleFrom(ZELKAPI_STUB));
    void* module = ZelkApi().module;
    // The plain name is not found beside this test program: a second load that searched would fail.
    EXPECT_TRUE(LoadApiModule());
    EXPECT_EQ(ZelkApi().module, module);
    EXPECT_EQ(BoundPointers(), 24);
}

TEST_F(ZelkApiModuleTest, LibraryLackingTheLastExportIsRefusedWhole) {
    platform::SetLastError(platform::ERROR_SUCCESS);
    EXPECT_FALSE(LoadApiModuleFrom(ZELKAPI_STUB_PARTIAL));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(ZelkApi().module, nullptr);
    EXPECT_EQ(BoundPointers(), 0);
    EXPECT_FALSE(platform::IsModuleLoaded(ZELKAPI_STUB_PARTIAL));

    // A later load starts again and binds a complete library.
    EXPECT_TRUE(LoadApiModuleFrom(ZELKAPI_STUB));
    EXPECT_EQ(BoundPointers(), 24);
}

TEST_F(ZelkApiModuleTest, MissingLibraryBindsNothing) {
    platform::SetLastError(platform::ERROR_SUCCESS);
    EXPECT_FALSE(LoadApiModule());
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(ZelkApi().module, nullptr);
    EXPECT_EQ(BoundPointers(), 0);
}

TEST_F(ZelkApiModuleTest, UnloadWithNothingLoadedDoesNothing) {
    platform::SetLastError(platform::ERROR_NOT_FOUND);
    UnloadApiModule();
    UnloadApiModule();
    EXPECT_EQ(ZelkApi().module, nullptr);
    EXPECT_EQ(BoundPointers(), 0);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_FOUND);
}

}  // namespace
