#include "platform/service/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/folders.h"

namespace platform::service {

namespace {

// 0 when the exclusive lock is taken, errno otherwise (EWOULDBLOCK: another holder).
int TryLock(int fd) {
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Whether the file open at fd is still the one the folder holds under the name (a start that
// took a file over may have put another in its place since it was opened).
bool StillAt(int fd, int folder, const std::string& name) {
    struct stat opened {};
    struct stat there {};
    return fstat(fd, &opened) == 0 &&
           fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           opened.st_dev == there.st_dev && opened.st_ino == there.st_ino;
}

// Whether no user but this process's may open the file: another user who could open it could
// hold a shared lock on it, and with it every start of the service.
bool Private(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

InstanceLock::InstanceLock(const std::string& name) {
    const std::string folderPath = FolderPath(Folder::Runtime);
    const std::string file = name + ".lock";
    path_ = folderPath + "/" + file;
    // Every step of the way is judged, and the file is reached from the folder's descriptor.
    FolderWalk walk = WalkToFolder(folderPath, true, 0755);
    if (!walk.folder.Valid()) {
        error_ = walk.error;
        refusal_ = std::move(walk.refusal);
        return;
    }
    const int at = walk.folder.Get();
    for (;;) {
        // Close-on-exec: a program the service starts must not keep the lock after the service
        // ends.
        fd_ = openat(at, file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            error_ = ErrorFromErrno(errno);
            return;
        }
        const int locked = TryLock(fd_);
        if (locked == EWOULDBLOCK) {
            result_ = Result::HeldElsewhere;
            return;
        }
        if (locked != 0) {
            error_ = ErrorFromErrno(locked);
            return;
        }
        if (StillAt(fd_, at, file)) {
            break;
        }
        close(fd_);  // taken over meanwhile: the file now in its place decides
        fd_ = -1;
    }
    error_ = Private(fd_) ? ERROR_SUCCESS : TakeOver(at, file);
    if (error_ == ERROR_SUCCESS) {
        result_ = Result::Taken;
    }
}

// Holding the lock on a file that other users may open (an earlier release made it 0644):
// a private file, locked before anyone can see it, takes its place. Whoever opened the old one
// keeps a file nobody looks at any more, and a start that locks it next finds it replaced.
std::uint32_t InstanceLock::TakeOver(int folder, const std::string& file) {
    const std::string fresh = file + ".new";
    // Left by a start that ended half way; only a lock holder makes it.
    unlinkat(folder, fresh.c_str(), 0);
    const int fd =
        openat(folder, fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return ErrorFromErrno(errno);
    }
    const int locked = TryLock(fd);
    if (locked != 0 || renameat(folder, fresh.c_str(), folder, file.c_str()) != 0) {
        const int error = locked != 0 ? locked : errno;
        close(fd);
        unlinkat(folder, fresh.c_str(), 0);
        return ErrorFromErrno(error);
    }
    close(fd_);
    fd_ = fd;
    return ERROR_SUCCESS;
}

InstanceLock::~InstanceLock() {
    // The file stays: removing it would let a start that opened it before the removal lock a file
    // nobody else can find any more.
    if (fd_ >= 0) {
        close(fd_);
    }
}

}  // namespace platform::service
