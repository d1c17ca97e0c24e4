// Looks for the process that opened a terminal, and whether a program holds a lock on it, off the
// I/O threads: a scan of every process's descriptors takes a millisecond or two, and a loop that
// spent it there would leave the COM link pointing at the pair just opened for that long, for the
// next program to open too. One thread for the whole back end, the jobs in the order they came;
// each result goes back to the loop of the terminal that asked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/descriptor.h"

namespace platform::driver {

class OpenerScan {
public:
    // The process id (0 when none was found) and its descriptor's O_ACCMODE bits; called on the
    // scan's thread, with the scan's lock held: it should only post the result on.
    using Done = std::function<void(std::uint32_t processId, int accessMode)>;
    // Whether a program holds a lock on the device; called as Done is.
    using LockDone = std::function<void(bool locked)>;

    OpenerScan() = default;
    ~OpenerScan();
    OpenerScan(const OpenerScan&) = delete;
    OpenerScan& operator=(const OpenerScan&) = delete;

    // Looks for the opener of the device; owner names who asked, for Cancel. The process named
    // by hint (the port's last opener, or 0) is looked at first: a program that opens a port again
    // and again is found without a scan of every process. Through master (the pair's duplicate
    // of its master, PtyPair::ScanHandle) the scan gives up once nobody has the device open any
    // more, or the pair is gone, as the scan of every process's descriptors is long for nothing
    // then; a job waiting keeps no terminal of a pair that is gone.
    void Find(const void* owner, std::string devicePath, std::uint32_t hint,
              std::weak_ptr<const Descriptor> master, Done done);
    // Looks whether a program holds a lock on the device (ProcessScan's DeviceLocked), the
    // descriptors of opener (the program that opened it, 0 when not known) first. Asked again for
    // the owner and device before the look began, the look answers the newest ask only.
    void FindLock(const void* owner, std::string devicePath, std::uint32_t opener, LockDone done);
    // No result for the owner is delivered once this returns.
    void Cancel(const void* owner);

private:
    struct Job {
        const void* owner;
        std::string devicePath;
        std::uint32_t hint;  // the process looked at first
        std::weak_ptr<const Descriptor> master;
        Done done;          // for an opener's job
        LockDone lockDone;  // for a lock's
    };

    void Add(Job job);
    void Run();
    // Does the job's looking (without the lock) and answers how its result is delivered.
    static std::function<void()> Look(const Job& job);

    std::mutex lock_;  // guards what follows
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    const void* running_ = nullptr;  // whose job is being scanned, null when none
    bool runningCancelled_ = false;
    bool stopping_ = false;
    std::thread thread_;  // started with the first job
};

}  // namespace platform::driver
