/*
 * Checks the registry store from outside a single process: several creators at once, a writer
 * killed midway, readers under another user, and store files that are damaged, older or newer than
 * expected. Child processes run REGISTRY_CHILD with a command word and report in text lines, which
 * the tests compare literally or use to know how far the child has got. The parent then looks at
 * the result through the registry functions, through SQLite directly, or as raw file bytes. Tests
 * that switch user need root and skip themselves otherwise.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/tests/ChildProcess.h"
#include "platform/registry/tests/RegistryFixture.h"
#include "platform/registry/tests/StoreTestSupport.h"

namespace platform::registry::testing {
namespace {

using CrossProcessTest = RegistryFixture;

constexpr const char* kLoop = "SOFTWARE\\Loop";

// Opens the file through SQLite itself, read-only, so the check neither creates a missing file nor
// passes through the registry code under test. A sound database answers "ok"; a file that cannot
// be opened or queried leaves "cannot open".
std::string IntegrityCheck(const std::string& file) {
    sqlite3* db = nullptr;
    std::string answer = "cannot open";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        // Runs after a failed prepare too: the statement is then null, which SQLite accepts here.
        sqlite3_finalize(statement);
    }
    // SQLite may hand out a connection even when opening fails, so the close stands outside the
    // success branch.
    sqlite3_close(db);
    return answer;
}

// Starts the write loop and kills it after `commits` reported commits; answers the last commit
// it reported.
long KillWriterAfter(int commits) {
    auto child = ChildProcess::Start({REGISTRY_CHILD, "write-loop", kLoop});
    if (!child) {
        return -1;
    }
    std::string line;
    long last = -1;
    // Commits are numbered from 0, so last + 1 is how many have been reported: with commits = 10
    // the loop ends at "committed 9". The prefix is 10 characters long, which is where the number
    // starts.
    while (last + 1 < commits && child->ReadLine(&line, 10000)) {
        if (line.rfind("committed ", 0) != 0) {
            ADD_FAILURE() << line;
            return -1;
        }
        last = std::stol(line.substr(10));
    }
    // SIGKILL cannot be caught, so the writer gets no chance to finish a transaction or close the
    // database.
    child->Kill(SIGKILL);
    // Lines already written before the kill count too.
    while (child->ReadLine(&line, 1000)) {
        if (line.rfind("committed ", 0) == 0) {
            last = std::stol(line.substr(10));
        }
    }
    // Proves that the signal ended the writer; a loop that had stopped by itself would give its
    // own exit code.
    EXPECT_EQ(child->Wait(), 128 + SIGKILL);
    return last;
}

// Processes that find no store and all create it at once: each gets the one store (none finds a
// file that another has made but not laid out yet, and takes it for damage), and every key lands.
TEST_F(CrossProcessTest, ProcessesThatCreateTheStoreAtOnceShareIt) {
    constexpr int kProcesses = 8;
    std::vector<std::unique_ptr<ChildProcess>> children;
    // All children are started before any output is read, so that their attempts to create the
    // store overlap. Waiting for each one inside this loop would run them one after another and
    // test nothing.
    for (int i = 0; i < kProcesses; ++i) {
        children.push_back(ChildProcess::Start(
            {REGISTRY_CHILD, "create", "SOFTWARE\\Together\\" + std::to_string(i)}));
        ASSERT_TRUE(children.back());
    }
    for (int i = 0; i < kProcesses; ++i) {
        SCOPED_TRACE(i);
        std::string line;
        ASSERT_TRUE(children[i]->ReadLine(&line, 10000));
        // The number is the child's result code, 0 being ERROR_SUCCESS.
        EXPECT_EQ(line, "create 0");
        EXPECT_EQ(children[i]->Wait(), 0);
    }
    // Reads the keys back from this process: a child could report success and still have written
    // to a file that another child then replaced.
    for (int i = 0; i < kProcesses; ++i) {
        Key key;
        EXPECT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Together\\" + std::to_string(i), KEY_READ,
                          key.Out()),
                  ERROR_SUCCESS);
    }
    EXPECT_EQ(IntegrityCheck(MachineDatabase()), "ok");
}

TEST_F(CrossProcessTest, AKilledWriterLosesNothingCommittedAndLeavesTheStoreIntact) {
    // The rounds stop after 10, 17 and 24 reported commits, so the kill falls at different points
    // of the writer's work. They share one store, so rounds two and three also start the writer on
    // what a killed one left behind.
    for (int round = 0; round < 3; ++round) {
        const long last = KillWriterAfter(10 + 7 * round);
        // A result of -1 means that no commit was reported, and the loop below would then check
        // nothing.
        ASSERT_GE(last, 0);
        Key key;
        ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, kLoop, KEY_READ, key.Out()), ERROR_SUCCESS);
        // Every reported number i must be there as value "v<i>" holding i. The writer may have
        // committed one more before it could report it, so nothing is asserted about values beyond
        // last.
        for (long i = 0; i <= last; ++i) {
            std::uint32_t value = 0;
            ASSERT_EQ(GetDword(key, "v" + std::to_string(i), &value), ERROR_SUCCESS) << i;
            EXPECT_EQ(value, static_cast<std::uint32_t>(i));
        }
        std::uint32_t type = 0;
        std::vector<std::uint8_t> blob;
        ASSERT_EQ(ReadValue(key, "blob", &type, &blob), ERROR_SUCCESS);
        // The size is checked first because the next check reads blob[0]. Counting the bytes equal
        // to it then shows a mix of two writes: any byte left from another fill would bring the
        // count below 16384.
        ASSERT_EQ(blob.size(), 16384u);
        EXPECT_EQ(std::count(blob.begin(), blob.end(), blob[0]), 16384);  // one write, whole
        EXPECT_EQ(IntegrityCheck(MachineDatabase()), "ok");
    }
}

TEST_F(CrossProcessTest, OtherUsersReadTheMachineStoreButCannotWriteIt) {
    // Start gives up the groups, gid and uid of the child, which an ordinary user may not do.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as another user";
    }
    {
        Key key;
        ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomark\\Tandemix", 0, KEY_ALL_ACCESS,
                            key.Out()),
                  ERROR_SUCCESS);
        SetDword(key, "LogLevel", 3);
    }
    // Other users read the copy; the database and its log lie where only root may look.
    const struct {
        std::string path;
        unsigned mode;
    } files[] = {{MachineCopy(), 0644},
                 {FolderPath(Folder::MachineState), 0755},
                 {MachineDatabase(), 0600},
                 {MachineDatabase() + "-wal", 0600},
                 {std::filesystem::path(MachineDatabase()).parent_path(), 0700}};
    // The write must come before this loop, since stat needs the files to exist, the log included.
    // The mask 0777 drops the file type bits, so folders and files compare alike.
    for (const auto& file : files) {
        struct stat info {};
        ASSERT_EQ(stat(file.path.c_str(), &info), 0) << file.path;
        EXPECT_EQ(info.st_mode & 0777, file.mode) << file.path;
    }

    std::string output;
    // The probe must exit with 0 although most of its calls are refused: the refusals are its
    // output, not its failure.
    ASSERT_EQ(RunProgram({REGISTRY_CHILD, "probe", "SOFTWARE\\Quillomark\\Tandemix", "LogLevel"},
                         &output, kNobody),
              0)
        << output;
    // Each line is a step and its result code: 0 is success and 5 is ERROR_ACCESS_DENIED. The
    // query line also carries the value, the 3 stored above. Reading works, while each attempt to
    // write, create or delete is refused, even through a handle that opened for reading.
    EXPECT_EQ(output,
              "open-read 0\n"
              "query 0 3\n"
              "set-on-read-handle 5\n"
              "open-write 5\n"
              "create 5\n"
              "create-new 5\n"
              "set-on-root 5\n"
              "delete-tree 5\n");
    // Nothing changed.
    Key key;
    // The child's codes tell what it was told; this tells what the store holds.
    ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomark\\Tandemix", KEY_READ, key.Out()),
              ERROR_SUCCESS);
    std::uint32_t level = 0;
    EXPECT_EQ(GetDword(key, "LogLevel", &level), ERROR_SUCCESS);
    EXPECT_EQ(level, 3u);
}

TEST_F(CrossProcessTest, AReaderWithoutAStoreSeesAnEmptyOne) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as another user";
    }
    // The machine folder exists but holds no database, and the child cannot create one.
    ASSERT_EQ(EnsureFolder(FolderPath(Folder::MachineState), 0755), ERROR_SUCCESS);
    // The folder is made with mode 0755, so the child can enter and list it but not add a file.
    std::string output;
    ASSERT_EQ(RunProgram({REGISTRY_CHILD, "probe", "SOFTWARE\\Quillomark\\Tandemix", "LogLevel"},
                         &output, kNobody),
              0);
    // Code 2 is ERROR_FILE_NOT_FOUND, the answer for a key that is absent from a working store,
    // rather than an error about the store itself. Creating a key is still refused with 5.
    EXPECT_EQ(output.substr(0, output.find('\n')), "open-read 2");
    EXPECT_NE(output.find("create-new 5\n"), std::string::npos);
}

}  // namespace
}  // namespace platform::registry::testing

namespace platform::registry::testing {
namespace {

using StoreFileTest = RegistryFixture;

// The file is 8192 bytes of 'x', which lacks the header of an SQLite database. Both creating and
// opening must report the damage, because a store quietly made anew would destroy what might still
// be recovered.
TEST_F(StoreFileTest, ADamagedStoreIsReportedAndLeftAsItIs) {
    ASSERT_EQ(EnsureFolder(FolderPath(Folder::MachineState), 0755), ERROR_SUCCESS);
    const std::string garbage(8192, 'x');
    {
        FILE* file = std::fopen(MachineCopy().c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(garbage.data(), 1, garbage.size(), file);
        std::fclose(file);
    }
    Key key;
    EXPECT_EQ(CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_ALL_ACCESS, key.Out()),
              ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_READ, key.Out()), ERROR_REGISTRY_CORRUPT);
    // The bytes must be unchanged, with no log beside them and no database started elsewhere: a
    // refusal leaves no trace.
    EXPECT_EQ(FileText(MachineCopy()), garbage);
    EXPECT_FALSE(std::filesystem::exists(MachineCopy() + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(MachineDatabase()));
}

TEST_F(StoreFileTest, AStoreOfAnEarlierReleaseIsTakenOverWithWhatItHolds) {
    MakeEarlierStore(MachineCopy(), EarlierKind::RollbackJournal);
    Key key;
    ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Earlier", KEY_ALL_ACCESS, key.Out()),
              ERROR_SUCCESS);
    // This write goes to the database, not to the earlier file, and leaves the log that is looked
    // for below.
    SetDword(key, "Value", 7);
    // Bytes 18 and 19 of an SQLite file are its write and read format versions: 2 stands for
    // write-ahead logging, 1 for a rollback journal.
    const std::string header = FileText(MachineDatabase()).substr(18, 2);
    EXPECT_EQ(header, std::string(2, '\2'));  // write-ahead logging from now on
    EXPECT_TRUE(std::filesystem::exists(MachineDatabase() + "-wal"));
    // In the earlier file's place, the copy: a database without a log, nothing beside it.
    EXPECT_EQ(FileText(MachineCopy()).substr(18, 2), std::string(2, '\1'));
    for (const char* beside : {"-wal", "-shm", "-journal"}) {
        EXPECT_FALSE(std::filesystem::exists(MachineCopy() + beside)) << beside;
    }
    // A second process must find the store already taken over and open it like any other.
    std::string output;
    EXPECT_EQ(RunProgram({REGISTRY_CHILD, "create", "SOFTWARE\\Earlier"}, &output), 0);
    EXPECT_EQ(output, "create 0\n");
}

// Sound where a reader looks first, damaged further in: refused, and not changed over to
// write-ahead logging.
TEST_F(StoreFileTest, AnEarlierStoreDamagedInsideIsRefusedAndLeftAsItIs) {
    // The garbage starts at offset 4096, so the header in the first page stays valid and the file
    // still opens as a database. Finding this damage takes a look at the content, and that has to
    // happen before anything is converted.
    MakeEarlierStore(MachineCopy(), EarlierKind::RollbackJournal);
    {
        FILE* file = std::fopen(MachineCopy().c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        const std::string garbage(4096, 'x');
        std::fseek(file, 4096, SEEK_SET);  // the second page
        std::fwrite(garbage.data(), 1, garbage.size(), file);
        std::fclose(file);
    }
    // Taken after the damage is done, so the comparison below is with the file as the registry
    // first met it.
    const std::string damaged = FileText(MachineCopy());
    Key key;
    EXPECT_EQ(CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_ALL_ACCESS, key.Out()),
              ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(FileText(MachineCopy()), damaged);
    EXPECT_FALSE(std::filesystem::exists(MachineCopy() + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(MachineDatabase()));
}

TEST_F(StoreFileTest, AStoreOfANewerLayoutIsLeftAlone) {
    ASSERT_EQ(EnsureFolder(FolderPath(Folder::MachineState), 0755), ERROR_SUCCESS);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(MachineCopy().c_str(), &db), SQLITE_OK);
    // Setting user_version writes the database header, so the file is a valid store apart from its
    // layout number. That is why the answer below is ERROR_BADDB and not ERROR_REGISTRY_CORRUPT.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    Key key;
    EXPECT_EQ(CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_ALL_ACCESS, key.Out()), ERROR_BADDB);
}

// How many keys of the name a database file holds.
int KeysNamed(const std::string& file, const char* name) {
    // The count stays -1 when the file cannot be opened or has no keys table, so a test that
    // expects 0 cannot pass on a missing or unreadable database.
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM keys WHERE name = ?1 COLLATE NOCASE", -1,
                               &statement, nullptr) == SQLITE_OK &&
            sqlite3_bind_text(statement, 1, name, -1, SQLITE_STATIC) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            count = sqlite3_column_int(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

TEST_F(StoreFileTest, TheHardwareTreeStaysOutOfTheDurableStore) {
    // Sets up the hardware store before a key is created in it.
    ASSERT_EQ(ClearVolatileKeys(), ERROR_SUCCESS);
    Key product;
    ASSERT_EQ(
        CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomark", 0, KEY_ALL_ACCESS, product.Out()),
        ERROR_SUCCESS);
    Key serial;
    ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_ALL_ACCESS,
                        serial.Out()),
              ERROR_SUCCESS);
    SetDword(serial, "\\Device\\Serial0", 1);
    // The two trees go to two files although both hang under the machine root. The product key is
    // the control: its count of 1 shows that the query does find names in the durable file.
    EXPECT_EQ(KeysNamed(MachineDatabase(), "SERIALCOMM"), 0);
    EXPECT_EQ(KeysNamed(MachineDatabase(), "DEVICEMAP"), 0);
    EXPECT_EQ(KeysNamed(MachineDatabase(), "Quillomark"), 1);
    EXPECT_EQ(KeysNamed(HardwareDatabase(), "SERIALCOMM"), 1);
    // The machine root still lists HARDWARE, and the tree cannot be deleted through it.
    std::vector<std::string> names;
    std::string name;
    // Indexes run from 0 without gaps, and the first code other than success ends the list. The
    // comparison below also fixes the order of the names.
    for (std::uint32_t i = 0; EnumerateKeyName(HKEY_LOCAL_MACHINE, i, &name) == ERROR_SUCCESS;
         ++i) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"HARDWARE", "SOFTWARE"}));
    EXPECT_EQ(DeleteKey(HKEY_LOCAL_MACHINE, "HARDWARE"), ERROR_ACCESS_DENIED);
}

// Another user holds a read transaction open, as long as it likes, on what that user may read of
// a store: the copy of the machine store, then of the hardware store. Writes meanwhile neither
// wait nor fail, and that user's next look sees them.
TEST_F(StoreFileTest, AnotherUsersLongReadHoldsNoWriteBack) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as another user";
    }
    // Write number n stores the value n, so after all of them the value is 100, the number the
    // last query looks for.
    constexpr std::uint32_t kWrites = 100;
    ASSERT_EQ(ClearVolatileKeys(), ERROR_SUCCESS);
    const struct {
        const char* path;
        std::string file;
    } stores[] = {{"SOFTWARE\\Quillomark\\Tandemix", MachineCopy()},
                  {"HARDWARE\\DEVICEMAP\\SERIALCOMM", HardwareCopy()}};
    for (const auto& store : stores) {
        SCOPED_TRACE(store.path);
        Key key;
        ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, store.path, 0, KEY_ALL_ACCESS, key.Out()),
                  ERROR_SUCCESS);
        // The value must be there before the reader starts, since the reader reports what it sees.
        SetDword(key, "Value", 0);
        auto reader = ChildProcess::Start({REGISTRY_CHILD, "hold-read", store.file}, true, kNobody);
        ASSERT_TRUE(reader);
        std::string line;
        // The line "holding 0" shows that the read is under way and saw the first value. Without
        // waiting for it, the writes could be over before the transaction began.
        ASSERT_TRUE(reader->ReadLine(&line, 10000));
        ASSERT_EQ(line, "holding 0");
        auto slowest = std::chrono::steady_clock::duration::zero();
        std::uint32_t error = ERROR_SUCCESS;
        std::uint32_t written = 0;
        // Stops at the first failure, so written tells in the message below how many writes went
        // through.
        while (error == ERROR_SUCCESS && written < kWrites) {
            const std::vector<std::uint8_t> data = EncodeDword(written + 1);
            const auto start = std::chrono::steady_clock::now();
            error = SetValue(key, "Value", REG_DWORD, data.data(), 4);
            slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
            written += error == ERROR_SUCCESS ? 1 : 0;
        }
        ASSERT_EQ(error, ERROR_SUCCESS) << "after " << written << " writes";
        const auto slowestMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
        GTEST_LOG_(INFO) << kWrites << " writes beside the read, the slowest " << slowestMs
                         << " ms";
        // A bound on the slowest single write, not on the sum: one write that waited for the
        // reader would hide in an average over 100.
        EXPECT_LT(slowestMs, 1000);
        // A new look by the same user must reach the last value while the first reader still holds
        // its old view; the reader is killed after this check for that reason.
        EXPECT_EQ(ValueAsNobodyOnceItIs(store.path, "query 0 100"), "query 0 100");
        reader->Kill(SIGKILL);
        EXPECT_EQ(reader->Wait(), 128 + SIGKILL);
    }
}

// The counterpart of the damaged machine store: hardware keys are built anew at each start, so
// here the damaged file is replaced and not reported.
TEST_F(StoreFileTest, ADamagedHardwareStoreIsRebuiltAtServiceStart) {
    ASSERT_EQ(EnsureFolder(FolderPath(Folder::Runtime), 0755), ERROR_SUCCESS);
    {
        FILE* file = std::fopen(HardwareCopy().c_str(), "wb");
        ASSERT_NE(file, nullptr);
        const std::string garbage(8192, 'x');
        std::fwrite(garbage.data(), 1, garbage.size(), file);
        std::fclose(file);
    }
    ASSERT_EQ(ClearVolatileKeys(), ERROR_SUCCESS);
    Key map;
    // The test created no key itself, so DEVICEMAP comes from the rebuild.
    EXPECT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP", KEY_READ, map.Out()),
              ERROR_SUCCESS);
    EXPECT_EQ(IntegrityCheck(HardwareDatabase()), "ok");
}

}  // namespace
}  // namespace platform::registry::testing
