#include "platform/driver/PtyMasterWriter.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/driver/EventLoop.h"

namespace platform::driver {

namespace {
// One write to the master gives up to this much of what waits toward the program.
constexpr std::size_t kWriteChunk = 16 * 1024;
}  // namespace

PtyMasterWriter::~PtyMasterWriter() {
    // Detached long before (the terminal detaches when it closes); a descriptor left means the
    // write loop had stopped, so no watch of it can fire any more.
    if (fd_ >= 0) {
        close(fd_);
    }
}

void PtyMasterWriter::Attach(int master, std::vector<std::uint8_t> first) {
    const int fd = fcntl(master, F_DUPFD_CLOEXEC, 0);
    std::lock_guard guard(lock_);
    if (fd_ >= 0) {
        // Attached twice: the first duplicate goes the way a detach sends it.
        const int old = fd_;
        fd_ = -1;
        auto self = shared_from_this();
        if (!loop_.Post([self, old] { self->Retire(old); })) {
            close(old);
        }
    }
    fd_ = fd;
    hungUp_ = false;
    held_ = false;
    outOffset_ = 0;
    outEnd_ = first.size();
    if (first.empty()) {
        return;
    }
    out_ = std::move(first);
    PostRetryLocked();  // written on the write loop, before anything taken after it
}

void PtyMasterWriter::Hold(bool hold) {
    std::lock_guard guard(lock_);
    if (held_ == hold) {
        return;
    }
    held_ = hold;
    if (!hold) {
        PostRetryLocked();  // what waited goes now, on the write loop
    }
}

void PtyMasterWriter::Detach() {
    DetachKeeping();
}

std::vector<std::uint8_t> PtyMasterWriter::DetachKeeping() {
    int old = -1;
    std::vector<std::uint8_t> kept;
    {
        std::lock_guard guard(lock_);
        old = fd_;
        fd_ = -1;
        kept.assign(out_.begin() + static_cast<std::ptrdiff_t>(outOffset_),
                    out_.begin() + static_cast<std::ptrdiff_t>(outEnd_));
        outOffset_ = outEnd_ = 0;
        held_ = false;
    }
    if (old < 0) {
        return kept;
    }
    // Its watch lives on the write loop: it goes there, then the descriptor.
    auto self = shared_from_this();
    if (!loop_.Post([self, old] { self->Retire(old); })) {
        std::lock_guard guard(lock_);
        if (watchedFd_ == old) {
            watchedFd_ = -1;  // the loop has stopped: its watches are gone with it
            watch_ = 0;
        }
        close(old);
    }
    return kept;
}

void PtyMasterWriter::Retire(int fd) {
    std::lock_guard guard(lock_);
    if (watchedFd_ == fd) {
        Unwatch();
    }
    close(fd);
}

void PtyMasterWriter::Ready() {
    std::lock_guard guard(lock_);
    if (WaitingForRoomLocked()) {
        return;  // the master took only part of the last write: its room brings the rest
    }
    WriteLocked();
}

bool PtyMasterWriter::WaitingForRoomLocked() const {
    return fd_ >= 0 && outOffset_ < outEnd_ && watch_ != 0 && watchedFd_ == fd_ && !hungUp_;
}

void PtyMasterWriter::PostRetryLocked() {
    if (retryPosted_) {
        return;
    }
    std::weak_ptr<PtyMasterWriter> weak = weak_from_this();
    retryPosted_ = loop_.Post([weak] {
        if (auto self = weak.lock()) {
            std::lock_guard guard(self->lock_);
            self->retryPosted_ = false;
            self->WriteLocked();
        }
    });
}

void PtyMasterWriter::OnRoom(std::uint32_t events) {
    std::lock_guard guard(lock_);
    if ((events & (EPOLLHUP | EPOLLERR)) != 0 && watch_ != 0) {
        // The program is gone: the hang-up would be reported again and again until the terminal
        // detaches; no room is waited for any more until the next program.
        Unwatch();
        hungUp_ = true;
    }
    WriteLocked();
}

void PtyMasterWriter::Unwatch() {
    if (watch_ != 0) {
        loop_.RemoveFd(watch_);
        watch_ = 0;
        watchedFd_ = -1;
    }
}

void PtyMasterWriter::WatchLocked(bool room) {
    if (!loop_.OnLoopThread()) {
        // Written on the port's own loop (a loopback's echo): the watch lives on the write loop,
        // which looks again there when one is wanted or is to go.
        if ((room && !hungUp_) || watch_ != 0) {
            PostRetryLocked();
        }
        return;
    }
    // Watched only while bytes wait for room: a registered master reports its hang-up whatever
    // it is watched for.
    if (!room || hungUp_) {
        Unwatch();
        return;
    }
    if (watch_ != 0 && watchedFd_ != fd_) {
        // A watch of a duplicate detached before: that descriptor is still open (its retirement
        // would have removed the watch), so the watch can go here.
        Unwatch();
    }
    if (watch_ == 0) {
        std::weak_ptr<PtyMasterWriter> weak = weak_from_this();
        watch_ = loop_.AddFd(fd_, EPOLLOUT, [weak](std::uint32_t events) {
            if (auto self = weak.lock()) {
                self->OnRoom(events);
            }
        });
        watchedFd_ = watch_ != 0 ? fd_ : -1;
    }
}

void PtyMasterWriter::WriteLocked() {
    if (fd_ < 0 || held_) {
        return;
    }
    if (out_.size() < kWriteChunk) {
        out_.resize(kWriteChunk);
    }
    for (;;) {
        if (outOffset_ == outEnd_) {
            // The rest of a write the master took only in part goes first; then what waits.
            outOffset_ = 0;
            outEnd_ = events_.TakeProgramBound(out_.data(), out_.size());
            if (outEnd_ == 0) {
                break;
            }
        }
        const ssize_t n = write(fd_, out_.data() + outOffset_, outEnd_ - outOffset_);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                // The program is gone (EIO); its hang-up follows. What it did not take stays for
                // the session's next reader, if there is one.
                hungUp_ = true;
            }
            break;
        }
        outOffset_ += static_cast<std::size_t>(n);
        if (outOffset_ < outEnd_) {
            break;  // the master is full: the rest waits for room
        }
    }
    WatchLocked(outOffset_ < outEnd_);
}

}  // namespace platform::driver
