#include "platform/driver/PtyInstance.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/errors.h"
#include "platform/folders.h"

namespace platform::driver {

namespace {

constexpr long kDevptsMagic = 0x1cd1;
constexpr const char* kSystemTerminals = "/dev/pts/";

// Whether a devpts instance is mounted on the folder itself (not merely below one).
bool IsDevptsMount(const std::string& folder) {
    struct statfs kind {};
    struct stat self {};
    struct stat parent {};
    return statfs(folder.c_str(), &kind) == 0 && kind.f_type == kDevptsMagic &&
           lstat(folder.c_str(), &self) == 0 && lstat((folder + "/..").c_str(), &parent) == 0 &&
           self.st_dev != parent.st_dev;
}

// An instance on the folder whose ptmx only this user may open: what the service mounts.
bool IsOwnInstance(const std::string& folder) {
    struct stat ptmx {};
    struct stat system {};
    return IsDevptsMount(folder) && stat((folder + "/ptmx").c_str(), &ptmx) == 0 &&
           ptmx.st_uid == geteuid() && (ptmx.st_mode & 077) == 0 &&
           (stat(kSystemTerminals, &system) != 0 || system.st_dev != ptmx.st_dev);
}

// Mounts a new instance on the folder; false (nothing mounted) without the right to.
bool MountInstance(const std::string& folder) {
    if (EnsureFolder(folder, 0755) != ERROR_SUCCESS) {
        return false;
    }
    return mount("devpts", folder.c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
                 "newinstance,ptmxmode=0600,mode=0600") == 0;
}

std::uint32_t OpenSystemPair(int* master, std::string* slave) {
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return ErrorFromErrno(errno);
    }
    char name[64];
    if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, sizeof(name)) != 0) {
        const std::uint32_t error = ErrorFromErrno(errno);
        close(fd);
        return error;
    }
    *master = fd;
    *slave = name;
    return ERROR_SUCCESS;
}

}  // namespace

std::shared_ptr<PtyInstance> PtyInstance::Shared() {
    static std::mutex lock;
    static std::map<std::string, std::weak_ptr<PtyInstance>> instances;
    const std::string folder = Folder();
    std::lock_guard guard(lock);
    if (auto held = instances[folder].lock()) {
        return held;
    }
    const bool own = IsOwnInstance(folder) || (MountInstance(folder) && IsOwnInstance(folder));
    std::shared_ptr<PtyInstance> made(new PtyInstance(own ? folder : std::string()));
    instances[folder] = made;
    return made;
}

std::string PtyInstance::Folder() {
    return FolderPath(platform::Folder::Runtime) + "/pts";
}

bool PtyInstance::IsTerminalPath(const std::string& target) {
    return target.rfind(kSystemTerminals, 0) == 0 || target.rfind(Folder() + "/", 0) == 0;
}

void PtyInstance::Detach(const std::string& folder) {
    if (IsDevptsMount(folder)) {
        umount2(folder.c_str(), MNT_DETACH);
    }
}

PtyInstance::~PtyInstance() {
    if (IsPrivate()) {
        Detach(folder_);
    }
}

std::uint32_t PtyInstance::OpenPair(int* master, std::string* slave) const {
    if (!IsPrivate()) {
        return OpenSystemPair(master, slave);
    }
    // glibc's ptsname and grantpt know only /dev/pts: the slave's number comes from the master,
    // and its path from the instance's folder.
    const int fd = open((folder_ + "/ptmx").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return ErrorFromErrno(errno);
    }
    int unlock = 0;
    unsigned number = 0;
    if (ioctl(fd, TIOCSPTLCK, &unlock) != 0 || ioctl(fd, TIOCGPTN, &number) != 0) {
        const std::uint32_t error = ErrorFromErrno(errno);
        close(fd);
        return error;
    }
    *master = fd;
    *slave = folder_ + "/" + std::to_string(number);
    return ERROR_SUCCESS;
}

}  // namespace platform::driver
