#include "platform/driver/LinkGuard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/driver/PortLinks.h"

namespace platform::driver {

namespace {

// The service's end of the arming pipe: written once to arm the guard, and closed only by the
// service's end, which is what the guard sees when no process descriptor can be had.
std::atomic<int>& ArmingEnd() {
    static std::atomic<int> fd{-1};
    return fd;
}

constexpr int kArmingFd = 3;  // where the guard keeps its end

int OpenProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    static_cast<void>(pid);
    errno = ENOSYS;
    return -1;
#endif
}

void CloseAllFrom(int first) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) {
        return;
    }
#endif
    const long most = sysconf(_SC_OPEN_MAX);
    for (int fd = first; fd < (most > 0 ? most : 1024); ++fd) {
        close(fd);
    }
}

// In the guard: waits until the service has gone; true when it had armed the guard first.
bool WaitForTheService(pid_t service) {
    const int watch = OpenProcessDescriptor(service);
    // Opened after the fork: the service may have gone already, and the number may then name
    // another process; the arming pipe's end tells the truth in that case.
    const bool watching = watch >= 0 && getppid() == service;
    bool armed = false;
    for (;;) {
        pollfd waits[2] = {{kArmingFd, POLLIN, 0}, {watching ? watch : -1, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return armed;
        }
        if (waits[1].revents != 0) {
            return armed;  // the service has ended
        }
        if (waits[0].revents != 0) {
            char byte = 0;
            const ssize_t got = read(kArmingFd, &byte, 1);
            if (got <= 0 && !(got < 0 && errno == EINTR)) {
                return armed;  // every arming end is closed: the service has ended
            }
            armed = armed || got == 1;
        }
    }
}

}  // namespace

pid_t StartLinkGuard(const std::string& linkFolder) {
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t service = getpid();
    const pid_t guard = fork();
    if (guard < 0) {
        const int error = errno;
        close(ends[0]);
        close(ends[1]);
        errno = error;
        return -1;
    }
    if (guard != 0) {
        close(ends[0]);
        ArmingEnd().store(ends[1]);
        return guard;
    }
    // The guard: only its end of the pipe stays open, as descriptor 3.
    if (ends[0] != kArmingFd && dup2(ends[0], kArmingFd) != kArmingFd) {
        _exit(1);
    }
    CloseAllFrom(kArmingFd + 1);
    prctl(PR_SET_NAME, "qmzelksrv-guard");
    if (WaitForTheService(service)) {
        RemoveServiceLinks(linkFolder);
    }
    _exit(0);
}

void RemoveServiceLinks(const std::string& linkFolder) {
    const LinkFolder links(linkFolder);
    // The store is read first: once the last link has gone the guard ends at once, and with it
    // its hold on the service's instance lock, which a new start waits for.
    RemoveRecordedSystemLinks(links);
    links.SweepAliases();
    links.SweepStale();
}

void ArmLinkGuard() {
    const int fd = ArmingEnd().exchange(-1);
    if (fd < 0) {
        return;
    }
    const char armed = 1;
    while (write(fd, &armed, 1) < 0 && errno == EINTR) {
    }
    // The end is kept open (and never used again): its closing is the guard's second sign that
    // the service has gone.
}

}  // namespace platform::driver
