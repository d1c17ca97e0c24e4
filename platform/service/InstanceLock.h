// One service per root: an exclusive lock on a file in the runtime folder, taken before the
// service touches anything else and held for the life of the process and of its link guard (which
// keeps a copy of the descriptor). A second start on the same TANDEMIX_ROOT finds the lock held and
// ends without having changed the first one's links, device map or sockets. The kernel lets go of
// the lock when the last holder ends however it ends, so a crashed service never blocks the next
// start for longer than its guard's sweep. Only the service's user may open the file (0600,
// in a folder only it writes): a user who could open it could hold a shared lock, and every start
// would find the root taken.
#pragma once

#include <cstdint>
#include <string>

namespace platform::service {

class InstanceLock {
public:
    enum class Result { Taken, HeldElsewhere, Failed };

    // Takes the lock on <runtime folder>/<name>.lock, creating the folder (0755) and the file
    // (0600) where missing, and putting a private file in place of one that other users may
    // open; never waits. The folder is walked to as WalkToFolder does (folders.h): a path with a
    // link, or with a step another user may change, is refused before anything is made.
    explicit InstanceLock(const std::string& name);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    Result State() const { return result_; }
    const std::string& Path() const { return path_; }
    // The locked file's descriptor while the lock is taken (-1 otherwise): a child forked with a
    // copy of it holds the lock too, until both have closed it.
    int Descriptor() const { return result_ == Result::Taken ? fd_ : -1; }
    // The Windows error of a failed take (ERROR_SUCCESS otherwise).
    std::uint32_t Error() const { return error_; }
    // Why the folder was refused (names the step and the cause); empty otherwise.
    const std::string& Refusal() const { return refusal_; }

private:
    std::uint32_t TakeOver(int folder, const std::string& file);

    std::string path_;
    std::string refusal_;
    int fd_ = -1;
    Result result_ = Result::Failed;
    std::uint32_t error_ = 0;
};

}  // namespace platform::service
