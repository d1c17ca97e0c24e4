#include "platform/driver/PtyInstance.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace platform::driver {

namespace {

constexpr long kDevptsMagic = 0x1cd1;
constexpr const char* kSystemTerminals = "/dev/pts/";
// A step of a path, opened as a place only: never through a link, never read.
constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr unsigned kFolderMode = 0755;

bool IsDevpts(int fd) {
    struct statfs kind {};
    return fstatfs(fd, &kind) == 0 && kind.f_type == kDevptsMagic;
}

// Whether the descriptor is the root of a devpts mount (not merely a folder below one).
bool IsDevptsMountRoot(int fd) {
    const Descriptor above(openat(fd, "..", kStepFlags));
    struct stat self {};
    struct stat parent {};
    return IsDevpts(fd) && above.Valid() && fstat(fd, &self) == 0 &&
           fstat(above.Get(), &parent) == 0 && self.st_dev != parent.st_dev;
}

// An instance whose ptmx only this user may open: what the service mounts.
bool IsOwnInstance(int mount) {
    struct stat ptmx {};
    struct stat system {};
    return IsDevptsMountRoot(mount) && fstatat(mount, "ptmx", &ptmx, AT_SYMLINK_NOFOLLOW) == 0 &&
           ptmx.st_uid == geteuid() && (ptmx.st_mode & 077) == 0 &&
           (stat(kSystemTerminals, &system) != 0 || system.st_dev != ptmx.st_dev);
}

// Detaches the mount whose root the descriptor holds: the path is the descriptor's own, so the
// detach reaches that mount and no other, wherever it is now.
void DetachMount(int mount) {
    if (!IsDevptsMountRoot(mount)) {
        return;
    }
    const std::string self = Format("/proc/self/fd/%d", mount);
    umount2(self.c_str(), MNT_DETACH);
}

// Mounts a new instance on the folder's descriptor; its root's descriptor, or none (nothing
// mounted) without the right to.
Descriptor MountInstanceOn(int folder) {
    const Descriptor context(fsopen("devpts", FSOPEN_CLOEXEC));
    if (!context.Valid() ||
        fsconfig(context.Get(), FSCONFIG_SET_STRING, "ptmxmode", "0600", 0) != 0 ||
        fsconfig(context.Get(), FSCONFIG_SET_STRING, "mode", "0600", 0) != 0 ||
        fsconfig(context.Get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
        return Descriptor();
    }
    Descriptor mount(
        fsmount(context.Get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC));
    if (!mount.Valid() || move_mount(mount.Get(), "", folder, "",
                                     MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
        return Descriptor();
    }
    return mount;
}

// The own instance on the folder: one an earlier run left there, or a new one.
Descriptor OwnInstanceOn(Descriptor folder) {
    if (IsOwnInstance(folder.Get())) {
        return folder;
    }
    Descriptor mount = MountInstanceOn(folder.Get());
    if (mount.Valid() && !IsOwnInstance(mount.Get())) {
        DetachMount(mount.Get());
        return Descriptor();
    }
    return mount;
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
    FolderWalk walk = WalkToFolder(folder, true, kFolderMode);
    Descriptor mount = walk.folder.Valid() ? OwnInstanceOn(std::move(walk.folder)) : Descriptor();
    const std::string where = mount.Valid() ? folder : std::string();
    std::shared_ptr<PtyInstance> made(new PtyInstance(where, std::move(mount)));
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
    const FolderWalk walk = WalkToFolder(folder, false, kFolderMode);
    if (walk.folder.Valid()) {
        DetachMount(walk.folder.Get());
    }
}

PtyInstance::~PtyInstance() {
    if (IsPrivate()) {
        DetachMount(mount_.Get());
    }
}

std::uint32_t PtyInstance::OpenPair(int* master, std::string* slave) const {
    if (!IsPrivate()) {
        return OpenSystemPair(master, slave);
    }
    // glibc's ptsname and grantpt know only /dev/pts: the slave's number comes from the master,
    // and its path from the instance's folder.
    const int fd = openat(mount_.Get(), "ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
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
