#include "platform/driver/SlaveWatches.h"

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/driver/EventLoop.h"
#include "platform/errors.h"

namespace platform::driver {

SlaveWatches::~SlaveWatches() {
    if (loopWatch_ != 0) {
        loop_.RemoveFd(loopWatch_);
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::uint32_t SlaveWatches::Start() {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        return ErrorFromErrno(errno);
    }
    loopWatch_ = loop_.AddFd(fd_, EPOLLIN, [this](std::uint32_t) { OnReadable(); });
    return ERROR_SUCCESS;
}

int SlaveWatches::Add(const std::string& path, Handler handler, std::uint32_t& error) {
    const int watch = inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE);
    if (watch < 0) {
        error = ErrorFromErrno(errno);
        return -1;
    }
    handlers_[watch] = std::make_shared<Handler>(std::move(handler));
    return watch;
}

void SlaveWatches::Remove(int watch) {
    if (handlers_.erase(watch) != 0) {
        // Fails harmlessly when the kernel dropped the watch already (its device is gone).
        inotify_rm_watch(fd_, watch);
    }
}

void SlaveWatches::OnReadable() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd_, buffer, sizeof(buffer));
        if (n <= 0) {
            return;
        }
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + event->len;
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                // A lost event may belong to any slave: each one is told.
                std::vector<int> watches;
                for (const auto& entry : handlers_) {
                    watches.push_back(entry.first);
                }
                for (const int watch : watches) {
                    Tell(watch, SlaveEvent::Overflow);
                }
                continue;
            }
            // One event may carry both (an open and close the kernel merged): the open came first.
            if ((event->mask & IN_OPEN) != 0) {
                Tell(event->wd, SlaveEvent::Opened);
            }
            if ((event->mask & IN_CLOSE) != 0) {
                Tell(event->wd, SlaveEvent::Closed);
            }
        }
    }
}

void SlaveWatches::Tell(int watch, SlaveEvent event) {
    // A handler may add or remove watches: each is looked up when its turn comes.
    const auto it = handlers_.find(watch);
    if (it == handlers_.end()) {
        return;
    }
    const std::shared_ptr<Handler> handler = it->second;
    (*handler)(event);
}

}  // namespace platform::driver
