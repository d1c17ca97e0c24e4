// The shared stores as another user meets them: what that user may open, the locks it may take
// there, the copy it reads, and a store of an earlier release that it still holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/tests/ChildProcess.h"
#include "platform/registry/tests/RegistryFixture.h"
#include "platform/registry/tests/StoreTestSupport.h"

namespace platform::registry::testing {
namespace {

// Every case runs a child as another user, which needs root.
class SharedStoreTest : public RegistryFixture {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to run a child as another user";
        }
        RegistryFixture::SetUp();
    }

    // Creates the key at path in the machine's hive with its "Value" at 0.
    static void CreateAtZero(const char* path, Key& key) {
        ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, key.Out()), ERROR_SUCCESS);
        SetDword(key, "Value", 0);
    }
};

// A shared store: a key in it, the copy other users read and the writers' database.
struct SharedStore {
    const char* path;
    std::string copy;
    std::string database;
};

// The machine store and the hardware store.
std::vector<SharedStore> SharedStores() {
    return {{"SOFTWARE\\Quillomark\\Tandemix", MachineCopy(), MachineDatabase()},
            {"HARDWARE\\DEVICEMAP\\SERIALCOMM", HardwareCopy(), HardwareDatabase()}};
}

// A file another user tries to lock, and what the try answers (an errno, 0 once locked).
struct Reach {
    std::string path;
    int error;
};

// A store as another user reaches it: the copy, with no log beside it; its database, log and log
// index lie out of reach.
std::vector<Reach> WhatOthersReach(const std::string& copy, const std::string& database) {
    std::vector<Reach> reach = {{copy, 0}, {copy + "-wal", ENOENT}, {copy + "-shm", ENOENT}};
    for (const char* beside : {"", "-wal", "-shm"}) {
        reach.push_back({database + beside, EACCES});
    }
    return reach;
}

// A child as uid 65534 holding read locks on the files it may open (the writers' byte of a log
// index and the whole file); each try answers as `files` says.
std::unique_ptr<ChildProcess> LockAsNobody(const std::vector<Reach>& files) {
    std::vector<std::string> argv = {REGISTRY_CHILD, "lock"};
    for (const Reach& file : files) {
        argv.push_back(file.path);
    }
    auto locker = ChildProcess::Start(argv, true, kNobody);
    for (const Reach& file : files) {
        std::string line;
        EXPECT_TRUE(locker && locker->ReadLine(&line, 10000)) << file.path;
        EXPECT_EQ(line, "lock " + std::to_string(file.error)) << file.path;
    }
    return locker;
}

// 100 changes of the key's value, sets and deletes in turn, ending with "Value" = 100: each must
// succeed. Answers how long they took in all, for the log.
std::chrono::milliseconds HundredChanges(HKEY key) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t change = 1; change <= 100; ++change) {
        const std::vector<std::uint8_t> data = EncodeDword(change);
        const std::uint32_t error = change % 2 == 0
                                        ? SetValue(key, "Value", REG_DWORD, data.data(), 4)
                                        : DeleteValue(key, "Value");
        EXPECT_EQ(error, ERROR_SUCCESS) << "change " << change;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// Another user takes every lock it can on what it may open of each shared store: 100 changes
// meanwhile succeed, and that user reads the last of them.
TEST_F(SharedStoreTest, LocksOfAnotherUserHoldNoChangeBack) {
    ASSERT_EQ(ClearVolatileKeys(), ERROR_SUCCESS);
    for (const SharedStore& store : SharedStores()) {
        SCOPED_TRACE(store.path);
        Key key;
        ASSERT_NO_FATAL_FAILURE(CreateAtZero(store.path, key));
        const auto locker = LockAsNobody(WhatOthersReach(store.copy, store.database));
        ASSERT_TRUE(locker);
        const auto took = HundredChanges(key);
        GTEST_LOG_(INFO) << "100 changes beside the locks: " << took.count() << " ms";
        EXPECT_EQ(ValueAsNobodyOnceItIs(store.path, "query 0 100"), "query 0 100");
    }
}

// A process that changes the hardware store in a burst and ends leaves the copy with every
// change: the last ones, still waiting for their turn, go out as it exits.
TEST_F(SharedStoreTest, TheLastChangesOfAWriterThatEndsAreInTheCopy) {
    ASSERT_EQ(ClearVolatileKeys(), ERROR_SUCCESS);
    const char* path = "HARDWARE\\DEVICEMAP\\Filled";
    std::string output;
    ASSERT_EQ(RunProgram({REGISTRY_CHILD, "fill", path}, &output), 0);
    ASSERT_EQ(output, "fill 0\n");
    EXPECT_EQ(ValueAsNobody(path, "V19"), "query 0 19");
}

// The store of the release before this one lies where the copy lies now, readable by every user
// with its log and log index, and another user holds every lock it can on them as the first
// writer of this release opens it: the store is taken over with what its log held, changes
// succeed, and that user then reads them from the copy that took the earlier file's place.
TEST_F(SharedStoreTest, AReaderOfAnEarlierStoreHoldsNoTakeOverBack) {
    MakeEarlierStore(MachineCopy(), EarlierKind::WriteAheadLog);
    const auto locker = LockAsNobody(
        {{MachineCopy(), 0}, {MachineCopy() + "-wal", 0}, {MachineCopy() + "-shm", 0}});
    ASSERT_TRUE(locker);
    Key key;
    ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\EarlierInLog", KEY_ALL_ACCESS, key.Out()),
              ERROR_SUCCESS);
    SetDword(key, "Value", 0);
    const auto took = HundredChanges(key);
    GTEST_LOG_(INFO) << "100 changes beside the earlier store's reader: " << took.count() << " ms";
    EXPECT_EQ(ValueAsNobody("SOFTWARE\\EarlierInLog"), "query 0 100");
}

// A watch of another user follows the copy: it fires when a new one is renamed into place.
TEST_F(SharedStoreTest, AWatchOfAnotherUserFiresWhenTheCopyIsReplaced) {
    ASSERT_EQ(ClearVolatileKeys(), ERROR_SUCCESS);
    for (const SharedStore& store : SharedStores()) {
        SCOPED_TRACE(store.path);
        Key key;
        ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, store.path, 0, KEY_ALL_ACCESS, key.Out()),
                  ERROR_SUCCESS);
        const std::string name = std::string("HKLM\\") + store.path;
        auto watcher = ChildProcess::Start(
            {TANDEMIX_REG_TOOL, "watch", "--subtree", "--count", "2", name}, true, kNobody);
        ASSERT_TRUE(watcher);
        std::string line;
        ASSERT_TRUE(watcher->ReadLine(&line, 10000));
        ASSERT_EQ(line, "watching " + name);
        SetDword(key, "Value", 1);
        ASSERT_TRUE(watcher->ReadLine(&line, 10000));
        EXPECT_EQ(line, "changed " + name);
        Key sub;
        ASSERT_EQ(CreateKey(key, "Sub", 0, KEY_ALL_ACCESS, sub.Out()), ERROR_SUCCESS);
        ASSERT_TRUE(watcher->ReadLine(&line, 10000));
        EXPECT_EQ(line, "changed " + name);
        EXPECT_EQ(watcher->Wait(), 0);
    }
}

// What the README states: a store's log is at most 512 KiB once a change finds no reader that
// holds an earlier state, and its index 32 KiB for up to 4,062 pages of log.
constexpr std::uintmax_t kLogBound = 512 * 1024;
constexpr std::uintmax_t kIndexBound = 32 * 1024;

std::uintmax_t SizeOf(const std::string& path) {
    std::error_code missing;
    const std::uintmax_t size = std::filesystem::file_size(path, missing);
    return missing ? 0 : size;
}

// A reader that holds a read transaction on the file until it is killed: another user on the
// copy, one of root's programs on the database itself (no other user can reach it).
std::unique_ptr<ChildProcess> HoldRead(const std::string& file, std::optional<uid_t> user) {
    auto reader = ChildProcess::Start({REGISTRY_CHILD, "hold-read", file}, true, user);
    std::string line;
    EXPECT_TRUE(reader && reader->ReadLine(&line, 10000));
    EXPECT_EQ(line, "holding 0") << file;
    return reader;
}

// 1,000 changes beside a reader of each kind, which then go, a writer's open and 10 more changes:
// the log and its index are within their bounds, and the private folder holds the database and
// them only.
TEST_F(SharedStoreTest, TheLogsReturnToTheirBoundOnceTheReadersLetGo) {
    ASSERT_EQ(ClearVolatileKeys(), ERROR_SUCCESS);
    for (const SharedStore& store : SharedStores()) {
        SCOPED_TRACE(store.path);
        Key key;
        ASSERT_NO_FATAL_FAILURE(CreateAtZero(store.path, key));
        {
            const auto other = HoldRead(store.copy, kNobody);
            const auto root = HoldRead(store.database, std::nullopt);
            for (std::uint32_t change = 1; change <= 1000; ++change) {
                SetDword(key, "Value", change);
            }
            GTEST_LOG_(INFO) << "beside the readers: log " << SizeOf(store.database + "-wal")
                             << " bytes, index " << SizeOf(store.database + "-shm") << " bytes";
            other->Kill(SIGKILL);
            root->Kill(SIGKILL);
        }
        // A writer's open (the service's start, the tool's run) empties it already.
        std::string output;
        ASSERT_EQ(RunProgram({REGISTRY_CHILD, "values", store.path}, &output), 0);
        EXPECT_LE(SizeOf(store.database + "-wal"), kLogBound) << "after a writer's open";
        for (std::uint32_t change = 1; change <= 10; ++change) {
            SetDword(key, "Value", change);
        }
        GTEST_LOG_(INFO) << "after: log " << SizeOf(store.database + "-wal") << " bytes, index "
                         << SizeOf(store.database + "-shm") << " bytes";
        EXPECT_LE(SizeOf(store.database + "-wal"), kLogBound);
        EXPECT_LE(SizeOf(store.database + "-shm"), kIndexBound);
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(
                 std::filesystem::path(store.database).parent_path())) {
            files.push_back(entry.path().string());
        }
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{store.database, store.database + "-shm",
                                                   store.database + "-wal"}));
        EXPECT_FALSE(std::filesystem::exists(store.copy + "-wal"));
    }
}

}  // namespace
}  // namespace platform::registry::testing
