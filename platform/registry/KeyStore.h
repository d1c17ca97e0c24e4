// One root's keys and values in one SQLite database. Keys are rows with their parent; each write
// is one transaction that also stamps the changed key and its ancestors with the store's next
// change sequence, which is how notifications find out, in any process, what changed.
//
// HKEY_LOCAL_MACHINE is two stores: the durable machine store, whose every commit is synced to
// the disk, and the hardware store in the runtime folder, which holds the tree below HARDWARE
// (the device map that the service rebuilds at every start) and is never synced.
//
// Both are shared: every user reads them, only their writers (root, the user that owns their
// folder) change them. The files SQLite works on (the database, its log and the log's index,
// whose locks anyone who may open them can take) lie in a private folder below the store's
// folder that only the writers may enter. After every change a writer replaces the file in the
// store's folder with a copy of the database as it now is; other users read that copy, opened
// with no lock and no log, and open it again when it has been replaced. The hardware store's
// copies go out at once up to kHardwareCopyBurst in a row, and past that one every
// kHardwareCopyEvery while the changes go on (a plug of many ports writes a value for each):
// each copy is the whole database, so one per change made a long burst cost the square of its
// length.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/registry/RegistryKey.h"
#include "platform/registry/SqliteDatabase.h"
#include "platform/registry/StoreFiles.h"
#include "platform/registry/ValueOut.h"

namespace platform::registry {

class KeyStore : public std::enable_shared_from_this<KeyStore> {
public:
    struct Location {
        std::string folder;
        std::string fileName;
        unsigned folderMode;
        unsigned fileMode;
        bool machine;  // HKEY_LOCAL_MACHINE: HARDWARE is the mount of the hardware store
        // HKEY_LOCAL_MACHINE\HARDWARE: rebuilt at every service start, so its commits need
        // not reach the disk; every key in it is volatile.
        bool hardware = false;
        // False for another user's store: it is opened where it exists and never made (nor its
        // folder), so that no file of that user's ends up owned by this process's user.
        bool mayCreate = true;
        // Read by every user: the database lies in the private folder, and `fileName` in
        // `folder` (of `fileMode`) is the copy that the others read.
        bool shared = false;
    };
    using Path = std::vector<std::string_view>;
    static constexpr std::int64_t kRootId = 1;
    // The copies of the hardware store that may go out at once, one per change, and how often
    // one more may go out after those: the longest another user reads the device map behind
    // the last change of a long burst.
    static constexpr double kHardwareCopyBurst = 8;
    static constexpr std::chrono::milliseconds kHardwareCopyEvery{25};

    // Opens the database, read-write when this process may write it and read-only otherwise (a
    // shared store's copy for those that may not write it); when it does not exist and cannot be
    // created, an empty read-only store in memory stands in for it (IsStandIn) until the file
    // appears.
    static std::uint32_t Open(const Location& location, std::shared_ptr<KeyStore>* store);
    // The folder of a shared store's own files, which only its writers may enter.
    static std::string PrivateFolder(const Location& location);
    // The file that this process reads the location's store from: for a writer of a shared
    // store the database in the private folder, or the file in the store's folder while that
    // one is still to be taken over; the copy for every other user.
    static std::string FileOf(const Location& location);

    KeyStore(const KeyStore&) = delete;
    KeyStore& operator=(const KeyStore&) = delete;
    ~KeyStore();

    // Puts out the copy of a change that still waits for its turn (the process is ending).
    void PutOutCopyDue();

    const Location& Where() const { return location_; }
    // The folder of the file this store reads: where its changes show.
    std::string Folder() const;
    bool Writable() const { return writable_; }
    bool IsStandIn() const { return standIn_; }
    // The predefined root's handle state, one per store.
    KeyPtr Root();

    // Key operations below `parent`; ERROR_KEY_DELETED when `parent` is gone.
    std::uint32_t FindKey(std::int64_t parent, const Path& path, std::int64_t* id);
    std::uint32_t CreateKey(std::int64_t parent, const Path& path, bool volatileKey, bool mayCreate,
                            std::int64_t* id, bool* created);
    std::uint32_t DeleteKey(std::int64_t parent, const Path& path);
    std::uint32_t DeleteTree(std::int64_t parent, const Path& path);
    std::uint32_t KeyExists(std::int64_t id);
    std::uint32_t EnumerateKey(std::int64_t id, std::uint32_t index, const NameOut& name);

    std::uint32_t QueryValue(std::int64_t id, std::string_view name, const ValueOut& out);
    std::uint32_t EnumerateValue(std::int64_t id, std::uint32_t index, const NameOut& name,
                                 const ValueOut& out);
    std::uint32_t SetValue(std::int64_t id, std::string_view name, std::uint32_t type,
                           const std::uint8_t* data, std::uint32_t size);
    std::uint32_t DeleteValue(std::int64_t id, std::string_view name);

    // Removes all volatile keys. The machine store keeps an empty HARDWARE key (where the
    // hardware store is mounted), the hardware store an empty DEVICEMAP.
    std::uint32_t ClearVolatile();

    // Arms `event` on the handle, or sets it at once when the handle has news already.
    std::uint32_t Arm(const KeyPtr& key, bool subtree, std::uint32_t filter, HANDLE event);
    // Sets and drops the events armed on a handle that is being closed.
    void Release(RegistryKey& key);
    // Sets the events of armed handles whose keys changed. False when the store could not be
    // read just now (or another connection is in the middle of a commit) and the check should
    // be repeated.
    bool CheckArmed();

private:
    struct Stamps;
    enum class Change { Names, Values };

    // What became of a database file just before it is opened.
    enum class Origin { Found, Made, TakenOver };

    KeyStore(Location location, std::string file, std::unique_ptr<SqliteDatabase> db, bool writable,
             bool standIn);
    static std::uint32_t OpenStandIn(const Location& location, std::shared_ptr<KeyStore>* store);
    static std::uint32_t OpenOwn(const Location& location, bool folderWritable,
                                 std::shared_ptr<KeyStore>* store);
    static std::uint32_t OpenShared(const Location& location, std::shared_ptr<KeyStore>* store);
    static std::uint32_t OpenCopy(const Location& location, std::shared_ptr<KeyStore>* store);
    // Opens the database file (which exists) read-write, or read-only without `mayWrite`. One
    // that was found is judged first (Judge); one taken over puts out a fresh copy of a shared
    // store even when the one there seems current.
    static std::uint32_t OpenFile(const Location& location, const std::string& file, bool mayWrite,
                                  Origin origin, std::shared_ptr<KeyStore>* store);
    // Lays a new store out under a temporary name beside the file and links it into place, so
    // that no other process ever finds the file empty or half made; one that another process
    // linked first is kept.
    static std::uint32_t CreateInPlace(const Location& location, const std::string& file,
                                       unsigned mode);
    // Makes a shared store's database from the file in its folder that an earlier release kept
    // (or a copy whose database was lost): the file and its logs are copied into the private
    // folder, and the copy, made whole, is linked into place. What stands in the store's folder
    // is only read, so that no lock another user holds on it can keep this from happening.
    static std::uint32_t TakeOver(const Location& location, const std::string& from,
                                  const std::string& file);
    // A database found in place is judged on a copy of its files before this process opens it
    // to write: SQLite replays a log into the file it opens (or deletes it), and a store is laid
    // out over a file taken for empty, which must never happen to a damaged one. Answers
    // ERROR_REGISTRY_CORRUPT for one SQLite finds damaged, which is left as it is.
    static std::uint32_t Judge(const Location& location, const std::string& file);
    // Copies the database file and its logs as `scratch` and makes the copy whole (MakeWhole);
    // the files copied are only read. A verdict of damage holds for files that did not change
    // while they were read; ones that another writer changed meanwhile are read again, and
    // ERROR_BUSY answers files that changed under every look.
    static std::uint32_t CopyWhole(const Location& location, const std::string& from,
                                   const std::string& scratch);
    // Writes the image as `scratch` and opens it as a writer does: its logs are replayed into
    // it, it is checked through, and it is kept in write-ahead logging.
    static std::uint32_t MakeWhole(const Location& location, const StoreFileImage& image,
                                   const std::string& scratch);
    static std::uint32_t OpenImmutable(const std::string& file, std::unique_ptr<SqliteDatabase>* db,
                                       struct stat* opened);
    std::uint32_t Prepare();
    // Under lock_: replaces the copy that other users read with the database as it now is.
    std::uint32_t Publish();
    // Whether the copy holds what the database holds (its change sequence is the same).
    bool CopyIsCurrent();
    // Under lock_, for a reader of the copy: opens the copy again once it has been replaced.
    std::uint32_t FollowCopy();
    std::uint32_t UseWriteAheadLog();
    void EmptyLog();
    void CopyLog();
    static int AfterCommit(void* store, sqlite3* db, const char* name, int pages);
    std::uint32_t SwitchToWriteAheadLog();
    std::uint32_t OneText(const char* sql, std::string* text);
    std::uint32_t CreateSchema();
    template <typename Write>
    std::uint32_t InWriteTransaction(Write&& write);
    // Under lock_, after each committed change.
    void AfterChange();
    // Under lock_: Publish, whose failure the next change (or the next writer's open) makes good.
    void PutOutCopy();
    // Under lock_: the copy that waits for its turn, once that turn has come.
    void CopyWhenDue(std::unique_lock<std::mutex>& lock);
    // Under lock_: the copies that may go out now (kHardwareCopyBurst at most).
    double CopyCredit(std::chrono::steady_clock::time_point now);

    // Under lock_.
    std::uint32_t Lookup(std::int64_t parent, std::string_view name, std::int64_t* id);
    std::uint32_t Walk(std::int64_t parent, const Path& path, std::size_t* found, std::int64_t* id);
    std::uint32_t Exists(std::int64_t id);
    std::uint32_t NextSequence(std::int64_t* sequence);
    std::uint32_t Stamp(std::int64_t id, Change change, std::int64_t sequence);
    std::uint32_t VolatileOf(std::int64_t id, int* kind);
    std::uint32_t DepthOf(std::int64_t id, std::size_t* depth);
    std::uint32_t InsertKey(std::int64_t parent, std::string_view name, int volatileKind,
                            std::int64_t sequence, std::int64_t* id);
    std::uint32_t CreateMissing(std::int64_t parent, const Path& path, bool volatileKey,
                                std::int64_t* id);
    std::uint32_t RemoveKey(std::int64_t id, std::int64_t parent);
    std::uint32_t EmptyKey(std::int64_t id);
    std::uint32_t ReadStamps(std::int64_t id, Stamps* stamps, bool* exists);
    std::uint32_t ReadSequence(std::int64_t* sequence);
    bool HasNews(const KeyWatch& watch, const Stamps& stamps) const;
    bool OtherWriterCommitting();

    const Location location_;
    // The database file it reads (empty for a stand-in).
    const std::string file_;
    const bool writable_;
    const bool standIn_;
    // A shared store: a writer publishes the copy, every other process reads it.
    const bool publishes_;
    const bool readsCopy_;
    // The hardware store's writer spaces its copies (kHardwareCopyBurst, kHardwareCopyEvery); a
    // thread of its own, started at the first change that has to wait, puts out the one that
    // waits. Under lock_.
    const bool spacesCopies_;
    double copyCredit_ = kHardwareCopyBurst;
    std::chrono::steady_clock::time_point credited_ = std::chrono::steady_clock::now();
    bool copyDue_ = false;
    bool ending_ = false;
    std::condition_variable copyWake_;
    std::thread copier_;
    // The copy that db_ has open.
    dev_t copyDevice_ = 0;
    ino_t copyInode_ = 0;
    std::mutex lock_;
    std::unique_ptr<SqliteDatabase> db_;
    // Apart from lock_, which a durable commit holds while it syncs: every path from a root
    // starts at its key, and one into the hardware store passes the machine root.
    std::mutex rootLock_;
    KeyPtr root_;
    std::vector<KeyPtr> armed_;
    // Since when CheckArmed has seen the rollback journal beside the database without a break.
    std::optional<std::chrono::steady_clock::time_point> journalSeen_;
};

}  // namespace platform::registry
