/*
 * Wraps the Linux file calls for appending, listing, renaming and removing. Functions with a
 * numeric result translate errno and return it without touching the thread's last error, while the
 * bool ones reduce every failure to false. AppendFile owns one descriptor, which Open must set
 * before Write or Size can succeed.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/errors.h"

namespace platform {

namespace {

// 2 seconds and 5 nanoseconds give 2000000005.
std::int64_t Nanoseconds(const struct statx_timestamp& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

// The old file is closed first and fd_ is set last, so a failed Open leaves the object closed.
std::uint32_t AppendFile::Open(const std::string& path, bool truncate, unsigned mode) {
    Close();
    // O_NOFOLLOW covers only the last part of the path; links among the parent folders are still
    // followed. A link at the end fails with ELOOP.
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    if (truncate) {
        flags |= O_TRUNC;
    }
    const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
    if (fd < 0) {
        return ErrorFromErrno(errno);
    }
    struct stat info {};
    // Asks the descriptor, not the path, so the answer concerns the file actually opened.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    fd_ = fd;
    return ERROR_SUCCESS;
}

void AppendFile::Close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::uint32_t AppendFile::Write(const void* data, std::size_t size) {
    if (fd_ < 0) {
        return ERROR_INVALID_HANDLE;
    }
    const auto* bytes = static_cast<const char*>(data);
    // If 60 of 100 bytes are taken, the next round offers the remaining 40. After a failure, bytes
    // already written stay in the file.
    while (size > 0) {
        const ssize_t written = ::write(fd_, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ErrorFromErrno(errno);
        }
        // Without this, a zero result would repeat the loop forever.
        if (written == 0) {
            return ERROR_WRITE_FAULT;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return ERROR_SUCCESS;
}

bool AppendFile::Size(std::uint64_t* size) const {
    struct stat info {};
    if (fd_ < 0 || fstat(fd_, &info) != 0) {
        return false;
    }
    *size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

// A folder that cannot be opened gives an empty list, just like one without matches.
std::vector<FileEntry> ListFiles(const std::string& folder, const std::string& pattern) {
    std::vector<FileEntry> found;
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) {
        return found;
    }
    while (const struct dirent* entry = readdir(dir.get())) {
        // FNM_PERIOD makes a leading dot match only a literal dot, so "*" skips hidden files.
        if (fnmatch(pattern.c_str(), entry->d_name, FNM_PERIOD) != 0) {
            continue;
        }
        struct statx info {};
        // Looked up relative to the open folder, so renaming the folder meanwhile does no harm.
        // Entries that vanish are skipped.
        if (statx(dirfd(dir.get()), entry->d_name, AT_SYMLINK_NOFOLLOW,
                  STATX_TYPE | STATX_MTIME | STATX_BTIME, &info) != 0 ||
            !S_ISREG(info.stx_mode)) {
            continue;
        }
        FileEntry file;
        file.name = entry->d_name;
        file.lastWriteTime = Nanoseconds(info.stx_mtime);
        file.creationTime =
            (info.stx_mask & STATX_BTIME) != 0 ? Nanoseconds(info.stx_btime) : file.lastWriteTime;
        found.push_back(std::move(file));
    }
    return found;
}

// "a*b" becomes "a\*b", which fnmatch reads as a literal star.
std::string EscapePattern(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

bool PathExists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

bool FileSize(const std::string& path, std::uint64_t* size) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    *size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

std::uint32_t RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return ERROR_SUCCESS;
    }
    // Only these two errors lead to the fallback; a taken target returns at once.
    if (errno != EINVAL && errno != ENOSYS) {
        return ErrorFromErrno(errno);
    }
    // File systems without the no-replace rename: a hard link fails on an existing target too.
    if (link(from.c_str(), to.c_str()) != 0) {
        return ErrorFromErrno(errno);
    }
    if (unlink(from.c_str()) != 0) {
        // Translated before the undoing unlink can overwrite errno.
        const std::uint32_t error = ErrorFromErrno(errno);
        unlink(to.c_str());
        return error;
    }
    return ERROR_SUCCESS;
}

std::uint32_t RemoveFile(const std::string& path) {
    return unlink(path.c_str()) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
}

// Joins text only: "." and ".." stay in place, and if getcwd fails the path comes back unchanged.
std::string AbsolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    std::string current(4096, '\0');
    if (getcwd(current.data(), current.size()) == nullptr) {
        return path;
    }
    current.resize(current.find('\0'));
    // The root folder already ends in a slash, so "/" and "a" give "/a".
    if (current.back() != '/') {
        current += '/';
    }
    return current + path;
}

// Comparable with FileEntry times, but can jump backwards when the system clock is set.
std::int64_t WallClockNow() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace platform
