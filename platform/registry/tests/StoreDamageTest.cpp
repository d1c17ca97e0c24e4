// Damaged stores: what a crash, a full disk or a stray write leaves of the machine store, with
// and without the log and log index beside it, as its database and as the file of an earlier
// release that this one would take over. Every kind is refused as damaged by the service's start
// and by the tool, and every file stays as it was.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/registry/tests/ChildProcess.h"
#include "platform/registry/tests/RegistryFixture.h"
#include "platform/registry/tests/StoreTestSupport.h"

namespace platform::registry::testing {
namespace {

using StoreDamageTest = RegistryFixture;

constexpr std::size_t kPage = 4096;

struct Damage {
    const char* name;
    std::function<std::string(std::string)> apply;  // the damaged file from the sound one
};

const std::vector<Damage>& Damages() {
    static const std::vector<Damage> damages = {
        {"emptied", [](std::string) { return std::string(); }},
        {"cut to its header", [](std::string file) { return file.substr(0, 100); }},
        {"cut to its first page", [](std::string file) { return file.substr(0, kPage); }},
        {"cut inside a page halfway",
         [](std::string file) { return file.substr(0, file.size() / 2 + kPage / 3); }},
        {"a text file", [](std::string) { return std::string("[registry]\nLogLevel=4\n"); }},
        {"zeros", [](std::string file) { return std::string(file.size(), '\0'); }},
        {"its header's magic string overwritten",
         [](std::string file) { return file.replace(0, 16, 16, 'x'); }},
        {"its header's page size out of range",
         [](std::string file) {
             file[16] = 0;
             file[17] = 3;  // 196608 bytes
             return file;
         }},
        {"the schema's page overwritten",
         [](std::string file) { return file.replace(100, kPage - 100, kPage - 100, 'x'); }},
        {"its last page overwritten",
         [](std::string file) { return file.replace(file.size() - kPage, kPage, kPage, 'x'); }},
    };
    return damages;
}

// Every file below the folder with its bytes (folders left out).
std::map<std::string, std::string> FilesBelow(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[entry.path().string()] = FileText(entry.path().string());
        }
    }
    return files;
}

void WriteFile(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

// The page numbers that a write-ahead log holds frames of.
std::vector<std::uint32_t> PagesInLog(const std::string& log) {
    const std::string text = FileText(log);
    const auto word = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(text[at]) << 24 |
                                          static_cast<unsigned char>(text[at + 1]) << 16 |
                                          static_cast<unsigned char>(text[at + 2]) << 8 |
                                          static_cast<unsigned char>(text[at + 3]));
    };
    std::vector<std::uint32_t> pages;
    for (std::size_t frame = 32; frame + 24 + kPage <= text.size(); frame += 24 + kPage) {
        pages.push_back(word(frame));
    }
    return pages;
}

// The machine store as a crash leaves it: its database, and with `withLog` the log and log index
// beside it, the log holding one change that the file does not (of one page, which no damage
// here touches).
void MakeCrashedStore(bool withLog) {
    std::string output;
    ASSERT_EQ(RunProgram({REGISTRY_CHILD, "fill", "SOFTWARE\\Seed"}, &output), 0);
    ASSERT_EQ(output, "fill 0\n");
    const std::string database = MachineDatabase();
    ChangeDatabase(database, "PRAGMA wal_checkpoint(TRUNCATE)", false);
    ChangeDatabase(database, "UPDATE state SET sequence = sequence + 1 WHERE id = 1", true);
    const std::vector<std::uint32_t> pages = PagesInLog(database + "-wal");
    ASSERT_EQ(pages.size(), 1u);
    const std::size_t count = FileText(database).size() / kPage;
    ASSERT_GT(pages[0], 1u);
    ASSERT_LT(pages[0], count / 2);  // below what the cuts take away
    if (!withLog) {
        std::filesystem::remove(database + "-wal");
        std::filesystem::remove(database + "-shm");
    }
}

// Moves the store's files to where an earlier release kept them, readable by every user: the
// copy's place.
void MoveToTheCopysPlace() {
    for (const char* beside : {"", "-wal", "-shm"}) {
        if (std::filesystem::exists(MachineDatabase() + beside)) {
            std::filesystem::rename(MachineDatabase() + beside, MachineCopy() + beside);
            ASSERT_EQ(chmod((MachineCopy() + beside).c_str(), 0644), 0);
        }
    }
    std::filesystem::remove(std::filesystem::path(MachineDatabase()).parent_path());
}

// The tool's get as the user (this process's own without one); its output.
std::string ToolGet(std::optional<uid_t> user) {
    std::string output;
    RunProgram({TANDEMIX_REG_TOOL, "get", "HKLM\\SOFTWARE\\Seed", "V1"}, &output, user);
    return output;
}

TEST_F(StoreDamageTest, EveryKindOfDamageIsRefusedAndLeftAsItIs) {
    int made = 0;
    for (const bool earlier : {false, true}) {
        for (const bool withLog : {false, true}) {
            for (const Damage& damage : Damages()) {
                SCOPED_TRACE(std::string(damage.name) + (withLog ? ", with its log" : "") +
                             (earlier ? ", left by an earlier release" : ""));
                const std::string root = root_ + "/" + std::to_string(made++);
                ASSERT_TRUE(std::filesystem::create_directory(root));
                ASSERT_EQ(chmod(root.c_str(), 0755), 0);
                setenv("TANDEMIX_ROOT", root.c_str(), 1);
                MakeCrashedStore(withLog);
                if (earlier) {
                    MoveToTheCopysPlace();
                }
                const std::string file = earlier ? MachineCopy() : MachineDatabase();
                WriteFile(file, damage.apply(FileText(file)));
                const std::string folder = FolderPath(Folder::MachineState);
                const auto before = FilesBelow(folder);

                std::string failed;
                EXPECT_EQ(ClearVolatileKeys(&failed), ERROR_REGISTRY_CORRUPT);
                EXPECT_EQ(failed, file);
                EXPECT_EQ(FilesBelow(folder), before) << "changed by the start";
                EXPECT_EQ(ToolGet(std::nullopt),
                          "tandemix-reg: cannot open HKLM\\SOFTWARE\\Seed: the store is damaged "
                          "(error 1015)\n");
                EXPECT_EQ(FilesBelow(folder), before) << "changed by the tool";
                if (geteuid() == 0) {
                    // Another user reads the copy (or, of an earlier release, the file itself).
                    ToolGet(kNobody);
                    EXPECT_EQ(FilesBelow(folder), before) << "changed by another user's tool";
                }
            }
        }
    }
}

// A sound store that a crash left with its log is no damage: opened with all the log held.
TEST_F(StoreDamageTest, ASoundStoreLeftWithItsLogIsOpenedWithWhatTheLogHolds) {
    MakeCrashedStore(true);
    ASSERT_EQ(ClearVolatileKeys(), ERROR_SUCCESS);
    Key key;
    ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Seed", KEY_READ, key.Out()), ERROR_SUCCESS);
    std::uint32_t value = 0;
    EXPECT_EQ(GetDword(key, "V19", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 19u);
}

// What another process reads of a key: "values 0" when it is there, "values 2" when not.
std::string ValuesOf(const char* path) {
    std::string output;
    RunProgram({REGISTRY_CHILD, "values", path}, &output);
    return output;
}

// A database moved aside without its log (as a user may do with a damaged one, or with one to
// begin again without) leaves nothing of itself in the store that takes its place, neither in
// one laid out afresh nor in one taken up from the copy; its log is kept beside, put aside.
TEST_F(StoreDamageTest, ALogWhoseDatabaseWasMovedAsideGoesIntoNoOtherStore) {
    for (const bool withCopy : {false, true}) {
        SCOPED_TRACE(withCopy ? "taken up from the copy" : "laid out afresh");
        const std::string root = root_ + (withCopy ? "/copy" : "/afresh");
        ASSERT_TRUE(std::filesystem::create_directory(root));
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        setenv("TANDEMIX_ROOT", root.c_str(), 1);
        std::string output;
        ASSERT_EQ(RunProgram({REGISTRY_CHILD, "create", "SOFTWARE\\Earlier"}, &output), 0);
        ASSERT_EQ(output, "create 0\n");
        const std::string database = MachineDatabase();
        ASSERT_FALSE(PagesInLog(database + "-wal").empty()) << "the child left its log";
        const std::string log = FileText(database + "-wal");
        std::filesystem::rename(database, database + ".aside");
        if (withCopy) {
            // What the copy holds differs from what the log would bring back.
            ChangeDatabase(MachineCopy(),
                           "UPDATE keys SET name = 'FromCopy' WHERE name = 'Earlier'", false);
        } else {
            std::filesystem::remove(MachineCopy());
        }
        EXPECT_EQ(ValuesOf("SOFTWARE\\Earlier"), "values 2\n");
        EXPECT_EQ(ValuesOf("SOFTWARE\\FromCopy"), withCopy ? "values 0\n" : "values 2\n");
        // The log is kept under a name that SQLite never opens.
        int keptLogs = 0;
        for (const auto& entry :
             std::filesystem::directory_iterator(std::filesystem::path(database).parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("registry.db-wal.left.", 0) == 0) {
                ++keptLogs;
                EXPECT_EQ(FileText(entry.path().string()), log) << name;
            }
        }
        EXPECT_EQ(keptLogs, 1);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        char** rows = nullptr;
        int count = 0;
        int columns = 0;
        EXPECT_EQ(sqlite3_get_table(db, "PRAGMA quick_check", &rows, &count, &columns, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(count == 1 ? std::string(rows[1]) : "", "ok");
        sqlite3_free_table(rows);
        sqlite3_close(db);
    }
}

}  // namespace
}  // namespace platform::registry::testing
