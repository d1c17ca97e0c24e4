#include "platform/driver/LinkGuard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/eventfd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/driver/PortLinks.h"
#include "platform/text.h"
#include "platform/thread_start.h"

namespace platform::driver {

namespace {

// The service's end of the current guard's arming pipe, written to arm the guard and closed only
// when that guard has gone (its closing is what a guard sees when no process descriptor can be
// had), and whether the folder is the service's, so that a later guard is armed at once.
struct ArmingState {
    std::mutex lock;
    int end = -1;
    bool armed = false;
};

ArmingState& Arming() {
    static ArmingState state;
    return state;
}

void WriteArmingByte(int fd) {
    const char armed = 1;
    while (write(fd, &armed, 1) < 0 && errno == EINTR) {
    }
}

constexpr int kArmingFd = 3;        // where the guard keeps its end
constexpr int kInstanceLockFd = 4;  // and its copy of the service's instance lock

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

// In the guard: moves the arming pipe's end to kArmingFd and the instance lock (when given) to
// kInstanceLockFd, wherever each was (either may sit where the other goes), and closes every
// other descriptor; false when a copy cannot be made.
bool KeepOnly(int armingEnd, int instanceLock) {
    const int arming = fcntl(armingEnd, F_DUPFD, kInstanceLockFd + 1);
    const int lock = instanceLock < 0 ? -1 : fcntl(instanceLock, F_DUPFD, kInstanceLockFd + 1);
    if (arming < 0 || (instanceLock >= 0 && lock < 0) || dup2(arming, kArmingFd) != kArmingFd) {
        return false;
    }
    if (lock >= 0 && dup2(lock, kInstanceLockFd) != kInstanceLockFd) {
        return false;
    }
    CloseAllFrom(lock >= 0 ? kInstanceLockFd + 1 : kArmingFd + 1);
    return true;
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

pid_t StartLinkGuard(const std::string& linkFolder, int instanceLock, bool replacement) {
    ArmingState& arming = Arming();
    std::lock_guard hold(arming.lock);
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
        if (arming.end >= 0) {
            close(arming.end);  // the end of a guard that has gone
        }
        arming.end = ends[1];
        if (arming.armed) {
            WriteArmingByte(arming.end);
        }
        return guard;
    }
    // The guard: only its end of the pipe (descriptor 3) and the instance lock (4) stay open. The
    // lock is held until the guard ends, however it ends.
    if (!KeepOnly(ends[0], instanceLock)) {
        _exit(1);
    }
    prctl(PR_SET_NAME, "qmzelksrv-guard");
    if (WaitForTheService(service)) {
        RemoveServiceLinks(linkFolder, !replacement);
    }
    _exit(0);
}

void RemoveServiceLinks(const std::string& linkFolder, bool systemLinks) {
    // The service's devpts instance stays mounted: its nodes went with the service's masters, no
    // other user can make new ones, and the next start takes it over.
    const LinkFolder links(linkFolder);
    // The store is read first: once the last link has gone the guard ends at once, and with it
    // its hold on the service's instance lock, without which a new start is refused.
    if (systemLinks) {
        RemoveRecordedSystemLinks(links);
    }
    links.SweepAliases();
    links.SweepStale();
}

void ArmLinkGuard() {
    ArmingState& arming = Arming();
    std::lock_guard hold(arming.lock);
    if (arming.armed) {
        return;
    }
    arming.armed = true;
    // The end stays open: its closing is the guard's second sign that the service has gone.
    if (arming.end >= 0) {
        WriteArmingByte(arming.end);
    }
}

LinkGuardKeeper::LinkGuardKeeper(pid_t guard, std::string linkFolder, int instanceLock,
                                 Report report)
    : linkFolder_(std::move(linkFolder)), instanceLock_(instanceLock), report_(std::move(report)) {
    if (guard <= 0) {
        report_("the link guard could not be started: the service runs without one");
        return;
    }
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) {
        report_("the link guard cannot be watched: a guard that ends is not replaced");
        return;
    }
    thread_ = StartThread([this, guard] { Watch(guard); });
}

LinkGuardKeeper::~LinkGuardKeeper() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t put = write(stop_, &one, sizeof one);
        thread_.join();
    }
    if (stop_ >= 0) {
        close(stop_);
    }
}

void LinkGuardKeeper::Watch(pid_t guard) {
    for (;;) {
        const int watch = OpenProcessDescriptor(guard);
        if (watch < 0) {
            report_("the link guard cannot be watched: a guard that ends is not replaced");
            return;
        }
        pollfd waits[2] = {{stop_, POLLIN, 0}, {watch, POLLIN, 0}};
        while (poll(waits, 2, -1) < 0 && errno == EINTR) {
        }
        close(watch);
        if (waits[0].revents != 0) {
            return;  // the service stops
        }
        waitpid(guard, nullptr, 0);  // no zombie stays behind
        guard = StartLinkGuard(linkFolder_, instanceLock_, true);
        if (guard < 0) {
            report_(
                "the link guard ended and no new one can be started: the service runs "
                "without one, and its links stay if it is killed");
            return;
        }
        report_(Format("the link guard ended; a new one (process %d) took its place",
                       static_cast<int>(guard)));
    }
}

}  // namespace platform::driver
