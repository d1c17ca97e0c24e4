#include "platform/registry/KeyStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/descriptor.h"
#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/registry/Registry.h"
#include "platform/registry/StoreFiles.h"
#include "platform/text.h"
#include "platform/thread_start.h"

namespace platform::registry {

namespace {

constexpr std::int64_t kSchemaVersion = 1;

// A rollback journal that stays longer than this is read through: its writer died mid-commit
// (the read rolls it back) or commits follow one another without a break.
constexpr auto kJournalPatience = std::chrono::milliseconds(40);

// Once the log holds this many pages after a commit, it is copied into the database and emptied
// (a truncating checkpoint), unless a reader still holds an earlier state; so after any change
// that finds no such reader it is below 128 pages of 4 KiB (and their frame headers), within
// 512 KiB. SQLite keeps the log's index at 32 KiB for up to 4,062 pages of log.
constexpr int kCheckpointPages = 128;
// At half of it the log is copied into the database without emptying the file: the next commit
// writes it again from its start, and the file keeps its size instead of being cut and grown
// again at every turn (which made an enable of many ports slower).
constexpr int kCopyLogPages = kCheckpointPages / 2;
// What SQLite cuts a log down to whenever it starts the log afresh.
constexpr const char* kLogSizeLimit = "PRAGMA journal_size_limit = 524288";

// volatile column: 0 kept, 1 volatile by request, 2 in the HARDWARE tree (always volatile).
constexpr int kKept = 0;
constexpr int kVolatile = 1;
constexpr int kHardware = 2;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    volatile INTEGER NOT NULL DEFAULT 0,
    own_names INTEGER NOT NULL DEFAULT 0,
    own_values INTEGER NOT NULL DEFAULT 0,
    tree_names INTEGER NOT NULL DEFAULT 0,
    tree_values INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS keys_volatile ON keys(volatile) WHERE volatile <> 0;
CREATE TABLE IF NOT EXISTS vals (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS vals_by_name ON vals(key, name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS vals_in_order ON vals(key);
CREATE TABLE IF NOT EXISTS state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    sequence INTEGER NOT NULL);
INSERT OR IGNORE INTO keys(id, parent, name) VALUES (1, NULL, '');
INSERT OR IGNORE INTO state(id, sequence) VALUES (1, 0);
PRAGMA user_version = 1;
)sql";

constexpr const char* kLookup =
    "SELECT id FROM keys WHERE parent = ?1 AND name = ?2 COLLATE NOCASE";
constexpr const char* kExists = "SELECT 1 FROM keys WHERE id = ?1";
constexpr const char* kParentOf = "SELECT parent FROM keys WHERE id = ?1";
constexpr const char* kVolatileOf = "SELECT volatile FROM keys WHERE id = ?1";
constexpr const char* kHasChildren = "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1";
// Plain statements only: a RETURNING clause or a recursive query makes SQLite build a temporary
// table, whose page cache is allocated and freed again with every statement.
constexpr const char* kBumpSequence = "UPDATE state SET sequence = sequence + 1 WHERE id = 1";
constexpr const char* kReadSequence = "SELECT sequence FROM state WHERE id = 1";
// A change stamps the key's own and its tree's stamp, and the tree stamp of every key above it.
constexpr const char* kStampOwnNames =
    "UPDATE keys SET own_names = ?2, tree_names = ?2 WHERE id = ?1";
constexpr const char* kStampTreeNames = "UPDATE keys SET tree_names = ?2 WHERE id = ?1";
constexpr const char* kStampOwnValues =
    "UPDATE keys SET own_values = ?2, tree_values = ?2 WHERE id = ?1";
constexpr const char* kStampTreeValues = "UPDATE keys SET tree_values = ?2 WHERE id = ?1";
constexpr const char* kDepthOf = R"sql(
WITH RECURSIVE up(id, depth) AS (
    SELECT ?1, 0 UNION ALL SELECT k.parent, up.depth + 1 FROM keys k JOIN up ON k.id = up.id
    WHERE k.parent IS NOT NULL)
SELECT max(depth) FROM up)sql";
constexpr const char* kInsertKey =
    "INSERT INTO keys(parent, name, volatile, own_names, own_values, tree_names, tree_values) "
    "VALUES (?1, ?2, ?3, ?4, ?4, ?4, ?4)";
constexpr const char* kDeleteKey = "DELETE FROM keys WHERE id = ?1";
constexpr const char* kDeleteChildren = "DELETE FROM keys WHERE parent = ?1";
constexpr const char* kDeleteValues = "DELETE FROM vals WHERE key = ?1";
constexpr const char* kEnumerateKey =
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY name COLLATE NOCASE LIMIT 1 OFFSET ?2";
constexpr const char* kQueryValue =
    "SELECT type, data FROM vals WHERE key = ?1 AND name = ?2 COLLATE NOCASE";
constexpr const char* kEnumerateValue =
    "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2";
constexpr const char* kSetValue =
    "INSERT INTO vals(key, name, type, data) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(key, name COLLATE NOCASE) DO UPDATE SET type = excluded.type, data = "
    "excluded.data";
constexpr const char* kDeleteValue = "DELETE FROM vals WHERE key = ?1 AND name = ?2 COLLATE NOCASE";
constexpr const char* kVolatileTops =
    "SELECT id FROM keys WHERE volatile <> 0 AND parent IN (SELECT id FROM keys WHERE volatile = "
    "0)";
constexpr const char* kStamps =
    "SELECT own_names, own_values, tree_names, tree_values FROM keys WHERE id = ?1";

// The folder below a shared store's folder that holds its database, its log and the log's index.
constexpr const char* kPrivateFolder = "private";

// How often a copy that is replaced while it is being opened is tried again.
constexpr int kReplacedOpens = 8;

// How long a writer waits for another that lays the database out.
constexpr std::chrono::milliseconds kFolderWait{1000};

// How often files found damaged are read again when they changed while they were read.
constexpr int kLooks = 3;

// The header bytes that tell whether a database keeps a write-ahead log (2) or not (1).
constexpr std::size_t kWriteVersion = 18;
constexpr std::size_t kReadVersion = 19;

bool CanAccess(const std::string& path, int mode) {
    return faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

// Whether anything stands at the path (a symbolic link is not followed).
bool FileExists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// The private folder, made when missing: a folder (no symbolic link) that nobody but its owner
// may enter.
std::uint32_t EnsurePrivateFolder(const std::string& folder) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return ErrorFromErrno(errno);
    }
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0) {
        return ErrorFromErrno(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        return ERROR_DIRECTORY;
    }
    if ((info.st_mode & 07777) != 0700 && info.st_uid == geteuid() &&
        chmod(folder.c_str(), 0700) != 0) {
        return ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
}

// Holds the private folder's lock in *held, waiting at most as long as SQLite waits for a busy
// store. Only the store's writers may open the folder.
std::uint32_t HoldFolder(const std::string& folder, Descriptor* held) {
    *held = Descriptor(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held->Valid()) {
        return ErrorFromErrno(errno);
    }
    const auto deadline = std::chrono::steady_clock::now() + kFolderWait;
    while (flock(held->Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return ErrorFromErrno(errno);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return ERROR_BUSY;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ERROR_SUCCESS;
}

// Removes a temporary database and what SQLite left beside it when the scope ends.
struct RemovedFiles {
    explicit RemovedFiles(std::string file) : file(std::move(file)) {}
    ~RemovedFiles() { RemoveStoreFiles(file); }
    RemovedFiles(const RemovedFiles&) = delete;
    RemovedFiles& operator=(const RemovedFiles&) = delete;
    const std::string file;
};

std::uint32_t OneInt(SqliteDatabase& db, const char* sql, std::int64_t id, std::int64_t* value) {
    SqliteQuery query(db, sql);
    const int result = query.Bind(id).Step();
    if (result == SQLITE_ROW) {
        *value = query.Int(0);
        return ERROR_SUCCESS;
    }
    return result == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : ErrorFromSqlite(result);
}

int Changes(SqliteDatabase& db) {
    return sqlite3_changes(db.Handle());
}

}  // namespace

struct KeyStore::Stamps {
    std::int64_t ownNames = 0;
    std::int64_t ownValues = 0;
    std::int64_t treeNames = 0;
    std::int64_t treeValues = 0;
};

KeyStore::KeyStore(Location location, std::string file, std::unique_ptr<SqliteDatabase> db,
                   bool writable, bool standIn)
    : location_(std::move(location)),
      file_(std::move(file)),
      writable_(writable),
      standIn_(standIn),
      publishes_(location_.shared && writable && !standIn),
      readsCopy_(location_.shared && !writable && !standIn),
      spacesCopies_(publishes_ && location_.hardware),
      db_(std::move(db)) {}

KeyStore::~KeyStore() {
    {
        std::lock_guard guard(lock_);
        ending_ = true;
    }
    copyWake_.notify_all();
    if (copier_.joinable()) {
        copier_.join();
    }
    PutOutCopyDue();
}

void KeyStore::PutOutCopyDue() {
    std::lock_guard guard(lock_);
    if (copyDue_) {
        copyDue_ = false;
        PutOutCopy();
    }
}

std::string KeyStore::PrivateFolder(const Location& location) {
    return location.folder + "/" + kPrivateFolder;
}

std::string KeyStore::FileOf(const Location& location) {
    const std::string copy = location.folder + "/" + location.fileName;
    if (!location.shared) {
        return copy;
    }
    if (!CanAccess(location.folder, W_OK | X_OK)) {
        return copy;
    }
    const std::string file = PrivateFolder(location) + "/" + location.fileName;
    return FileExists(file) || !FileExists(copy) ? file : copy;
}

std::string KeyStore::Folder() const {
    return publishes_ ? PrivateFolder(location_) : location_.folder;
}

std::uint32_t KeyStore::Open(const Location& location, std::shared_ptr<KeyStore>* store) {
    // A reader may be unable to create the folder; it then finds no database below. Nothing is
    // written in a folder reached through a link or one another user may change (EnsureFolder
    // refuses those): its store is read as any reader's is.
    const bool ownFolder =
        location.mayCreate && EnsureFolder(location.folder, location.folderMode) == ERROR_SUCCESS;
    const bool folderWritable =
        (ownFolder || !location.mayCreate) && CanAccess(location.folder, W_OK | X_OK);
    if (!location.shared) {
        return OpenOwn(location, folderWritable, store);
    }
    return folderWritable ? OpenShared(location, store) : OpenCopy(location, store);
}

std::uint32_t KeyStore::OpenOwn(const Location& location, bool folderWritable,
                                std::shared_ptr<KeyStore>* store) {
    const std::string file = location.folder + "/" + location.fileName;
    struct stat info {};
    const bool exists = lstat(file.c_str(), &info) == 0;
    const bool mayWrite = folderWritable && (!exists || CanAccess(file, R_OK | W_OK));
    if (!exists && (!mayWrite || !location.mayCreate)) {
        return OpenStandIn(location, store);
    }
    if (!exists) {
        const std::uint32_t error = CreateInPlace(location, file, location.fileMode);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    return OpenFile(location, file, mayWrite, exists ? Origin::Found : Origin::Made, store);
}

// A writer of a shared store: its database in the private folder, made (or taken over from the
// file that stands in the store's folder) when it is missing.
std::uint32_t KeyStore::OpenShared(const Location& location, std::shared_ptr<KeyStore>* store) {
    const std::string folder = PrivateFolder(location);
    std::uint32_t error = EnsurePrivateFolder(folder);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    const std::string file = folder + "/" + location.fileName;
    const std::string copy = location.folder + "/" + location.fileName;
    if (FileExists(file)) {
        return OpenFile(location, file, true, Origin::Found, store);
    }
    Origin origin = Origin::Found;
    {
        // One writer at a time lays the database out. A log beside the missing one (moved aside,
        // say, without it) belongs to no database now: SQLite would play it into the new one, so
        // it is put aside under a name of its own.
        Descriptor held;
        if ((error = HoldFolder(folder, &held)) != ERROR_SUCCESS) {
            return error;
        }
        if (!FileExists(file)) {
            PutAsideFilesBeside(file);
            origin = FileExists(copy) ? Origin::TakenOver : Origin::Made;
            error = origin == Origin::TakenOver ? TakeOver(location, copy, file)
                                                : CreateInPlace(location, file, 0600);
        }
    }
    return error != ERROR_SUCCESS ? error : OpenFile(location, file, true, origin, store);
}

std::uint32_t KeyStore::OpenFile(const Location& location, const std::string& file, bool mayWrite,
                                 Origin origin, std::shared_ptr<KeyStore>* store) {
    struct stat info {};
    if (lstat(file.c_str(), &info) != 0) {
        return ErrorFromErrno(errno);
    }
    if (S_ISREG(info.st_mode) && info.st_size == 0) {
        // What a crash or a full disk leaves: damage like any other, never laid out afresh over
        // what the user may still want back. A reader takes it for a store being created.
        return mayWrite ? ERROR_REGISTRY_CORRUPT : OpenStandIn(location, store);
    }
    std::uint32_t error = ERROR_SUCCESS;
    if (mayWrite && origin == Origin::Found && (error = Judge(location, file)) != ERROR_SUCCESS) {
        return error;
    }
    std::unique_ptr<SqliteDatabase> db;
    const auto mode = mayWrite ? SqliteDatabase::Mode::ReadWrite : SqliteDatabase::Mode::ReadOnly;
    if ((error = SqliteDatabase::Open(file, mode, &db)) != ERROR_SUCCESS) {
        return error;
    }
    std::shared_ptr<KeyStore> opened(new KeyStore(location, file, std::move(db), mayWrite, false));
    error = opened->Prepare();
    if (error == ERROR_SUCCESS && mayWrite) {
        error = opened->UseWriteAheadLog();
    }
    if (error == ERROR_FILE_NOT_FOUND && !mayWrite) {
        // The writer that creates it has not laid out the tables yet.
        return OpenStandIn(location, store);
    }
    if (error == ERROR_SUCCESS && opened->publishes_ &&
        (origin == Origin::TakenOver || !opened->CopyIsCurrent())) {
        // Other users read nothing but the copy: it must hold what the database holds before
        // anything else happens (the copy a crash kept from being put out, or none yet).
        std::lock_guard guard(opened->lock_);
        error = opened->Publish();
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    *store = std::move(opened);
    return ERROR_SUCCESS;
}

// Another user of a shared store reads the copy that its writers put out.
std::uint32_t KeyStore::OpenCopy(const Location& location, std::shared_ptr<KeyStore>* store) {
    const std::string copy = location.folder + "/" + location.fileName;
    std::unique_ptr<SqliteDatabase> db;
    struct stat opened {};
    std::uint32_t error = OpenImmutable(copy, &db, &opened);
    if (error == ERROR_FILE_NOT_FOUND) {
        return OpenStandIn(location, store);
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::shared_ptr<KeyStore> reader(new KeyStore(location, copy, std::move(db), false, false));
    reader->copyDevice_ = opened.st_dev;
    reader->copyInode_ = opened.st_ino;
    error = reader->Prepare();
    if (error == ERROR_FILE_NOT_FOUND) {
        // What an earlier release left while it laid the tables out.
        return OpenStandIn(location, store);
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    *store = std::move(reader);
    return ERROR_SUCCESS;
}

// Opens the copy without a lock; *opened is the file it opened (the copy that was in place both
// before and after the open). ERROR_FILE_NOT_FOUND when there is none, or only an empty file.
std::uint32_t KeyStore::OpenImmutable(const std::string& file, std::unique_ptr<SqliteDatabase>* db,
                                      struct stat* opened) {
    for (int attempt = 0; attempt < kReplacedOpens; ++attempt) {
        struct stat before {};
        if (lstat(file.c_str(), &before) != 0) {
            return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND
                                                       : ErrorFromErrno(errno);
        }
        if (S_ISREG(before.st_mode) && before.st_size == 0) {
            return ERROR_FILE_NOT_FOUND;
        }
        const std::uint32_t error = SqliteDatabase::Open(file, SqliteDatabase::Mode::Immutable, db);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        if (lstat(file.c_str(), opened) == 0 && opened->st_dev == before.st_dev &&
            opened->st_ino == before.st_ino) {
            return ERROR_SUCCESS;
        }
    }
    return ERROR_BUSY;  // replaced again and again while it was being opened
}

std::uint32_t KeyStore::CreateInPlace(const Location& location, const std::string& file,
                                      unsigned mode) {
    const std::string folder = file.substr(0, file.rfind('/'));
    const std::string temporary = TemporaryFile(folder, location.fileName, "new");
    std::uint32_t error = ERROR_SUCCESS;
    {
        std::unique_ptr<SqliteDatabase> db;
        error = SqliteDatabase::Open(temporary, SqliteDatabase::Mode::ReadWrite, &db);
        if (error == ERROR_SUCCESS) {
            KeyStore laidOut(location, temporary, std::move(db), true, false);
            error = laidOut.Prepare();
            if (error == ERROR_SUCCESS) {
                error = laidOut.SwitchToWriteAheadLog();
            }
        }
    }
    if (error == ERROR_SUCCESS && chmod(temporary.c_str(), mode) != 0) {
        error = ErrorFromErrno(errno);
    }
    // Another process may have linked its own store first: that one is taken.
    if (error == ERROR_SUCCESS && link(temporary.c_str(), file.c_str()) != 0 && errno != EEXIST) {
        error = ErrorFromErrno(errno);
    }
    RemoveStoreFiles(temporary);
    return error;
}

std::uint32_t KeyStore::TakeOver(const Location& location, const std::string& from,
                                 const std::string& file) {
    const std::string scratch = TemporaryFile(PrivateFolder(location), location.fileName, "taken");
    const RemovedFiles removed(scratch);
    std::uint32_t error = CopyWhole(location, from, scratch);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (link(scratch.c_str(), file.c_str()) != 0 && errno != EEXIST) {
        return ErrorFromErrno(errno);
    }
    // What lay beside the file belongs to the earlier release's database, never to the copy that
    // takes its place.
    RemoveFilesBeside(from);
    return ERROR_SUCCESS;
}

std::uint32_t KeyStore::Judge(const Location& location, const std::string& file) {
    const std::string scratch =
        TemporaryFile(file.substr(0, file.rfind('/')), location.fileName, "judged");
    const RemovedFiles removed(scratch);
    const std::uint32_t error = CopyWhole(location, file, scratch);
    // Changed under every look: a writer is at work on it, whose SQLite keeps it whole.
    return error == ERROR_BUSY ? ERROR_SUCCESS : error;
}

std::uint32_t KeyStore::CopyWhole(const Location& location, const std::string& from,
                                  const std::string& scratch) {
    for (int look = 0; look < kLooks; ++look) {
        StoreFileImage image;
        std::uint32_t error = ReadStoreFiles(from, &image);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        RemoveStoreFiles(scratch);  // what an earlier look made of it
        if ((error = MakeWhole(location, image, scratch)) != ERROR_REGISTRY_CORRUPT) {
            return error;
        }
        StoreFileImage again;
        if (ReadStoreFiles(from, &again) == ERROR_SUCCESS && again == image) {
            return ERROR_REGISTRY_CORRUPT;
        }
    }
    return ERROR_BUSY;
}

std::uint32_t KeyStore::MakeWhole(const Location& location, const StoreFileImage& image,
                                  const std::string& scratch) {
    if (image.main.empty()) {
        return ERROR_REGISTRY_CORRUPT;  // what a crash or a full disk leaves
    }
    std::uint32_t error = WriteStoreFiles(image, scratch);
    std::unique_ptr<SqliteDatabase> db;
    if (error != ERROR_SUCCESS ||
        (error = SqliteDatabase::Open(scratch, SqliteDatabase::Mode::ReadWrite, &db)) !=
            ERROR_SUCCESS) {
        return error;
    }
    // Opened and closed again: whatever its logs hold is then in the file itself.
    KeyStore copy(location, scratch, std::move(db), true, false);
    std::string check;
    if ((error = copy.db_->Execute("PRAGMA synchronous = OFF")) != ERROR_SUCCESS ||
        (error = copy.Prepare()) != ERROR_SUCCESS ||
        (error = copy.OneText("PRAGMA quick_check", &check)) != ERROR_SUCCESS) {
        return error;
    }
    return check == "ok" ? copy.SwitchToWriteAheadLog() : ERROR_REGISTRY_CORRUPT;
}

std::uint32_t KeyStore::OpenStandIn(const Location& location, std::shared_ptr<KeyStore>* store) {
    std::unique_ptr<SqliteDatabase> db;
    std::uint32_t error = SqliteDatabase::Open("", SqliteDatabase::Mode::Memory, &db);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::shared_ptr<KeyStore> standIn(new KeyStore(location, "", std::move(db), false, true));
    error = standIn->CreateSchema();
    if (error != ERROR_SUCCESS) {
        return error;
    }
    *store = std::move(standIn);
    return ERROR_SUCCESS;
}

std::uint32_t KeyStore::Prepare() {
    const std::uint32_t error = db_->Execute("PRAGMA foreign_keys = ON");
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::int64_t version = 0;
    {
        SqliteQuery query(*db_, "PRAGMA user_version");
        const int result = query.Step();
        if (result != SQLITE_ROW) {
            return ErrorFromSqlite(result);
        }
        version = query.Int(0);
    }
    if (version > kSchemaVersion) {
        return ERROR_BADDB;  // written by a newer release: left as it is
    }
    if (version == kSchemaVersion) {
        return ERROR_SUCCESS;
    }
    return writable_ ? CreateSchema() : ERROR_FILE_NOT_FOUND;
}

// A writer keeps the store in write-ahead logging: readers and the writer then go side by side,
// and no reader holds a write back, however long its transaction. The log stays small (see
// kCheckpointPages), from the open on: whatever an earlier run left in it goes into the database
// first. Every commit of a durable store reaches the disk; the hardware store is rebuilt at every
// service start, so a commit there only has to reach the other processes.
std::uint32_t KeyStore::UseWriteAheadLog() {
    sqlite3_wal_hook(db_->Handle(), &KeyStore::AfterCommit, this);
    std::uint32_t error = SwitchToWriteAheadLog();
    if (error != ERROR_SUCCESS ||
        (error = db_->Execute(location_.hardware ? "PRAGMA synchronous = OFF"
                                                 : "PRAGMA synchronous = FULL")) != ERROR_SUCCESS ||
        (error = db_->Execute(kLogSizeLimit)) != ERROR_SUCCESS) {
        return error;
    }
    EmptyLog();
    return ERROR_SUCCESS;
}

// Copies the log into the database and empties it, without waiting for anyone: a reader that
// holds an earlier state keeps the part it needs, and the next commit tries again.
void KeyStore::EmptyLog() {
    const SqliteNoWait noWait(*db_);
    sqlite3_wal_checkpoint_v2(db_->Handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// Copies the log into the database as far as no reader needs it, without waiting for anyone.
void KeyStore::CopyLog() {
    sqlite3_wal_checkpoint_v2(db_->Handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

// A commit's last change of the files (a page of the log) comes before the commit is seen by
// readers, so watchers in other processes that looked at once found nothing new. Closing the log
// written now tells them to look again.
int KeyStore::AfterCommit(void* store, sqlite3*, const char*, int pages) {
    auto* self = static_cast<KeyStore*>(store);
    const std::string log = self->file_ + "-wal";
    const int fd = open(log.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        close(fd);
    }
    if (pages >= kCheckpointPages) {
        self->EmptyLog();
    } else if (pages >= kCopyLogPages) {
        self->CopyLog();
    }
    return SQLITE_OK;
}

// A store kept with a rollback journal (by an earlier release, or one just laid out) changes to
// write-ahead logging in its header; a sound one only, as a writer's opens judge it first. A
// switch that another process's lock keeps out is refused as busy.
std::uint32_t KeyStore::SwitchToWriteAheadLog() {
    std::string mode;
    std::uint32_t error = OneText("PRAGMA journal_mode", &mode);
    if (error != ERROR_SUCCESS || mode == "wal") {
        return error;
    }
    if ((error = OneText("PRAGMA journal_mode = WAL", &mode)) != ERROR_SUCCESS) {
        return error;
    }
    return mode == "wal" ? ERROR_SUCCESS : ERROR_BUSY;
}

// The first column of the statement's first row (empty without one).
std::uint32_t KeyStore::OneText(const char* sql, std::string* text) {
    SqliteQuery query(*db_, sql);
    const int result = query.Step();
    text->assign(result == SQLITE_ROW ? query.Text(0) : std::string_view());
    return result == SQLITE_ROW ? ERROR_SUCCESS : ErrorFromSqlite(result);
}

std::uint32_t KeyStore::CreateSchema() {
    SqliteTransaction transaction(*db_, SqliteTransaction::Kind::Write);
    if (transaction.Status() != ERROR_SUCCESS) {
        return transaction.Status();
    }
    const std::uint32_t error = db_->Execute(kSchema);
    return error != ERROR_SUCCESS ? error : transaction.Commit();
}

// ---- The copy for other users ---------------------------------------------------------------

std::uint32_t KeyStore::Publish() {
    if (!publishes_) {
        return ERROR_SUCCESS;
    }
    // Taken by one writer at a time, and no other process commits meanwhile: of the copies that
    // the writers put out, the one that lands last holds every change that came before it.
    SqliteTransaction hold(*db_, SqliteTransaction::Kind::Write);
    if (hold.Status() != ERROR_SUCCESS) {
        return hold.Status();
    }
    SqliteImage image;
    std::size_t size = 0;
    const std::uint32_t error = db_->Image(&image, &size);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (size > kReadVersion) {
        // Marked as a database without a log: whoever opens the copy the ordinary way reads it as
        // it is, and looks for no log beside it.
        image.get()[kWriteVersion] = 1;
        image.get()[kReadVersion] = 1;
    }
    // Not synced: the change itself is durable in the database, and a copy that a crash left
    // behind or cut is put out again by the next writer that opens the store (CopyIsCurrent).
    return ReplaceFile(TemporaryFile(PrivateFolder(location_), location_.fileName, "copy"),
                       location_.folder + "/" + location_.fileName, image.get(), size,
                       location_.fileMode);
}

bool KeyStore::CopyIsCurrent() {
    std::int64_t sequence = 0;
    std::unique_ptr<SqliteDatabase> copy;
    struct stat opened {};
    if (ReadSequence(&sequence) != ERROR_SUCCESS ||
        OpenImmutable(location_.folder + "/" + location_.fileName, &copy, &opened) !=
            ERROR_SUCCESS ||
        (opened.st_mode & 07777) != location_.fileMode) {
        return false;
    }
    SqliteQuery query(*copy, kReadSequence);
    return query.Step() == SQLITE_ROW && query.Int(0) == sequence;
}

std::uint32_t KeyStore::FollowCopy() {
    struct stat now {};
    if (!readsCopy_ || lstat(file_.c_str(), &now) != 0 ||
        (now.st_dev == copyDevice_ && now.st_ino == copyInode_)) {
        return ERROR_SUCCESS;  // a copy that is gone keeps being read as it was
    }
    std::unique_ptr<SqliteDatabase> db;
    struct stat opened {};
    const std::uint32_t error = OpenImmutable(file_, &db, &opened);
    if (error != ERROR_SUCCESS) {
        return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
    }
    db_ = std::move(db);
    copyDevice_ = opened.st_dev;
    copyInode_ = opened.st_ino;
    return Prepare();
}

KeyPtr KeyStore::Root() {
    std::lock_guard guard(rootLock_);
    if (!root_) {
        root_ = std::make_shared<RegistryKey>(shared_from_this(), kRootId,
                                              writable_ ? KEY_ALL_ACCESS : KEY_READ);
    }
    return root_;
}

// ---- Helpers under lock_ ----------------------------------------------------------------------

std::uint32_t KeyStore::Lookup(std::int64_t parent, std::string_view name, std::int64_t* id) {
    SqliteQuery query(*db_, kLookup);
    const int result = query.Bind(parent).Bind(name).Step();
    if (result == SQLITE_ROW) {
        *id = query.Int(0);
        return ERROR_SUCCESS;
    }
    return result == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : ErrorFromSqlite(result);
}

std::uint32_t KeyStore::Exists(std::int64_t id) {
    std::int64_t one = 0;
    const std::uint32_t error = OneInt(*db_, kExists, id, &one);
    return error == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : error;
}

// Follows the path as far as it exists: *found components were found, *id is the last key
// reached. ERROR_FILE_NOT_FOUND when the path ends early, ERROR_KEY_DELETED when `parent` is gone.
std::uint32_t KeyStore::Walk(std::int64_t parent, const Path& path, std::size_t* found,
                             std::int64_t* id) {
    *found = 0;
    *id = parent;
    for (const std::string_view name : path) {
        std::int64_t child = 0;
        const std::uint32_t error = Lookup(*id, name, &child);
        if (error == ERROR_FILE_NOT_FOUND && *found == 0) {
            const std::uint32_t exists = Exists(parent);
            return exists == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : exists;
        }
        if (error != ERROR_SUCCESS) {
            return error;
        }
        *id = child;
        ++*found;
    }
    return path.empty() ? Exists(parent) : ERROR_SUCCESS;
}

std::uint32_t KeyStore::NextSequence(std::int64_t* sequence) {
    {
        SqliteQuery bump(*db_, kBumpSequence);
        const std::uint32_t error = bump.Run();
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    return ReadSequence(sequence);
}

std::uint32_t KeyStore::Stamp(std::int64_t id, Change change, std::int64_t sequence) {
    const bool names = change == Change::Names;
    std::int64_t key = id;
    // The tree is at most kMaxKeyDepth deep below the root; a longer way up is a damaged store.
    for (std::size_t level = 0; level <= kMaxKeyDepth + 1; ++level) {
        const char* stamp = level == 0 ? (names ? kStampOwnNames : kStampOwnValues)
                                       : (names ? kStampTreeNames : kStampTreeValues);
        std::uint32_t error = SqliteQuery(*db_, stamp).Bind(key).Bind(sequence).Run();
        if (error != ERROR_SUCCESS) {
            return error;
        }
        std::int64_t parent = 0;
        error = OneInt(*db_, kParentOf, key, &parent);
        if (error == ERROR_FILE_NOT_FOUND || (error == ERROR_SUCCESS && parent == 0)) {
            return ERROR_SUCCESS;  // the root (its parent is NULL), or a key that is gone
        }
        if (error != ERROR_SUCCESS) {
            return error;
        }
        key = parent;
    }
    return ERROR_REGISTRY_CORRUPT;
}

std::uint32_t KeyStore::VolatileOf(std::int64_t id, int* kind) {
    std::int64_t value = 0;
    const std::uint32_t error = OneInt(*db_, kVolatileOf, id, &value);
    *kind = static_cast<int>(value);
    return error == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : error;
}

std::uint32_t KeyStore::DepthOf(std::int64_t id, std::size_t* depth) {
    std::int64_t value = 0;
    const std::uint32_t error = OneInt(*db_, kDepthOf, id, &value);
    *depth = static_cast<std::size_t>(value);
    return error;
}

std::uint32_t KeyStore::InsertKey(std::int64_t parent, std::string_view name, int volatileKind,
                                  std::int64_t sequence, std::int64_t* id) {
    SqliteQuery query(*db_, kInsertKey);
    const std::uint32_t error =
        query.Bind(parent).Bind(name).Bind(volatileKind).Bind(sequence).Run();
    *id = sqlite3_last_insert_rowid(db_->Handle());
    return error;
}

// Inside a write transaction: creates what is missing of the path below `parent`.
std::uint32_t KeyStore::CreateMissing(std::int64_t parent, const Path& path, bool volatileKey,
                                      std::int64_t* id) {
    std::size_t found = 0;
    std::uint32_t error = Walk(parent, path, &found, id);
    if (error != ERROR_FILE_NOT_FOUND) {
        return error;
    }
    std::size_t depth = 0;
    int kind = kKept;
    if ((error = DepthOf(*id, &depth)) != ERROR_SUCCESS ||
        (error = VolatileOf(*id, &kind)) != ERROR_SUCCESS) {
        return error;
    }
    if (depth + (path.size() - found) > kMaxKeyDepth) {
        return ERROR_INVALID_PARAMETER;
    }
    std::int64_t sequence = 0;
    if ((error = NextSequence(&sequence)) != ERROR_SUCCESS ||
        (error = Stamp(*id, Change::Names, sequence)) != ERROR_SUCCESS) {
        return error;
    }
    for (std::size_t i = found; i < path.size(); ++i) {
        if (location_.hardware ||
            (location_.machine && *id == kRootId && EqualsNoCase(path[i], "HARDWARE"))) {
            kind = kHardware;
        } else if (kind != kHardware) {
            if (!volatileKey && kind == kVolatile) {
                return ERROR_CHILD_MUST_BE_VOLATILE;
            }
            kind = volatileKey ? kVolatile : kKept;
        }
        if ((error = InsertKey(*id, path[i], kind, sequence, id)) != ERROR_SUCCESS) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

// Inside a write transaction: deletes a key with everything below it.
std::uint32_t KeyStore::RemoveKey(std::int64_t id, std::int64_t parent) {
    std::int64_t sequence = 0;
    std::uint32_t error = NextSequence(&sequence);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    SqliteQuery query(*db_, kDeleteKey);
    if ((error = query.Bind(id).Run()) != ERROR_SUCCESS) {
        return error;
    }
    return Stamp(parent, Change::Names, sequence);
}

// Inside a write transaction: deletes a key's subkeys and values, keeping the key.
std::uint32_t KeyStore::EmptyKey(std::int64_t id) {
    std::int64_t sequence = 0;
    std::uint32_t error = NextSequence(&sequence);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    const struct {
        const char* sql;
        Change change;
    } steps[] = {{kDeleteChildren, Change::Names}, {kDeleteValues, Change::Values}};
    for (const auto& step : steps) {
        SqliteQuery query(*db_, step.sql);
        if ((error = query.Bind(id).Run()) != ERROR_SUCCESS) {
            return error;
        }
        if (Changes(*db_) > 0 && (error = Stamp(id, step.change, sequence)) != ERROR_SUCCESS) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

std::uint32_t KeyStore::ReadStamps(std::int64_t id, Stamps* stamps, bool* exists) {
    SqliteQuery query(*db_, kStamps);
    const int result = query.Bind(id).Step();
    *exists = result == SQLITE_ROW;
    if (result == SQLITE_ROW) {
        *stamps = Stamps{query.Int(0), query.Int(1), query.Int(2), query.Int(3)};
        return ERROR_SUCCESS;
    }
    return result == SQLITE_DONE ? ERROR_SUCCESS : ErrorFromSqlite(result);
}

std::uint32_t KeyStore::ReadSequence(std::int64_t* sequence) {
    SqliteQuery query(*db_, kReadSequence);
    const int result = query.Step();
    if (result != SQLITE_ROW) {
        return ErrorFromSqlite(result);
    }
    *sequence = query.Int(0);
    return ERROR_SUCCESS;
}

// ---- Keys ---------------------------------------------------------------------------------------

// Runs one write of the store under its lock in a transaction of its own, committed only when
// the write succeeds; a read-only store refuses every write.
template <typename Write>
std::uint32_t KeyStore::InWriteTransaction(Write&& write) {
    std::lock_guard guard(lock_);
    if (!writable_) {
        return ERROR_ACCESS_DENIED;
    }
    std::uint32_t error = ERROR_SUCCESS;
    {
        SqliteTransaction transaction(*db_, SqliteTransaction::Kind::Write);
        if (transaction.Status() != ERROR_SUCCESS) {
            return transaction.Status();
        }
        if ((error = write()) != ERROR_SUCCESS || (error = transaction.Commit()) != ERROR_SUCCESS) {
            return error;
        }
    }
    AfterChange();
    return ERROR_SUCCESS;
}

// The change stands whatever becomes of its copy: a copy that cannot be put out now is put out
// with the next change, or by the next writer that opens the store and finds it behind.
void KeyStore::AfterChange() {
    if (!spacesCopies_) {
        PutOutCopy();
        return;
    }
    if (!copyDue_ && CopyCredit(std::chrono::steady_clock::now()) >= 1) {
        copyCredit_ -= 1;
        PutOutCopy();
        return;
    }
    if (copyDue_) {
        return;  // goes out with the copy that waits already
    }
    copyDue_ = true;
    if (!copier_.joinable()) {
        try {
            copier_ = StartThread([this] {
                std::unique_lock lock(lock_);
                CopyWhenDue(lock);
            });
        } catch (const std::system_error&) {
            // No thread to wait with: this change goes out now, as every one did before.
            copyDue_ = false;
            PutOutCopy();
            return;
        }
    }
    copyWake_.notify_one();
}

void KeyStore::PutOutCopy() {
    [[maybe_unused]] const std::uint32_t published = Publish();
}

double KeyStore::CopyCredit(std::chrono::steady_clock::time_point now) {
    const std::chrono::duration<double> earned = now - credited_;
    copyCredit_ = std::min(kHardwareCopyBurst, copyCredit_ + earned / kHardwareCopyEvery);
    credited_ = now;
    return copyCredit_;
}

void KeyStore::CopyWhenDue(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        copyWake_.wait(lock, [this] { return copyDue_ || ending_; });
        if (ending_) {
            return;  // the destructor puts out what is due
        }
        const auto now = std::chrono::steady_clock::now();
        const double credit = CopyCredit(now);
        if (credit < 1) {
            const auto turn = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        (1 - credit) * kHardwareCopyEvery);
            copyWake_.wait_until(lock, turn, [this] { return ending_; });
            continue;
        }
        copyCredit_ -= 1;
        copyDue_ = false;
        PutOutCopy();
    }
}

std::uint32_t KeyStore::FindKey(std::int64_t parent, const Path& path, std::int64_t* id) {
    std::lock_guard guard(lock_);
    if (const std::uint32_t error = FollowCopy(); error != ERROR_SUCCESS) {
        return error;
    }
    std::size_t found = 0;
    return Walk(parent, path, &found, id);
}

std::uint32_t KeyStore::KeyExists(std::int64_t id) {
    std::lock_guard guard(lock_);
    if (const std::uint32_t error = FollowCopy(); error != ERROR_SUCCESS) {
        return error;
    }
    return Exists(id);
}

std::uint32_t KeyStore::CreateKey(std::int64_t parent, const Path& path, bool volatileKey,
                                  bool mayCreate, std::int64_t* id, bool* created) {
    std::lock_guard guard(lock_);
    if (const std::uint32_t error = FollowCopy(); error != ERROR_SUCCESS) {
        return error;
    }
    *created = false;
    std::size_t found = 0;
    std::uint32_t error = Walk(parent, path, &found, id);
    if (error != ERROR_FILE_NOT_FOUND) {
        return error;
    }
    if (!writable_ || !mayCreate) {
        return ERROR_ACCESS_DENIED;
    }
    SqliteTransaction transaction(*db_, SqliteTransaction::Kind::Write);
    if (transaction.Status() != ERROR_SUCCESS) {
        return transaction.Status();
    }
    if ((error = CreateMissing(parent, path, volatileKey, id)) != ERROR_SUCCESS ||
        (error = transaction.Commit()) != ERROR_SUCCESS) {
        return error;
    }
    *created = true;
    AfterChange();
    return ERROR_SUCCESS;
}

std::uint32_t KeyStore::DeleteKey(std::int64_t parent, const Path& path) {
    return InWriteTransaction([&]() -> std::uint32_t {
        std::size_t found = 0;
        std::int64_t id = 0;
        std::uint32_t error = Walk(parent, path, &found, &id);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        if (id == kRootId) {
            return ERROR_ACCESS_DENIED;
        }
        std::int64_t child = 0;
        error = OneInt(*db_, kHasChildren, id, &child);
        if (error != ERROR_FILE_NOT_FOUND) {
            return error == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : error;
        }
        std::int64_t above = 0;
        if ((error = OneInt(*db_, kParentOf, id, &above)) != ERROR_SUCCESS ||
            (error = RemoveKey(id, above)) != ERROR_SUCCESS) {
            return error;
        }
        return ERROR_SUCCESS;
    });
}

std::uint32_t KeyStore::DeleteTree(std::int64_t parent, const Path& path) {
    return InWriteTransaction([&]() -> std::uint32_t {
        std::size_t found = 0;
        std::int64_t id = 0;
        std::uint32_t error = Walk(parent, path, &found, &id);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        if (path.empty()) {
            error = EmptyKey(id);
        } else {
            std::int64_t above = 0;
            if ((error = OneInt(*db_, kParentOf, id, &above)) == ERROR_SUCCESS) {
                error = RemoveKey(id, above);
            }
        }
        return error;
    });
}

std::uint32_t KeyStore::EnumerateKey(std::int64_t id, std::uint32_t index, const NameOut& name) {
    std::lock_guard guard(lock_);
    if (const std::uint32_t error = FollowCopy(); error != ERROR_SUCCESS) {
        return error;
    }
    SqliteQuery query(*db_, kEnumerateKey);
    const int result = query.Bind(id).Bind(static_cast<std::int64_t>(index)).Step();
    if (result == SQLITE_ROW) {
        return DeliverName(query.Text(0), name);
    }
    if (result != SQLITE_DONE) {
        return ErrorFromSqlite(result);
    }
    const std::uint32_t exists = Exists(id);
    return exists == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : exists;
}

// ---- Values -------------------------------------------------------------------------------------

std::uint32_t KeyStore::QueryValue(std::int64_t id, std::string_view name, const ValueOut& out) {
    std::lock_guard guard(lock_);
    if (const std::uint32_t error = FollowCopy(); error != ERROR_SUCCESS) {
        return error;
    }
    SqliteQuery query(*db_, kQueryValue);
    const int result = query.Bind(id).Bind(name).Step();
    if (result == SQLITE_ROW) {
        return DeliverValue(static_cast<std::uint32_t>(query.Int(0)), query.Blob(1), query.Size(1),
                            out);
    }
    if (result != SQLITE_DONE) {
        return ErrorFromSqlite(result);
    }
    const std::uint32_t exists = Exists(id);
    return exists == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : exists;
}

std::uint32_t KeyStore::EnumerateValue(std::int64_t id, std::uint32_t index, const NameOut& name,
                                       const ValueOut& out) {
    std::lock_guard guard(lock_);
    if (const std::uint32_t error = FollowCopy(); error != ERROR_SUCCESS) {
        return error;
    }
    SqliteQuery query(*db_, kEnumerateValue);
    const int result = query.Bind(id).Bind(static_cast<std::int64_t>(index)).Step();
    if (result == SQLITE_ROW) {
        const std::uint32_t error = DeliverName(query.Text(0), name);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        return DeliverValue(static_cast<std::uint32_t>(query.Int(1)), query.Blob(2), query.Size(2),
                            out);
    }
    if (result != SQLITE_DONE) {
        return ErrorFromSqlite(result);
    }
    const std::uint32_t exists = Exists(id);
    return exists == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : exists;
}

std::uint32_t KeyStore::SetValue(std::int64_t id, std::string_view name, std::uint32_t type,
                                 const std::uint8_t* data, std::uint32_t size) {
    return InWriteTransaction([&]() -> std::uint32_t {
        std::int64_t sequence = 0;
        std::uint32_t error = ERROR_SUCCESS;
        if ((error = Exists(id)) != ERROR_SUCCESS ||
            (error = NextSequence(&sequence)) != ERROR_SUCCESS) {
            return error;
        }
        SqliteQuery query(*db_, kSetValue);
        if ((error = query.Bind(id).Bind(name).Bind(type).BindBlob(data, size).Run()) !=
                ERROR_SUCCESS ||
            (error = Stamp(id, Change::Values, sequence)) != ERROR_SUCCESS) {
            return error;
        }
        return ERROR_SUCCESS;
    });
}

std::uint32_t KeyStore::DeleteValue(std::int64_t id, std::string_view name) {
    return InWriteTransaction([&]() -> std::uint32_t {
        std::uint32_t error = ERROR_SUCCESS;
        {
            SqliteQuery query(*db_, kDeleteValue);
            if ((error = query.Bind(id).Bind(name).Run()) != ERROR_SUCCESS) {
                return error;
            }
        }
        if (Changes(*db_) == 0) {
            error = Exists(id);
            return error == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : error;
        }
        std::int64_t sequence = 0;
        if ((error = NextSequence(&sequence)) != ERROR_SUCCESS ||
            (error = Stamp(id, Change::Values, sequence)) != ERROR_SUCCESS) {
            return error;
        }
        return ERROR_SUCCESS;
    });
}

std::uint32_t KeyStore::ClearVolatile() {
    return InWriteTransaction([&]() -> std::uint32_t {
        std::uint32_t error = ERROR_SUCCESS;
        if (location_.hardware) {
            std::int64_t id = 0;
            if ((error = EmptyKey(kRootId)) != ERROR_SUCCESS) {
                return error;
            }
            return CreateMissing(kRootId, {"DEVICEMAP"}, true, &id);
        }
        std::vector<std::int64_t> tops;
        {
            SqliteQuery query(*db_, kVolatileTops);
            int result = SQLITE_OK;
            while ((result = query.Step()) == SQLITE_ROW) {
                tops.push_back(query.Int(0));
            }
            if (result != SQLITE_DONE) {
                return ErrorFromSqlite(result);
            }
        }
        for (const std::int64_t id : tops) {
            std::int64_t above = 0;
            if ((error = OneInt(*db_, kParentOf, id, &above)) != ERROR_SUCCESS ||
                (error = RemoveKey(id, above)) != ERROR_SUCCESS) {
                return error;
            }
        }
        if (location_.machine) {
            std::int64_t id = 0;
            error = CreateMissing(kRootId, {"HARDWARE"}, true, &id);
            if (error != ERROR_SUCCESS) {
                return error;
            }
        }
        return ERROR_SUCCESS;
    });
}

// ---- Notification -------------------------------------------------------------------------------

bool KeyStore::HasNews(const KeyWatch& watch, const Stamps& stamps) const {
    if ((watch.filter & REG_NOTIFY_CHANGE_NAME) != 0 &&
        (watch.subtree ? stamps.treeNames : stamps.ownNames) > watch.baseline) {
        return true;
    }
    return (watch.filter & REG_NOTIFY_CHANGE_LAST_SET) != 0 &&
           (watch.subtree ? stamps.treeValues : stamps.ownValues) > watch.baseline;
}

std::uint32_t KeyStore::Arm(const KeyPtr& key, bool subtree, std::uint32_t filter, HANDLE event) {
    std::lock_guard guard(lock_);
    if (const std::uint32_t error = FollowCopy(); error != ERROR_SUCCESS) {
        return error;
    }
    Stamps stamps;
    bool exists = false;
    std::int64_t sequence = 0;
    {
        SqliteTransaction transaction(*db_, SqliteTransaction::Kind::Read);
        std::uint32_t error = transaction.Status();
        if (error != ERROR_SUCCESS ||
            (error = ReadStamps(key->id, &stamps, &exists)) != ERROR_SUCCESS ||
            (error = ReadSequence(&sequence)) != ERROR_SUCCESS) {
            return error;
        }
    }
    if (!exists) {
        return ERROR_KEY_DELETED;
    }
    // As with every overlapped operation, the event is cleared as the wait is armed.
    ResetEventObject(event);
    KeyWatch& watch = key->watch;
    watch.subtree = subtree;
    watch.filter = filter;
    if (!watch.started) {
        watch.started = true;
        watch.baseline = sequence;
    } else if (HasNews(watch, stamps)) {
        watch.baseline = sequence;
        SetEventObject(event);
        return ERROR_SUCCESS;
    }
    watch.events.push_back(event);
    if (std::find(armed_.begin(), armed_.end(), key) == armed_.end()) {
        armed_.push_back(key);
    }
    return ERROR_SUCCESS;
}

void KeyStore::Release(RegistryKey& key) {
    std::lock_guard guard(lock_);
    for (const HANDLE event : key.watch.events) {
        SetEventObject(event);
    }
    key.watch.events.clear();
    std::erase_if(armed_, [&key](const KeyPtr& armed) { return armed.get() == &key; });
}

// While a connection commits, its rollback journal lies beside the database. A read then would
// hold the commit back (the writer waits for every reader to finish before it writes the file)
// and wait itself in SQLite's busy handler with lock_ held, which every registry call of this
// process needs. The journal's removal ends the commit and wakes the watcher again.
bool KeyStore::OtherWriterCommitting() {
    if (standIn_) {
        return false;
    }
    const std::string journal = file_ + "-journal";
    if (access(journal.c_str(), F_OK) != 0) {
        journalSeen_.reset();
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!journalSeen_) {
        journalSeen_ = now;
    }
    return now - *journalSeen_ < kJournalPatience;
}

bool KeyStore::CheckArmed() {
    std::lock_guard guard(lock_);
    if (armed_.empty()) {
        return true;
    }
    if (OtherWriterCommitting() || FollowCopy() != ERROR_SUCCESS) {
        return false;
    }
    // A writer that still holds the file (it lets go right after removing its journal) is not
    // waited for here with lock_ held: the watcher tries again shortly.
    const SqliteNoWait noWait(*db_);
    SqliteTransaction transaction(*db_, SqliteTransaction::Kind::Read);
    std::int64_t sequence = 0;
    if (transaction.Status() != ERROR_SUCCESS || ReadSequence(&sequence) != ERROR_SUCCESS) {
        return false;
    }
    std::vector<KeyPtr> still;
    for (const KeyPtr& key : armed_) {
        Stamps stamps;
        bool exists = false;
        if (ReadStamps(key->id, &stamps, &exists) != ERROR_SUCCESS) {
            return false;
        }
        if (exists && !HasNews(key->watch, stamps)) {
            still.push_back(key);
            continue;
        }
        key->watch.baseline = sequence;
        for (const HANDLE event : key->watch.events) {
            SetEventObject(event);
        }
        key->watch.events.clear();
    }
    armed_ = std::move(still);
    return true;
}

}  // namespace platform::registry
