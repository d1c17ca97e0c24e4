/*
 * Runs queued searches one at a time on a single thread, started by the first job. Run takes a job
 * under the lock, looks without it, so that callers can queue and cancel meanwhile, and takes it
 * again to deliver. Because delivery happens under the lock, Cancel either waits for a callback to
 * finish or prevents it.
 */
#include "platform/driver/OpenerScan.h"

#include <fcntl.h>

#include "platform/driver/ProcessScan.h"
#include "platform/driver/PtyPair.h"
#include "platform/thread_start.h"

namespace platform::driver {

OpenerScan::~OpenerScan() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        jobs_.clear();
    }
    // Joined without the lock, since Run needs it to finish; a look in progress is completed
    // first, but its result is dropped.
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void OpenerScan::Find(const void* owner, std::string devicePath, std::uint32_t hint,
                      std::weak_ptr<const Descriptor> master, Done done) {
    Add(Job{owner, std::move(devicePath), hint, std::move(master), std::move(done), nullptr});
}

void OpenerScan::FindLock(const void* owner, std::string devicePath, std::uint32_t opener,
                          LockDone done) {
    {
        // A program that sets its line again and again asks again and again: one look that has
        // not begun answers the newest question (a queue as long as the ports, not the asks).
        std::lock_guard guard(lock_);
        // A job being looked at has left the queue, so an ask that comes during the look gets a
        // fresh one.
        for (Job& job : jobs_) {
            if (job.lockDone && job.owner == owner && job.devicePath == devicePath) {
                if (opener != 0) {
                    job.hint = opener;  // the newest program known
                }
                job.lockDone = std::move(done);
                return;
            }
        }
    }
    Add(Job{owner, std::move(devicePath), opener, {}, nullptr, std::move(done)});
}

void OpenerScan::Add(Job job) {
    {
        std::lock_guard guard(lock_);
        jobs_.push_back(std::move(job));
        if (!thread_.joinable()) {
            thread_ = StartThread([this] { Run(); });
        }
    }
    wake_.notify_one();
}

void OpenerScan::Cancel(const void* owner) {
    std::lock_guard guard(lock_);
    std::erase_if(jobs_, [owner](const Job& job) { return job.owner == owner; });
    if (running_ == owner) {
        runningCancelled_ = true;  // its result is not delivered
    }
}

std::function<void()> OpenerScan::Look(const Job& job) {
    if (job.lockDone) {
        // The result refers to the job instead of copying it, so the job has to outlive the
        // returned function; Run keeps both in the same turn.
        return [&job, locked = DeviceLocked(job.devicePath, job.hint)] { job.lockDone(locked); };
    }
    int accessMode = O_RDWR;
    const auto stillOpen = [&job] {
        const std::shared_ptr<const Descriptor> master = job.master.lock();
        return master && PtyPair::SlaveOpenOn(master->Get());
    };
    // The full scan runs only when the hint is 0 or that process does not have the device open.
    const std::uint32_t processId =
        job.hint != 0 && ProcessHasOpen(job.hint, job.devicePath, &accessMode)
            ? job.hint
            : FindOpener(job.devicePath, stillOpen, &accessMode);
    return [&job, processId, accessMode] { job.done(processId, accessMode); };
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
        // Cleared for each job, so a cancel of one job does not silence the owner's next.
        runningCancelled_ = false;
        guard.unlock();
        const std::function<void()> deliver = Look(job);
        guard.lock();
        if (!runningCancelled_ && !stopping_) {
            deliver();
        }
        running_ = nullptr;
    }
}

}  // namespace platform::driver
