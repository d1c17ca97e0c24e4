/*
 * Blocks a fixed set of signals and reads them on one thread from a descriptor, so the stop
 * callback runs as ordinary code that may take locks. That thread polls the signal descriptor
 * together with an eventfd. The destructor writes to the eventfd, joins the thread and only then
 * closes both, so the callback must not destroy the object: the thread would be joining itself.
 */
#include "platform/service/StopSignals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/errors.h"
#include "platform/service/ServiceControl.h"

namespace platform::service {

namespace {

// One set serves both the mask and signalfd, since a signal that is read but not blocked could
// still take its default action and end the process.
sigset_t TakenSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) {
        sigaddset(&set, signal);
    }
    return set;
}

bool IsStopSignal(std::uint32_t signal) {
    return signal == SIGTERM || signal == SIGINT;
}

}  // namespace

void BlockServiceSignals() {
    const sigset_t set = TakenSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
    sigaction(SIGPIPE, &ignore, nullptr);
}

std::unique_ptr<StopSignalThread> StopSignalThread::Start(std::function<void()> onStop) {
    // The calling thread must not take them either, whether or not the program blocked them.
    BlockServiceSignals();
    const sigset_t set = TakenSignals();
    const int signals = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    const int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        SetLastErrorFromErrno(errno);
        close(signals);
        return nullptr;
    }
    // The object owns both descriptors from here; if the thread cannot start, the destructor
    // closes them without a join.
    std::unique_ptr<StopSignalThread> thread(
        new StopSignalThread(signals, wake, std::move(onStop)));
    try {
        thread->thread_ = std::thread([raw = thread.get()] { raw->Run(); });
    } catch (const std::system_error& error) {
        SetLastErrorFromErrno(error.code().value());
        return nullptr;
    }
    return thread;
}

StopSignalThread::StopSignalThread(int signals, int wake, std::function<void()> onStop)
    : signals_(signals), wake_(wake), onStop_(std::move(onStop)) {}

StopSignalThread::~StopSignalThread() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    close(wake_);
    close(signals_);
}

void StopSignalThread::Run() {
    pollfd fds[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Checked before the signals, so ending the thread does not wait for pending ones to be
        // handled.
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        signalfd_siginfo info;
        // The descriptor is non-blocking, so the loop drains what is pending and returns to poll
        // when read fails with EAGAIN.
        while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (IsStopSignal(info.ssi_signo)) {
                onStop_();
            }
        }
    }
}

}  // namespace platform::service
