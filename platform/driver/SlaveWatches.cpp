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
    const int watch = inotify_add_watch(fd_, path.c_str(), IN_OPEN);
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
    std::map<int, int> opens;
    bool overflow = false;
    for (;;) {
        const ssize_t n = read(fd_, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                overflow = true;
            } else if ((event->mask & IN_OPEN) != 0) {
                ++opens[event->wd];
            }
            at += sizeof(inotify_event) + event->len;
        }
    }
    // A lost event may belong to any slave: each one is told.
    std::vector<std::pair<int, int>> told;
    if (overflow) {
        for (const auto& [watch, handler] : handlers_) {
            told.emplace_back(watch, opens.count(watch) != 0 ? opens[watch] : 0);
        }
    } else {
        told.assign(opens.begin(), opens.end());
    }
    // A handler may add or remove watches: each is looked up again when its turn comes.
    for (const auto& [watch, count] : told) {
        const auto it = handlers_.find(watch);
        if (it == handlers_.end()) {
            continue;
        }
        const std::shared_ptr<Handler> handler = it->second;
        (*handler)(watch, count, overflow);
    }
}

}  // namespace platform::driver
