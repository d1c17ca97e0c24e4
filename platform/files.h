// Files as the log writers use them: a file opened for appending that never follows a link, and
// the folder operations around it (listing by pattern, renaming without overwriting, removing).
// Whether a folder is safe to write into is FolderRefusal's (folders.h). Results are Windows error
// numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A file opened for writing at its end: every write lands at the end even while other processes
// append to the same file. A symbolic link in place of the file is refused, and the descriptor is
// not inherited by child programs.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile() { Close(); }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens the file, creating it with the given mode when missing; with truncate an existing
    // file is emptied. Closes what was open before.
    std::uint32_t Open(const std::string& path, bool truncate, unsigned mode);
    bool IsOpen() const noexcept { return fd_ >= 0; }
    void Close() noexcept;

    // Writes every byte, retrying short writes; stops at the first failure.
    std::uint32_t Write(const void* data, std::size_t size);
    // The size of the open file.
    bool Size(std::uint64_t* size) const;

private:
    int fd_ = -1;
};

// A folder entry found by ListFiles. Times are nanoseconds since 1970-01-01 UTC; the creation
// time is the birth time where the file system keeps one, else the last write time.
struct FileEntry {
    std::string name;  // without the folder
    std::int64_t lastWriteTime = 0;
    std::int64_t creationTime = 0;
};

// Regular files of the folder whose names match the shell pattern ('*', '?'), in no particular
// order. Links are not followed and not listed.
std::vector<FileEntry> ListFiles(const std::string& folder, const std::string& pattern);

// The text with the pattern characters of ListFiles escaped, so that it matches only itself.
std::string EscapePattern(std::string_view text);

// Whether anything (file, folder or link) exists at the path; links are not followed.
bool PathExists(const std::string& path);
// The size of the regular file at the path.
bool FileSize(const std::string& path, std::uint64_t* size);

// Renames a file; an existing target is never replaced (ERROR_ALREADY_EXISTS).
std::uint32_t RenameNoReplace(const std::string& from, const std::string& to);
std::uint32_t RemoveFile(const std::string& path);

// The absolute form of a path (relative paths count from the current folder); nothing needs to
// exist.
std::string AbsolutePath(const std::string& path);

// The wall clock in nanoseconds since 1970-01-01 UTC.
std::int64_t WallClockNow();

}  // namespace platform
