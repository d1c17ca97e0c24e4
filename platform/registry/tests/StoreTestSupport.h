// What the store tests do with the files on the disk: read them whole, lay out what an earlier
// release left where the copy for other users lies now, and read a value as another user.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/registry/tests/ChildProcess.h"
#include "platform/registry/tests/RegistryFixture.h"

namespace platform::registry::testing {

// The file's bytes; empty when it cannot be read.
inline std::string FileText(const std::string& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        std::size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            text.append(chunk, got);
        }
        std::fclose(file);
    }
    return text;
}

// How an earlier release kept the machine store: in a rollback journal, or (the release before
// this one) in write-ahead logging with its log and log index beside it, readable by every user.
enum class EarlierKind { RollbackJournal, WriteAheadLog };

// Runs the statements on the database file; with `inLog` what they change stays in its log
// (the connection closes without copying the log into the file).
inline void ChangeDatabase(const std::string& file, const char* sql, bool inLog) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    if (inLog) {
        int persist = 1;
        sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Makes the machine store in another process (with the key SOFTWARE\Earlier), then turns it
// into what an earlier release left at `file`. Kept in write-ahead logging, its log holds what
// the file does not: the key is renamed there to SOFTWARE\EarlierInLog.
inline void MakeEarlierStore(const std::string& file, EarlierKind kind) {
    std::string output;
    ASSERT_EQ(RunProgram({REGISTRY_CHILD, "create", "SOFTWARE\\Earlier"}, &output), 0) << output;
    // The child left its log beside the database (its process ended without closing it).
    const std::string made = MachineDatabase();
    for (const char* beside : {"", "-wal", "-shm"}) {
        if (std::filesystem::exists(made + beside)) {
            std::filesystem::rename(made + beside, file + beside);
        }
    }
    std::filesystem::remove(std::filesystem::path(made).parent_path());
    if (kind == EarlierKind::WriteAheadLog) {
        ChangeDatabase(file, "UPDATE keys SET name = 'EarlierInLog' WHERE name = 'Earlier'", true);
        for (const char* beside : {"", "-wal", "-shm"}) {
            ASSERT_EQ(chmod((file + beside).c_str(), 0644), 0) << beside;
        }
        return;
    }
    ChangeDatabase(file, "PRAGMA journal_mode = DELETE", false);
    ASSERT_FALSE(std::filesystem::exists(file + "-wal"));
    ASSERT_FALSE(std::filesystem::exists(file + "-shm"));
    ASSERT_EQ(FileText(file)[18], 1);  // the header's rollback-journal mark
}

// The user the tests run their children as when they play another user.
inline constexpr uid_t kNobody = 65534;

// What the other user reads of the value now.
inline std::string ValueAsNobody(const char* path, const char* name = "Value") {
    std::string output;
    EXPECT_EQ(RunProgram({REGISTRY_CHILD, "probe", path, name}, &output, kNobody), 0) << output;
    const std::size_t at = output.find("query ");
    return at == std::string::npos ? output : output.substr(at, output.find('\n', at) - at);
}

// What the other user reads of the value once it reads `expected`, or after 10 s: the hardware
// store's copy may come up to KeyStore::kHardwareCopyEvery after the last change of a burst.
inline std::string ValueAsNobodyOnceItIs(const char* path, const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string read = ValueAsNobody(path);
    while (read != expected && std::chrono::steady_clock::now() < deadline) {
        read = ValueAsNobody(path);
    }
    return read;
}

}  // namespace platform::registry::testing
