// The server's side of a pipe: the socket's folder, stale sockets, the socket's security, accept.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor.h"
#include "platform/folders.h"
#include "platform/pipe.h"
#include "platform/pipe_wait.h"

namespace platform {

namespace {

// Clients that may wait to be accepted. Beyond it a client's connect waits (or times out), so a
// storm of connects waits in the clients rather than piling up in the service.
constexpr int kBacklog = 128;

// Creates the socket's folder where missing and makes sure only this user can change what is in
// it: EnsureFolder refuses a path with a link or with a step another user may change; the folder
// must be ours, and loses the group write bit that root's group may have.
std::uint32_t PrepareFolder(const std::string& folder, int* opened) {
    const std::uint32_t made = EnsureFolder(folder, 0755);
    if (made != ERROR_SUCCESS) {
        return made;
    }
    Descriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.Get() < 0) {
        return ErrorFromErrno(errno);
    }
    struct stat info {};
    if (fstat(dir.Get(), &info) != 0) {
        return ErrorFromErrno(errno);
    }
    if (info.st_uid != geteuid()) {
        return ERROR_ACCESS_DENIED;
    }
    if ((info.st_mode & 022) != 0 && fchmod(dir.Get(), info.st_mode & 07755) != 0) {
        return ErrorFromErrno(errno);
    }
    *opened = dir.Release();
    return ERROR_SUCCESS;
}

// Whether a server still accepts clients on the socket.
bool SomeoneListens(const sockaddr_un& address) {
    Descriptor probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (probe.Get() < 0) {
        return false;
    }
    if (connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return true;
    }
    return errno == EAGAIN ||
           errno == EINPROGRESS;  // a full backlog still belongs to a live server
}

// Removes a socket that an earlier run left behind. Only a socket is ever removed, and only when
// nobody listens on it; the name is looked at without following a symbolic link.
std::uint32_t RemoveStaleSocket(int dir, const std::string& name, const sockaddr_un& address) {
    struct stat info {};
    if (fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? ERROR_SUCCESS : ErrorFromErrno(errno);
    }
    if (!S_ISSOCK(info.st_mode)) {
        return ERROR_FILE_EXISTS;
    }
    if (SomeoneListens(address)) {
        return ERROR_ALREADY_EXISTS;
    }
    if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
        return ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
}

std::uint32_t SecureSocket(int dir, const std::string& name, const SECURITY_ATTRIBUTES* security) {
    const std::uint32_t mode = security != nullptr ? security->mode & 0777 : 0600;
    if (fchmodat(dir, name.c_str(), mode, 0) != 0) {
        return ErrorFromErrno(errno);
    }
    if (security == nullptr || (security->owner == kCreatorId && security->group == kCreatorId)) {
        return ERROR_SUCCESS;
    }
    if (fchownat(dir, name.c_str(), security->owner, security->group, AT_SYMLINK_NOFOLLOW) != 0) {
        return ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
}

}  // namespace

std::uint32_t PipeListener::Listen(const std::string& socketPath,
                                   const SECURITY_ATTRIBUTES* security) {
    if (IsListening()) {
        return ERROR_INVALID_FUNCTION;
    }
    const std::size_t slash = socketPath.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == socketPath.size()) {
        return ERROR_INVALID_NAME;
    }
    sockaddr_un address{};
    if (!detail::FillSocketAddress(socketPath, &address)) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    const std::string name = socketPath.substr(slash + 1);
    int folder = -1;
    std::uint32_t error = PrepareFolder(socketPath.substr(0, slash), &folder);
    Descriptor dir(folder);
    if (error == ERROR_SUCCESS) {
        error = RemoveStaleSocket(dir.Get(), name, address);
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    const bool inherit = security != nullptr && security->bInheritHandle;
    Descriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | (inherit ? 0 : SOCK_CLOEXEC), 0));
    if (fd.Get() < 0) {
        return ErrorFromErrno(errno);
    }
    // Until listen() nobody can connect, so the socket is secured before anyone can reach it.
    if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return errno == EADDRINUSE ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno);
    }
    struct stat info {};
    if (fstatat(dir.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return ErrorFromErrno(errno);
    }
    error = SecureSocket(dir.Get(), name, security);
    if (error == ERROR_SUCCESS && listen(fd.Get(), kBacklog) != 0) {
        error = ErrorFromErrno(errno);
    }
    if (error != ERROR_SUCCESS) {
        unlinkat(dir.Get(), name.c_str(), 0);
        return error;
    }
    fd_ = fd.Release();
    path_ = socketPath;
    device_ = info.st_dev;
    inode_ = info.st_ino;
    return ERROR_SUCCESS;
}

std::uint32_t PipeListener::Accept(PipeStream* client, std::uint32_t timeoutMs,
                                   const StopSignal* stop) {
    if (client == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (fd_ < 0) {
        return ERROR_INVALID_HANDLE;
    }
    for (;;) {
        switch (detail::WaitForDescriptor(fd_, POLLIN, stop, timeoutMs)) {
            case detail::WaitResult::Ready:
                break;
            case detail::WaitResult::Stopped:
                return ERROR_CANCELLED;
            case detail::WaitResult::TimedOut:
                return WAIT_TIMEOUT;
            case detail::WaitResult::Failed:
                return GetLastError();
        }
        const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            *client = PipeStream(fd);
            return ERROR_SUCCESS;
        }
        // A client that gave up before it was taken, or a wake-up another thread consumed.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
            return ErrorFromErrno(errno);
        }
    }
}

void PipeListener::Close() noexcept {
    if (fd_ < 0) {
        return;
    }
    close(fd_);
    fd_ = -1;
    struct stat info {};
    // Remove the socket file only while it is still the one this listener made.
    if (lstat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_dev) == device_ &&
        static_cast<std::uint64_t>(info.st_ino) == inode_) {
        unlink(path_.c_str());
    }
    path_.clear();
}

}  // namespace platform
