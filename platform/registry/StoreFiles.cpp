#include "platform/registry/StoreFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/descriptor.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace platform::registry {

namespace {

constexpr const char* kLog = "-wal";
constexpr const char* kIndex = "-shm";
constexpr const char* kJournal = "-journal";

// The whole regular file; `missing` is what a file that is not there answers.
std::uint32_t ReadWhole(const std::string& path, std::uint32_t missing, std::string* text) {
    text->clear();
    const Descriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (fd.Get() < 0) {
        return errno == ENOENT ? missing : ERROR_CANTOPEN;
    }
    struct stat info {};
    if (fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return ERROR_CANTOPEN;
    }
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd.Get(), chunk, sizeof chunk);
        if (got == 0) {
            return ERROR_SUCCESS;
        }
        if (got < 0 && errno != EINTR) {
            return ERROR_REGISTRY_IO_FAILED;
        }
        if (got > 0) {
            text->append(chunk, static_cast<std::size_t>(got));
        }
    }
}

std::uint32_t WriteAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t wrote = write(fd, bytes, size);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return ErrorFromErrno(wrote < 0 ? errno : ENOSPC);
        }
        bytes += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return ERROR_SUCCESS;
}

std::uint32_t WriteNew(const std::string& path, const std::string& text) {
    const Descriptor fd(
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Get() < 0) {
        return ErrorFromErrno(errno);
    }
    return WriteAll(fd.Get(), text.data(), text.size());
}

}  // namespace

std::uint32_t ReadStoreFiles(const std::string& file, StoreFileImage* image) {
    std::uint32_t error = ReadWhole(file, ERROR_FILE_NOT_FOUND, &image->main);
    if (error == ERROR_SUCCESS) {
        error = ReadWhole(file + kLog, ERROR_SUCCESS, &image->log);
    }
    if (error == ERROR_SUCCESS) {
        error = ReadWhole(file + kJournal, ERROR_SUCCESS, &image->journal);
    }
    return error;
}

std::uint32_t WriteStoreFiles(const StoreFileImage& image, const std::string& file) {
    std::uint32_t error = WriteNew(file, image.main);
    if (error == ERROR_SUCCESS && !image.log.empty()) {
        error = WriteNew(file + kLog, image.log);
    }
    if (error == ERROR_SUCCESS && !image.journal.empty()) {
        error = WriteNew(file + kJournal, image.journal);
    }
    return error;
}

void RemoveFilesBeside(const std::string& file) {
    for (const char* beside : {kLog, kIndex, kJournal}) {
        unlink((file + beside).c_str());
    }
}

void PutAsideFilesBeside(const std::string& file) {
    const long long now = static_cast<long long>(std::time(nullptr));
    for (const char* beside : {kLog, kJournal}) {
        const std::string log = file + beside;
        rename(log.c_str(),
               Format("%s.left.%lld.%d", log.c_str(), now, static_cast<int>(getpid())).c_str());
    }
    unlink((file + kIndex).c_str());
}

void RemoveStoreFiles(const std::string& file) {
    // The logs go first: a new file in its place must not find an old log beside it.
    RemoveFilesBeside(file);
    unlink(file.c_str());
}

std::string TemporaryFile(const std::string& folder, const std::string& fileName,
                          const char* purpose) {
    static std::atomic<unsigned> made{0};
    return Format("%s/.%s.%s.%d.%u", folder.c_str(), fileName.c_str(), purpose,
                  static_cast<int>(getpid()), made.fetch_add(1));
}

std::uint32_t ReplaceFile(const std::string& temporary, const std::string& target,
                          const void* bytes, std::size_t size, unsigned mode) {
    std::uint32_t error = ERROR_SUCCESS;
    {
        const Descriptor fd(
            open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.Get() < 0) {
            return ErrorFromErrno(errno);
        }
        error = WriteAll(fd.Get(), static_cast<const char*>(bytes), size);
        if (error == ERROR_SUCCESS && fchmod(fd.Get(), mode) != 0) {
            error = ErrorFromErrno(errno);
        }
    }
    if (error == ERROR_SUCCESS) {
        // Exchanged with the file it replaces, which then goes: a rename over an existing file
        // makes ext4 write the new one out first, a wait that a file not synced (the file is a
        // copy, put out again when a crash cut it) does not ask for. Without a file to replace (or
        // an exchange to be had), renamed.
        if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) ==
            0) {
            unlink(temporary.c_str());
        } else if (rename(temporary.c_str(), target.c_str()) != 0) {
            error = ErrorFromErrno(errno);
        }
    }
    if (error != ERROR_SUCCESS) {
        unlink(temporary.c_str());
    }
    return error;
}

}  // namespace platform::registry
