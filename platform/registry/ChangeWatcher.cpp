/*
 * Follows key stores through inotify watches on their folders and has a store checked when its
 * files change. Follow registers a store, and one detached thread in Run sleeps in poll until an
 * event, a Wake or a retry is due. followed_ is shared between callers and that thread under
 * lock_; the checks run on copied pointers after the lock is released.
 */
#include "platform/registry/ChangeWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/registry/KeyStore.h"
#include "platform/thread_start.h"

namespace platform::registry {

namespace {

// A database write shows as changes of the file and of its log (or rollback journal) beside it;
// a writer closes the log once its commit is seen. A shared store's copy is renamed into place.
constexpr std::uint32_t kEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO;

// How soon a check that found the store busy (or another connection's commit going on) is tried
// again, unless a change of the files comes first.
constexpr int kRetryMs = 10;

bool NamesStore(const KeyStore& store, const char* name) {
    const std::string& file = store.Where().fileName;
    // Comparing only the length of the store's file name also accepts names that continue it, such
    // as a log with a suffix.
    return std::strncmp(name, file.c_str(), file.size()) == 0;
}

}  // namespace

ChangeWatcher& ChangeWatcher::Instance() {
    // Never destroyed: the thread may still wait when the process exits.
    static ChangeWatcher* const watcher = new ChangeWatcher;
    return *watcher;
}

ChangeWatcher::ChangeWatcher()
    : inotify_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Started last, once both descriptors exist, because Run uses them at once.
    StartThread([this] { Run(); }).detach();
}

std::uint32_t ChangeWatcher::Follow(const std::shared_ptr<KeyStore>& store) {
    if (inotify_ < 0 || wake_ < 0) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    std::lock_guard guard(lock_);
    for (const Followed& followed : followed_) {
        if (followed.store == store) {
            return ERROR_SUCCESS;
        }
    }
    // The lock covers both the watch and the new entry, so an event read in between waits in
    // DrainEvents until the entry can be found. Stores in the same folder get the same watch
    // number and are told apart by file name.
    const int watch = inotify_add_watch(inotify_, store->Folder().c_str(), kEvents);
    if (watch < 0) {
        return ErrorFromErrno(errno);
    }
    followed_.push_back({watch, store});
    return ERROR_SUCCESS;
}

void ChangeWatcher::Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
}

std::vector<std::shared_ptr<KeyStore>> ChangeWatcher::AllStores() {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<KeyStore>> stores;
    for (const Followed& followed : followed_) {
        stores.push_back(followed.store);
    }
    return stores;
}

bool ChangeWatcher::DrainEvents(std::vector<std::shared_ptr<KeyStore>>* changed) {
    alignas(inotify_event) char buffer[16384];
    bool lost = false;
    for (;;) {
        const ssize_t length = read(inotify_, buffer, sizeof buffer);
        if (length <= 0) {
            break;
        }
        std::lock_guard guard(lock_);
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // Records vary in length: the fixed header is followed by len bytes of name.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // An overflow means events were dropped and names no store, so the caller must check
            // all of them.
            lost = lost || (event->mask & IN_Q_OVERFLOW) != 0;
            for (const Followed& followed : followed_) {
                if (followed.watch == event->wd && event->len > 0 &&
                    NamesStore(*followed.store, event->name)) {
                    changed->push_back(followed.store);
                }
            }
        }
    }
    return lost;
}

void ChangeWatcher::DrainWake() {
    // One read returns the sum of the pending wakes and resets it to 0, so several Wake calls
    // merge into one round.
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(wake_, &count, sizeof count);
}

bool ChangeWatcher::CheckStores(const std::vector<std::shared_ptr<KeyStore>>& stores) {
    bool done = true;
    for (const auto& store : stores) {
        // CheckArmed stands first so that one unfinished store does not keep the later ones from
        // being checked.
        done = store->CheckArmed() && done;
    }
    return done;
}

void ChangeWatcher::Run() {
    bool retry = false;
    for (;;) {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(fds, 2, retry ? kRetryMs : -1) < 0 && errno != EINTR) {
            return;
        }
        std::vector<std::shared_ptr<KeyStore>> changed;
        // Events and wakes are drained before the checks, so one that arrives during a check stays
        // pending and starts another round.
        bool all = DrainEvents(&changed);
        if ((fds[1].revents & POLLIN) != 0) {
            DrainWake();
            all = true;
        }
        if (all || retry) {
            changed = AllStores();
        }
        // One commit can raise several events for a store; sorting puts equal pointers side by
        // side so that unique leaves one check for each.
        std::sort(changed.begin(), changed.end());
        changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
        retry = !CheckStores(changed);
    }
}

}  // namespace platform::registry
