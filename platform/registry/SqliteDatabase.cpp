#include "platform/registry/SqliteDatabase.h"

#include "platform/errors.h"

namespace platform::registry {

namespace {

// Several processes share a store; a writer waits this long for the others' locks. With
// write-ahead logging only another writer holds it back, for the moment of its commit; a lock
// held for longer is no such moment, and the write is refused (busy) in time for the client that
// asked for it to hear so.
constexpr int kBusyTimeoutMs = 1000;

// A non-null address for empty blobs: SQLite binds a null pointer as NULL, not as zero bytes.
constexpr std::uint8_t kNoBytes[1] = {0};

// The URI that opens the file with SQLite's immutable flag: its path with the characters that
// a URI gives a meaning of their own escaped.
std::string ImmutableUri(const std::string& path) {
    std::string uri = path.rfind('/', 0) == 0 ? "file://" : "file:";
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            static constexpr char kHex[] = "0123456789ABCDEF";
            const auto byte = static_cast<unsigned char>(c);
            uri += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
        } else {
            uri += c;
        }
    }
    return uri + "?immutable=1";
}

}  // namespace

std::uint32_t ErrorFromSqlite(int result) noexcept {
    if (result == SQLITE_READONLY_ROLLBACK) {
        // A writer died mid-write and only a writer can roll its journal back: a passing state.
        return ERROR_BUSY;
    }
    // Only what SQLite found wrong in the file itself is damage; every other failure (a lock it
    // could not get, a protocol it gave up on, an error it has no name for) leaves the store
    // as sound as it was.
    switch (result & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return ERROR_SUCCESS;
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_PROTOCOL:  // the log's locks stayed out of reach through every retry
            return ERROR_BUSY;
        case SQLITE_NOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return ERROR_REGISTRY_CORRUPT;
        case SQLITE_FULL:
            return ERROR_DISK_FULL;
        case SQLITE_CANTOPEN:
            return ERROR_CANTOPEN;
        case SQLITE_TOOBIG:
        case SQLITE_RANGE:
        case SQLITE_MISMATCH:
            return ERROR_INVALID_PARAMETER;
        default:
            return ERROR_REGISTRY_IO_FAILED;
    }
}

std::uint32_t SqliteDatabase::Open(const std::string& path, Mode mode,
                                   std::unique_ptr<SqliteDatabase>* database) {
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    std::string name = path;
    switch (mode) {
        case Mode::ReadOnly:
            flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW;
            break;
        case Mode::ReadWrite:
            flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW;
            break;
        case Mode::Immutable:
            flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_URI;
            name = ImmutableUri(path);
            break;
        case Mode::Memory:
            flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY;
            name = ":memory:";
            break;
    }
    sqlite3* db = nullptr;
    const int result = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (result != SQLITE_OK) {
        sqlite3_close_v2(db);
        return ErrorFromSqlite(result);
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    database->reset(new SqliteDatabase(db));
    return ERROR_SUCCESS;
}

SqliteDatabase::~SqliteDatabase() {
    for (auto& [sql, statement] : statements_) {
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db_);
}

std::uint32_t SqliteDatabase::Execute(const char* sql) {
    return ErrorFromSqlite(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

sqlite3_stmt* SqliteDatabase::Statement(const char* sql, int* result) {
    const auto found = statements_.find(sql);
    if (found != statements_.end()) {
        *result = SQLITE_OK;
        return found->second;
    }
    sqlite3_stmt* statement = nullptr;
    *result = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (*result != SQLITE_OK) {
        return nullptr;
    }
    statements_.emplace(sql, statement);
    return statement;
}

std::uint32_t SqliteDatabase::Image(SqliteImage* image, std::size_t* size) {
    sqlite3_int64 bytes = 0;
    image->reset(sqlite3_serialize(db_, "main", &bytes, 0));
    if (!*image) {
        const int result = sqlite3_errcode(db_);
        return result == SQLITE_OK ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromSqlite(result);
    }
    *size = static_cast<std::size_t>(bytes);
    return ERROR_SUCCESS;
}

SqliteQuery::SqliteQuery(SqliteDatabase& database, const char* sql)
    : statement_(database.Statement(sql, &result_)) {}

SqliteQuery::~SqliteQuery() {
    if (statement_ != nullptr) {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
}

SqliteQuery& SqliteQuery::Bind(std::int64_t value) {
    if (result_ == SQLITE_OK) {
        result_ = sqlite3_bind_int64(statement_, next_, value);
    }
    ++next_;
    return *this;
}

SqliteQuery& SqliteQuery::Bind(std::string_view text) {
    if (result_ == SQLITE_OK) {
        const char* bytes = text.empty() ? reinterpret_cast<const char*>(kNoBytes) : text.data();
        result_ =
            sqlite3_bind_text64(statement_, next_, bytes, text.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    ++next_;
    return *this;
}

SqliteQuery& SqliteQuery::BindBlob(const void* data, std::size_t size) {
    if (result_ == SQLITE_OK) {
        const void* bytes = size == 0 ? kNoBytes : data;
        result_ = sqlite3_bind_blob64(statement_, next_, bytes, size, SQLITE_STATIC);
    }
    ++next_;
    return *this;
}

int SqliteQuery::Step() {
    if (result_ != SQLITE_OK) {
        return result_;
    }
    return sqlite3_step(statement_);
}

std::uint32_t SqliteQuery::Run() {
    int result = Step();
    while (result == SQLITE_ROW) {
        result = Step();
    }
    return ErrorFromSqlite(result);
}

std::int64_t SqliteQuery::Int(int column) const {
    return sqlite3_column_int64(statement_, column);
}

std::string_view SqliteQuery::Text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    return text == nullptr ? std::string_view()
                           : std::string_view(text, static_cast<std::size_t>(size));
}

const std::uint8_t* SqliteQuery::Blob(int column) const {
    return static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
}

std::size_t SqliteQuery::Size(int column) const {
    return static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
}

SqliteNoWait::SqliteNoWait(SqliteDatabase& database) : database_(database) {
    sqlite3_busy_timeout(database_.Handle(), 0);
}

SqliteNoWait::~SqliteNoWait() {
    sqlite3_busy_timeout(database_.Handle(), kBusyTimeoutMs);
}

SqliteTransaction::SqliteTransaction(SqliteDatabase& database, Kind kind)
    : database_(database),
      status_(database.Execute(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN")),
      open_(status_ == ERROR_SUCCESS) {}

SqliteTransaction::~SqliteTransaction() {
    if (open_) {
        database_.Execute("ROLLBACK");
    }
}

std::uint32_t SqliteTransaction::Commit() {
    if (!open_) {
        return status_;
    }
    const std::uint32_t result = database_.Execute("COMMIT");
    if (result == ERROR_SUCCESS) {
        open_ = false;
    }
    return result;
}

}  // namespace platform::registry
