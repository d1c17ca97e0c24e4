#include "platform/driver/OpenerScan.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/driver/ProcessScan.h"

namespace platform::driver {

OpenerScan::~OpenerScan() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        for (Job& job : jobs_) {
            CloseJob(job);
        }
        jobs_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void OpenerScan::CloseJob(Job& job) {
    if (job.master >= 0) {
        close(job.master);
        job.master = -1;
    }
}

void OpenerScan::Find(const void* owner, std::string devicePath, int master, Done done) {
    {
        std::lock_guard guard(lock_);
        jobs_.push_back(Job{owner, std::move(devicePath), master, std::move(done)});
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { Run(); });
        }
    }
    wake_.notify_one();
}

void OpenerScan::Cancel(const void* owner) {
    std::lock_guard guard(lock_);
    std::erase_if(jobs_, [owner](Job& job) {
        if (job.owner != owner) {
            return false;
        }
        CloseJob(job);
        return true;
    });
    if (running_ == owner) {
        runningCancelled_ = true;  // its result is not delivered
    }
}

void OpenerScan::Run() {
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) {
            return;
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = job.owner;
        runningCancelled_ = false;
        guard.unlock();
        int accessMode = O_RDWR;
        const int master = job.master;
        const auto stillOpen = [master] {
            pollfd entry{master, 0, 0};
            return master < 0 || (poll(&entry, 1, 0) >= 0 && (entry.revents & POLLHUP) == 0);
        };
        const std::uint32_t processId = FindOpener(job.devicePath, stillOpen, &accessMode);
        CloseJob(job);
        guard.lock();
        if (!runningCancelled_ && !stopping_) {
            job.done(processId, accessMode);
        }
        running_ = nullptr;
    }
}

}  // namespace platform::driver
