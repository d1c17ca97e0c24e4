// The instance lock: one holder per root at a time, a start on another root is not affected, and
// the lock is free again once its holder has gone.
#include "platform/service/InstanceLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/tests/AccessList.h"

namespace platform::service {
namespace {

using Result = InstanceLock::Result;

// A temporary TANDEMIX_ROOT for the test's lifetime.
class TemporaryRoot {
public:
    TemporaryRoot() {
        char folder[] = "/tmp/tandemix-lock-XXXXXX";
        path_ = mkdtemp(folder) != nullptr ? folder : "";
        if (const char* previous = getenv("TANDEMIX_ROOT")) {
            previous_ = previous;
        }
        Use();
    }
    ~TemporaryRoot() {
        if (previous_) {
            setenv("TANDEMIX_ROOT", previous_->c_str(), 1);
        } else {
            unsetenv("TANDEMIX_ROOT");
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    void Use() const { setenv("TANDEMIX_ROOT", path_.c_str(), 1); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::optional<std::string> previous_;
};

TEST(InstanceLockTest, OneHolderPerRootAndFreeOnceItIsGone) {
    TemporaryRoot root;
    ASSERT_FALSE(root.Path().empty());
    {
        const InstanceLock first("qmzelksrv");
        ASSERT_EQ(first.State(), Result::Taken) << first.Error();
        EXPECT_EQ(first.Path(), root.Path() + "/run/tandemix/qmzelksrv.lock");
        // A second open of the file is another holder, as a second process would be.
        const InstanceLock second("qmzelksrv");
        EXPECT_EQ(second.State(), Result::HeldElsewhere);

        TemporaryRoot other;
        const InstanceLock elsewhere("qmzelksrv");
        EXPECT_EQ(elsewhere.State(), Result::Taken);
        root.Use();
    }
    const InstanceLock again("qmzelksrv");
    EXPECT_EQ(again.State(), Result::Taken);
}

// The mode bits of the file at the path, or -1.
int ModeOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

TEST(InstanceLockTest, OnlyTheOwnerMayOpenTheLockFile) {
    TemporaryRoot root;
    const InstanceLock lock("qmzelksrv");
    ASSERT_EQ(lock.State(), Result::Taken) << lock.Error();
    EXPECT_EQ(ModeOf(lock.Path()), 0600);
}

// A file that every user may open, as an earlier release made it: whoever opened it keeps no
// later start out, since a private file has taken its place.
TEST(InstanceLockTest, ALockFileOthersMayOpenIsReplacedAndItsHoldersKeepNobodyOut) {
    TemporaryRoot root;
    const std::string path = root.Path() + "/run/tandemix/qmzelksrv.lock";
    std::filesystem::create_directories(root.Path() + "/run/tandemix");
    const int old = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(old, 0);
    ASSERT_EQ(fchmod(old, 0644), 0);
    {
        const InstanceLock first("qmzelksrv");
        ASSERT_EQ(first.State(), Result::Taken) << first.Error();
        EXPECT_EQ(ModeOf(path), 0600);
        // The old file is nobody's lock any more: its holder may lock it ...
        EXPECT_EQ(flock(old, LOCK_SH | LOCK_NB), 0);
        // ... and a second start still finds the root taken.
        const InstanceLock second("qmzelksrv");
        EXPECT_EQ(second.State(), Result::HeldElsewhere);
    }
    const InstanceLock again("qmzelksrv");
    EXPECT_EQ(again.State(), Result::Taken) << again.Error();
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    close(old);
}

TEST(InstanceLockTest, ARootThatCannotHoldTheFolderFails) {
    TemporaryRoot root;
    // A plain file stands where the runtime folder's parent belongs.
    std::filesystem::create_directories(root.Path());
    {
        std::FILE* file = std::fopen((root.Path() + "/run").c_str(), "w");
        std::fclose(file);
    }
    const InstanceLock lock("qmzelksrv");
    EXPECT_EQ(lock.State(), Result::Failed);
    EXPECT_NE(lock.Error(), 0u);
}

// The lock's folder and every step to it are judged before anything is made: a folder another
// user may change (owner, group write, access list) or a link is refused, the refusal names it
// and says why, and no lock file is made there or where the link leads.
TEST(InstanceLockTest, ALockFolderAnotherUserMayChangeIsRefusedAndGetsNoLockFile) {
    constexpr unsigned kNobody = 65534;
    struct Case {
        const char* what;
        const char* folder;  // below the root: made 0755, then changed by change
        void (*change)(const std::string& folder, const std::string& outside);
        const char* named;  // what the refusal begins with, below the root
        const char* cause;
        bool needsRoot;
    };
    const Case cases[] = {
        {"an access list granting another user write", "/run/tandemix",
         [](const std::string& folder, const std::string&) {
             ASSERT_EQ(testing::SetAccessList(folder, testing::AccessFor::eUser, kNobody), 0);
         },
         "/run/tandemix", "user 65534 (its access list)", false},
        {"group write for a group other than root's", "/run/tandemix",
         [](const std::string& folder, const std::string&) {
             ASSERT_EQ(chown(folder.c_str(), 0, kNobody), 0);
             ASSERT_EQ(chmod(folder.c_str(), 0775), 0);
         },
         "/run/tandemix", "group 65534 (its group write bit)", true},
        {"another user's", "/run/tandemix",
         [](const std::string& folder, const std::string&) {
             ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
         },
         "/run/tandemix", "user 65534 (its owner)", true},
        {"a link to a folder elsewhere", "/run",
         [](const std::string& folder, const std::string& outside) {
             std::filesystem::remove(folder + "/tandemix");
             std::filesystem::create_directory_symlink(outside, folder + "/tandemix");
         },
         "/run/tandemix", "is a symbolic link, which is not followed", false},
        {"the step above with an access list granting another user write", "/run",
         [](const std::string& folder, const std::string&) {
             std::filesystem::remove(folder + "/tandemix");
             ASSERT_EQ(testing::SetAccessList(folder, testing::AccessFor::eUser, kNobody), 0);
         },
         "/run", "user 65534 (its access list)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) {
            continue;  // giving a folder away needs root
        }
        TemporaryRoot root;
        const std::string outside = root.Path() + "/outside";
        std::filesystem::create_directories(root.Path() + "/run/tandemix");
        std::filesystem::create_directories(outside);
        c.change(root.Path() + c.folder, outside);
        const InstanceLock lock("qmzelksrv");
        EXPECT_EQ(lock.State(), Result::Failed);
        EXPECT_EQ(lock.Error(), 5u);
        const std::string named = root.Path() + c.named + " ";
        EXPECT_EQ(lock.Refusal().rfind(named, 0), 0u) << lock.Refusal();
        EXPECT_NE(lock.Refusal().find(c.cause), std::string::npos) << lock.Refusal();
        EXPECT_TRUE(std::filesystem::is_empty(outside));
        std::error_code none;
        EXPECT_FALSE(std::filesystem::exists(root.Path() + "/run/tandemix/qmzelksrv.lock", none));
        if (std::string(c.named) == "/run") {
            EXPECT_FALSE(std::filesystem::exists(root.Path() + "/run/tandemix", none))
                << "the lock's folder was made below a refused step";
        }
    }
}

}  // namespace
}  // namespace platform::service
