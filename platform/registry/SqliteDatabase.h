// A thin owner of one SQLite connection: prepared statements cached for the connection's life,
// scoped queries that reset their statement, and transactions that roll back unless committed.
// Not thread-safe: the store that owns a connection serialises its use.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::registry {

// The Windows error number for an SQLite result code: ERROR_REGISTRY_CORRUPT only for a file
// SQLite finds damaged (SQLITE_CORRUPT, SQLITE_NOTADB), ERROR_BUSY for every lock it could not
// get (SQLITE_BUSY, SQLITE_LOCKED, SQLITE_PROTOCOL), ERROR_REGISTRY_IO_FAILED for what it has no
// closer name for.
std::uint32_t ErrorFromSqlite(int result) noexcept;

// A whole database as one file image, as sqlite3_serialize gives it.
struct SqliteImageFree {
    void operator()(unsigned char* bytes) const { sqlite3_free(bytes); }
};
using SqliteImage = std::unique_ptr<unsigned char, SqliteImageFree>;

class SqliteDatabase {
public:
    // Immutable: read-only, and SQLite takes no lock and looks at no log: for a file that is
    // never changed, only replaced whole.
    enum class Mode { ReadOnly, ReadWrite, Immutable, Memory };

    // Opens (ReadWrite: creating when missing) the database file; symbolic links are refused.
    static std::uint32_t Open(const std::string& path, Mode mode,
                              std::unique_ptr<SqliteDatabase>* database);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    // Runs statements without results; answers a Windows error number.
    std::uint32_t Execute(const char* sql);
    // The cached statement for sql (a string literal, cached by its address), or null with the
    // SQLite result in *result.
    sqlite3_stmt* Statement(const char* sql, int* result);
    // The database as this connection sees it now, what its log holds included, as the bytes of
    // one database file.
    std::uint32_t Image(SqliteImage* image, std::size_t* size);
    sqlite3* Handle() const { return db_; }

private:
    explicit SqliteDatabase(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

// One run of a cached statement: binds in order, steps, reads columns; the statement is reset
// when the query ends.
class SqliteQuery {
public:
    SqliteQuery(SqliteDatabase& database, const char* sql);
    ~SqliteQuery();
    SqliteQuery(const SqliteQuery&) = delete;
    SqliteQuery& operator=(const SqliteQuery&) = delete;

    SqliteQuery& Bind(std::int64_t value);
    SqliteQuery& Bind(std::string_view text);
    SqliteQuery& BindBlob(const void* data, std::size_t size);

    // SQLITE_ROW, SQLITE_DONE or an error result (also a failed prepare or bind).
    int Step();
    // Steps to completion; answers a Windows error number.
    std::uint32_t Run();

    std::int64_t Int(int column) const;
    std::string_view Text(int column) const;
    const std::uint8_t* Blob(int column) const;
    std::size_t Size(int column) const;

private:
    sqlite3_stmt* statement_;
    int result_ = SQLITE_OK;
    int next_ = 1;
};

// While it lives, a database that another connection holds locked answers busy at once instead
// of being waited for.
class SqliteNoWait {
public:
    explicit SqliteNoWait(SqliteDatabase& database);
    ~SqliteNoWait();
    SqliteNoWait(const SqliteNoWait&) = delete;
    SqliteNoWait& operator=(const SqliteNoWait&) = delete;

private:
    SqliteDatabase& database_;
};

// BEGIN IMMEDIATE (a write) or BEGIN (a consistent read); rolled back unless Commit succeeds.
class SqliteTransaction {
public:
    enum class Kind { Read, Write };
    SqliteTransaction(SqliteDatabase& database, Kind kind);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    // ERROR_SUCCESS when the transaction began.
    std::uint32_t Status() const { return status_; }
    std::uint32_t Commit();

private:
    SqliteDatabase& database_;
    std::uint32_t status_;
    bool open_;
};

}  // namespace platform::registry
