#include "platform/registry/SqliteDatabase.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace platform::registry {
namespace {

// Only a file SQLite finds damaged is reported as damage: a lock that could not be had, however
// it shows, is a busy store, and a failure without a closer name is an input/output error.
TEST(SqliteDatabaseTest, OnlyAFileSqliteFindsDamagedIsReportedAsDamage) {
    const struct {
        int result;
        std::uint32_t error;
    } cases[] = {
        {SQLITE_CORRUPT, ERROR_REGISTRY_CORRUPT},
        {SQLITE_CORRUPT_INDEX, ERROR_REGISTRY_CORRUPT},
        {SQLITE_NOTADB, ERROR_REGISTRY_CORRUPT},
        {SQLITE_BUSY, ERROR_BUSY},
        {SQLITE_BUSY_SNAPSHOT, ERROR_BUSY},
        {SQLITE_LOCKED, ERROR_BUSY},
        {SQLITE_PROTOCOL, ERROR_BUSY},
        {SQLITE_READONLY_ROLLBACK, ERROR_BUSY},
        {SQLITE_IOERR_SHORT_READ, ERROR_REGISTRY_IO_FAILED},
        {SQLITE_ERROR, ERROR_REGISTRY_IO_FAILED},
        {SQLITE_INTERNAL, ERROR_REGISTRY_IO_FAILED},
        {SQLITE_SCHEMA, ERROR_REGISTRY_IO_FAILED},
        {SQLITE_FORMAT, ERROR_REGISTRY_IO_FAILED},
        {SQLITE_NOLFS, ERROR_REGISTRY_IO_FAILED},
        {SQLITE_CANTOPEN, ERROR_CANTOPEN},
        {SQLITE_FULL, ERROR_DISK_FULL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorFromSqlite(c.result), c.error) << sqlite3_errstr(c.result);
    }
}

}  // namespace
}  // namespace platform::registry
