/*
 * Waits on one thread for inotify open events and answers each with a rename that puts an owner's
 * staged link over its port link. Arm and Disarm edit the map of armings under the lock that
 * OnOpened also takes, so a rename has either finished before Disarm looks or does not happen. Run
 * itself touches the map only through OnOpened.
 */
#include "platform/driver/LinkRelay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>

#include "platform/thread_start.h"

namespace platform::driver {

LinkRelay::LinkRelay()
    : events_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), stop_(eventfd(0, EFD_CLOEXEC)) {}

LinkRelay::~LinkRelay() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(stop_.Get(), &one, sizeof(one));
        thread_.join();
    }
}

void LinkRelay::Arm(const void* owner, const std::string& watched, const std::string& staged,
                    const std::string& link) {
    if (events_.Get() < 0 || stop_.Get() < 0) {
        return;
    }
    std::lock_guard guard(lock_);
    // The old watch goes before the new one is added: inotify gives the same path the same watch
    // number, so removing it afterwards would end the new arming.
    DisarmLocked(owner);
    const int watch = inotify_add_watch(events_.Get(), watched.c_str(), IN_OPEN);
    if (watch < 0) {
        return;
    }
    armed_[owner] = Armed{watch, staged, link, false};
    if (!thread_.joinable()) {
        thread_ = StartThread([this] { Run(); });
    }
}

bool LinkRelay::Disarm(const void* owner) {
    std::lock_guard guard(lock_);
    return DisarmLocked(owner);
}

bool LinkRelay::DisarmLocked(const void* owner) {
    const auto it = armed_.find(owner);
    if (it == armed_.end()) {
        return false;
    }
    const bool moved = it->second.moved;
    // Another owner never watches the same terminal: the watch is this one's alone.
    inotify_rm_watch(events_.Get(), it->second.watch);
    // An open event already read for this watch then matches no entry in OnOpened and is dropped.
    armed_.erase(it);
    return moved;
}

void LinkRelay::Run() {
    pollfd waits[2] = {{events_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        if (poll(waits, 2, -1) < 0) {
            continue;  // EINTR
        }
        if ((waits[1].revents & POLLIN) != 0) {
            return;
        }
        // The descriptor is non-blocking, so a wake-up without events gives -1 and the loop below
        // is skipped.
        const ssize_t n = read(events_.Get(), buffer, sizeof(buffer));
        for (char* at = buffer; n > 0 && at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + event->len;
            if ((event->mask & IN_OPEN) != 0) {
                OnOpened(event->wd);
            }
        }
    }
}

void LinkRelay::OnOpened(int watch) {
    std::lock_guard guard(lock_);
    for (auto& [owner, armed] : armed_) {
        if (armed.watch != watch || armed.moved) {
            continue;
        }
        // The staged link leads to the next terminal already: the rename is the whole move.
        armed.moved = rename(armed.staged.c_str(), armed.link.c_str()) == 0;
        return;
    }
}

}  // namespace platform::driver
