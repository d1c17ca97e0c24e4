/*
 * Pairs a locked queue with an eventfd whose counter makes queued work visible to poll. Post
 * queues before it signals, while RunPending clears the signal before it takes the queue; work
 * arriving between those two steps therefore leaves at worst a spare wake-up, never an unsignalled
 * item.
 */
#include "platform/automation/Apartment.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace automation {

Apartment::Apartment() : m_event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_event < 0) {
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    }
}

Apartment::~Apartment() {
    close(m_event);
}

bool Apartment::Post(std::function<void()> work) {
    {
        std::lock_guard lock(m_lock);
        m_work.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    // EAGAIN means the counter is full, so the descriptor is already readable and the wake-up is
    // not lost.
    if (write(m_event, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one)) && errno != EAGAIN) {
        std::fprintf(stderr, "Apartment::Post: eventfd write failed: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

std::size_t Apartment::RunPending() {
    std::uint64_t count = 0;
    if (read(m_event, &count, sizeof(count)) < 0 && errno != EAGAIN) {
        std::fprintf(stderr, "Apartment::RunPending: eventfd read failed: %s\n",
                     std::strerror(errno));
    }
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(m_lock);
        // Taking the whole queue lets items run without the lock, so an item may itself Post; that
        // work waits for the next call.
        work.swap(m_work);
    }
    for (auto& item : work) {
        item();
    }
    return work.size();
}

bool Apartment::WaitAndRun(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A wake-up may find no work, so each pass recomputes the time left from the fixed deadline.
    for (;;) {
        if (RunPending() > 0) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd wait{m_event, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return false;
        }
    }
}

}  // namespace automation
