// Finding the process that has a terminal open, with real pseudo-terminals and child processes.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "platform/driver/OpenerScan.h"
#include "platform/driver/ProcessScan.h"

namespace platform::driver {
namespace {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Reset(); }
    int Get() const { return fd_; }
    void Reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

// A pseudo-terminal whose slave nobody has open yet.
class Terminal {
public:
    Terminal() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (master_.Get() >= 0 && grantpt(master_.Get()) == 0 && unlockpt(master_.Get()) == 0) {
            char name[128];
            if (ptsname_r(master_.Get(), name, sizeof(name)) == 0) {
                slave_ = name;
            }
        }
    }
    const std::string& Slave() const { return slave_; }

private:
    Descriptor master_;
    std::string slave_;
};

// A child process that opens a device first and then `others` more descriptors above it, and
// holds them until it is destroyed.
class Holder {
public:
    // With lock, the child takes it through its descriptor of the device before it is ready.
    Holder(const std::string& device, int others, const std::function<bool(int fd)>& lock = {}) {
        int ready[2];
        int release[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            return;
        }
        if (pipe2(release, O_CLOEXEC) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls from here on.
            close(ready[0]);
            close(release[1]);
            const int fd = open(device.c_str(), O_RDWR | O_NOCTTY);
            if (fd < 0 || (lock && !lock(fd))) {
                _exit(1);
            }
            for (int i = 0; i < others; ++i) {
                if (open("/dev/null", O_RDONLY) < 0) {
                    _exit(1);
                }
            }
            const char byte = 1;
            if (write(ready[1], &byte, 1) != 1) {
                _exit(1);
            }
            char ignored;
            while (read(release[0], &ignored, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        ready_.Reset(ready[0]);
        release_.Reset(release[1]);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
        release_.Reset();
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    pid_t Pid() const { return pid_; }
    // Whether the child holds its descriptors, waited for up to 10 s.
    bool Holds() const {
        if (pid_ <= 0) {
            return false;
        }
        pollfd wait{ready_.Get(), POLLIN, 0};
        char byte = 0;
        return poll(&wait, 1, 10000) == 1 && read(ready_.Get(), &byte, 1) == 1 && byte == 1;
    }

private:
    pid_t pid_ = -1;
    Descriptor ready_;
    Descriptor release_;
};

TEST(ProcessScan, NobodyHasTheDeviceOpen) {
    Terminal terminal;
    ASSERT_FALSE(terminal.Slave().empty());
    EXPECT_EQ(FindOpener(terminal.Slave()), 0u);
}

TEST(ProcessScan, ThisProcessIsTheOpenerOnlyWhenNoOtherIs) {
    Terminal terminal;
    ASSERT_FALSE(terminal.Slave().empty());
    Descriptor own(open(terminal.Slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(own.Get(), 0);
    EXPECT_EQ(FindOpener(terminal.Slave()), static_cast<std::uint32_t>(getpid()));

    // With the device under its lowest descriptors and many newer ones above it, and with this
    // process holding it too, the other process is the one found.
    for (const int others : {0, 1, 200}) {
        Holder holder(terminal.Slave(), others);
        ASSERT_TRUE(holder.Holds()) << others;
        EXPECT_EQ(FindOpener(terminal.Slave()), static_cast<std::uint32_t>(holder.Pid())) << others;
    }
}

// A scan told that the device was closed again gives up with nobody found, at the latest before
// it searches this process; told it is still open, it goes on to the end.
TEST(ProcessScan, AScanGivesUpOnceTheDeviceIsClosedAgain) {
    Terminal terminal;
    ASSERT_FALSE(terminal.Slave().empty());
    Descriptor own(open(terminal.Slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(own.Get(), 0);
    int looks = 0;
    EXPECT_EQ(FindOpener(terminal.Slave(),
                         [&] {
                             ++looks;
                             return false;
                         }),
              0u);
    EXPECT_EQ(looks, 1);
    EXPECT_EQ(FindOpener(terminal.Slave(), [] { return true; }),
              static_cast<std::uint32_t>(getpid()));
}

TEST(ProcessScan, AnotherProcessHoldingOtherDevicesIsNotTaken) {
    Terminal wanted;
    Terminal other;
    ASSERT_FALSE(wanted.Slave().empty());
    ASSERT_FALSE(other.Slave().empty());
    Holder holder(other.Slave(), 5);
    ASSERT_TRUE(holder.Holds());
    EXPECT_EQ(FindOpener(wanted.Slave()), 0u);
    EXPECT_EQ(FindOpener(other.Slave()), static_cast<std::uint32_t>(holder.Pid()));
}

// Each kind of lock a program may take on its terminal is seen, on that terminal only, and only
// while it is held: in the holder's descriptors, and in the kernel's table for a look that does
// not know the holder or is given another program.
TEST(ProcessScan, ALockOnTheDeviceIsSeenWhileItIsHeld) {
    struct Kind {
        const char* name;
        std::function<bool(int fd)> lock;
    };
    const auto record = [](int command, short type) {
        return [command, type](int fd) {
            struct flock range {};
            range.l_type = type;
            range.l_whence = SEEK_SET;
            return fcntl(fd, command, &range) == 0;
        };
    };
    const Kind kinds[] = {
        {"flock exclusive", [](int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }},
        {"flock shared", [](int fd) { return flock(fd, LOCK_SH | LOCK_NB) == 0; }},
        {"POSIX record lock", record(F_SETLK, F_WRLCK)},
        {"open file description lock", record(F_OFD_SETLK, F_RDLCK)},
    };
    Terminal locked;
    Terminal other;
    ASSERT_FALSE(locked.Slave().empty());
    ASSERT_FALSE(other.Slave().empty());
    Holder beside(other.Slave(), 0, kinds[0].lock);
    ASSERT_TRUE(beside.Holds());
    const auto pidOf = [](const Holder& holder) {
        return static_cast<std::uint32_t>(holder.Pid());
    };
    Holder unlocked(locked.Slave(), 3);  // open without a lock
    ASSERT_TRUE(unlocked.Holds());
    EXPECT_FALSE(DeviceLocked(locked.Slave()));
    EXPECT_FALSE(DeviceLocked(locked.Slave(), pidOf(unlocked)));
    EXPECT_FALSE(ProcessLocks(pidOf(unlocked), locked.Slave()));
    for (const Kind& kind : kinds) {
        {
            Holder holder(locked.Slave(), 3, kind.lock);
            ASSERT_TRUE(holder.Holds()) << kind.name;
            EXPECT_TRUE(ProcessLocks(pidOf(holder), locked.Slave())) << kind.name;
            EXPECT_FALSE(ProcessLocks(pidOf(unlocked), locked.Slave())) << kind.name;
            EXPECT_TRUE(DeviceLocked(locked.Slave(), pidOf(holder))) << kind.name;
            EXPECT_TRUE(DeviceLocked(locked.Slave(), pidOf(unlocked))) << kind.name;
            EXPECT_TRUE(DeviceLocked(locked.Slave())) << kind.name;
        }
        EXPECT_FALSE(DeviceLocked(locked.Slave())) << kind.name;
    }
    EXPECT_TRUE(ProcessLocks(pidOf(beside), other.Slave()));
    EXPECT_FALSE(ProcessLocks(pidOf(beside), locked.Slave()));
    EXPECT_TRUE(DeviceLocked(other.Slave()));
    EXPECT_FALSE(DeviceLocked("/nonexistent/terminal"));
}

// A program that sets its line again and again makes the port ask for a look each time: the
// asks that wait are answered by one look, the newest ask's, so the queue stays short.
TEST(OpenerScan, LockAsksThatWaitAreAnsweredByOneLook) {
    Terminal terminal;
    ASSERT_FALSE(terminal.Slave().empty());
    constexpr int kAsks = 2000;
    std::mutex lock;
    std::condition_variable changed;
    int answered = 0;
    int lastAnswered = -1;
    OpenerScan scan;
    for (int i = 0; i < kAsks; ++i) {
        scan.FindLock(&scan, terminal.Slave(), 0, [&, i](bool) {
            std::lock_guard guard(lock);
            ++answered;
            lastAnswered = i;
            changed.notify_all();
        });
    }
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10),
                                 [&] { return lastAnswered == kAsks - 1; }))
        << "the last ask answered: " << lastAnswered;
    EXPECT_LT(answered, kAsks / 4);
}

}  // namespace
}  // namespace platform::driver
