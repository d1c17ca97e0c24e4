// A store's files on the disk: what SQLite keeps beside a database file, copies of them that
// leave the originals untouched, and the replacement of a file as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::registry {

// A database file with the logs beside it that hold part of its content: the write-ahead log and
// the rollback journal, each empty when absent. The log's index (-shm) is not part of it: SQLite
// builds it again from the log.
struct StoreFileImage {
    std::string main;
    std::string log;
    std::string journal;
    bool operator==(const StoreFileImage&) const = default;
};

// Reads the file and its logs without changing or locking anything: ERROR_FILE_NOT_FOUND without
// the file, ERROR_CANTOPEN when it or a log is no regular file (a symbolic link is not followed).
std::uint32_t ReadStoreFiles(const std::string& file, StoreFileImage* image);
// Writes the image as `file` and its logs, new files of mode 0600.
std::uint32_t WriteStoreFiles(const StoreFileImage& image, const std::string& file);
// Removes the file and whatever SQLite keeps beside it.
void RemoveStoreFiles(const std::string& file);
// Removes only what SQLite keeps beside the file.
void RemoveFilesBeside(const std::string& file);
// Puts aside the logs that lie beside a file which is gone, so that no database laid out in its
// place plays them: each is renamed to "<file>-wal.left.<seconds since 1970>.<process>" (or
// -journal), which SQLite never opens; the log's index is removed.
void PutAsideFilesBeside(const std::string& file);

// A name in `folder` for a temporary file of `fileName`'s store, unique among this process's
// and every other's. It begins with a dot: followers of the store's files pass it by.
std::string TemporaryFile(const std::string& folder, const std::string& fileName,
                          const char* purpose);

// Puts the bytes in the place of `target` at once, so that a reader finds either the old file
// or the new one, whole: written to `temporary`, given `mode`, then renamed over `target`. Not
// synced.
std::uint32_t ReplaceFile(const std::string& temporary, const std::string& target,
                          const void* bytes, std::size_t size, unsigned mode);

}  // namespace platform::registry
