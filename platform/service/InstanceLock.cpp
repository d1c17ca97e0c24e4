#include "platform/service/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/folders.h"

namespace platform::service {

InstanceLock::InstanceLock(const std::string& name) {
    const std::string folder = FolderPath(Folder::Runtime);
    path_ = folder + "/" + name + ".lock";
    error_ = EnsureFolder(folder, 0755);
    if (error_ != ERROR_SUCCESS) {
        return;
    }
    // Close-on-exec: a program the service starts must not keep the lock after the service ends.
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
        error_ = ErrorFromErrno(errno);
        return;
    }
    int taken = 0;
    do {
        taken = flock(fd_, LOCK_EX | LOCK_NB);
    } while (taken != 0 && errno == EINTR);
    if (taken == 0) {
        result_ = Result::Taken;
        return;
    }
    if (errno == EWOULDBLOCK) {
        result_ = Result::HeldElsewhere;
        return;
    }
    error_ = ErrorFromErrno(errno);
}

InstanceLock::~InstanceLock() {
    // The file stays: removing it would let a start that opened it before the removal lock a file
    // nobody else can find any more.
    if (fd_ >= 0) {
        close(fd_);
    }
}

}  // namespace platform::service
