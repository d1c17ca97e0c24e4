// The service's own devpts instance under a temporary TANDEMIX_ROOT (as root; the system's
// pseudo-terminals without root): one instance per folder for the whole process, its nodes only
// this user can make, and the mount gone with its last holder; mounted only where no other user
// can change the path to it, and a link raced into that path (in a private mount namespace)
// mounts and detaches nothing outside.
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/driver/PtyInstance.h"
#include "platform/driver/testing/DriverClient.h"
#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/tests/AccessList.h"

namespace platform::driver {
namespace {

constexpr long kDevptsMagic = 0x1cd1;

bool IsDevpts(const std::string& path) {
    struct statfs kind {};
    return statfs(path.c_str(), &kind) == 0 && kind.f_type == kDevptsMagic;
}

TEST(PtyInstanceTest, PairsComeFromTheServicesOwnInstanceWhereItMayMountOne) {
    testing::TemporaryRoot root;
    const std::string folder = root.Path() + "/run/tandemix/pts";
    ASSERT_EQ(PtyInstance::Folder(), folder);
    auto ptys = PtyInstance::Shared();
    ASSERT_TRUE(ptys);
    EXPECT_EQ(PtyInstance::Shared(), ptys) << "a second instance on the same folder";
    int master = -1;
    std::string slave;
    ASSERT_EQ(ptys->OpenPair(&master, &slave), ERROR_SUCCESS);
    EXPECT_TRUE(PtyInstance::IsTerminalPath(slave)) << slave;
    const int opened = open(slave.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(opened, 0) << slave << " does not open: " << errno;
    if (geteuid() != 0) {
        EXPECT_FALSE(ptys->IsPrivate());
        EXPECT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
    } else {
        ASSERT_TRUE(ptys->IsPrivate());
        EXPECT_EQ(slave.rfind(folder + "/", 0), 0u) << slave;
        EXPECT_TRUE(IsDevpts(folder));
        struct stat ptmx {};
        ASSERT_EQ(stat((folder + "/ptmx").c_str(), &ptmx), 0);
        EXPECT_EQ(ptmx.st_mode & 0777, 0600u) << "the instance's ptmx opens for others";
    }
    if (opened >= 0) {
        close(opened);
    }
    close(master);
    ptys.reset();
    EXPECT_FALSE(IsDevpts(folder)) << "the mount outlived its last holder";
}

TEST(PtyInstanceTest, AnInstanceLeftByAKilledServiceIsTakenOverNotHidden) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a devpts instance";
    }
    testing::TemporaryRoot root;
    // What a killed service leaves: its instance, still mounted, which nobody holds.
    const std::string folder = PtyInstance::Folder();
    ASSERT_EQ(EnsureFolder(folder, 0755), ERROR_SUCCESS);
    ASSERT_EQ(mount("devpts", folder.c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
                    "newinstance,ptmxmode=0600,mode=0600"),
              0);
    struct stat left {};
    ASSERT_EQ(stat((folder + "/ptmx").c_str(), &left), 0);
    auto ptys = PtyInstance::Shared();
    ASSERT_TRUE(ptys->IsPrivate());
    int master = -1;
    std::string slave;
    ASSERT_EQ(ptys->OpenPair(&master, &slave), ERROR_SUCCESS);
    struct stat node {};
    ASSERT_EQ(stat(slave.c_str(), &node), 0);
    EXPECT_EQ(node.st_dev, left.st_dev) << "a second instance was mounted over the first";
    close(master);
    EXPECT_FALSE(PtyInstance::IsTerminalPath(root.Path() + "/elsewhere/0"));
    ptys.reset();
    EXPECT_FALSE(IsDevpts(folder));
}

// ---- the path to the folder ---------------------------------------------------------------

constexpr uid_t kNobody = 65534;

// A folder with the given owner and mode (chmod, so that no umask takes bits away).
void MakeFolder(const std::string& path, uid_t owner, mode_t mode) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, 0), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A folder below /tmp for the test's roots, removed with everything in it.
class Scratch {
public:
    Scratch() {
        char pattern[] = "/tmp/tandemix-ptspath-XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Points TANDEMIX_ROOT at a folder for the scope.
class RootAt {
public:
    explicit RootAt(const std::string& root) { setenv("TANDEMIX_ROOT", root.c_str(), 1); }
    ~RootAt() { unsetenv("TANDEMIX_ROOT"); }
};

void GrantNobodyWrite(const std::string& folder) {
    ASSERT_EQ(
        platform::testing::SetAccessList(folder, platform::testing::AccessFor::eUser, kNobody), 0);
}

void GiveGroupWriteToNogroup(const std::string& folder) {
    ASSERT_EQ(chown(folder.c_str(), 0, kNobody), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0775), 0);
}

struct PathCase {
    const char* what;
    uid_t rootOwner;  // TANDEMIX_ROOT's
    mode_t rootMode;
    uid_t runOwner;  // the step below it, <root>/run
    bool safe;
    void (*alterRun)(const std::string& run) = nullptr;
};

// Every step from / to the folder must be root's and changeable by nobody else (mode bits and
// access list), or sticky with the next step root's; otherwise the terminals are the system's and
// the refusal names the step.
TEST(PtyInstancePathTest, OnlyAPathNoOtherUserCanChangeGetsAnInstance) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a devpts instance and to give folders away";
    }
    const PathCase cases[] = {
        {"root's, 0755", 0, 0755, 0, true},
        {"another user's", kNobody, 0755, 0, false},
        {"writable by others", 0, 0777, 0, false},
        {"sticky, next step root's", 0, 01777, 0, true},
        {"sticky, next step another user's", 0, 01777, kNobody, false},
        {"run with an access list granting another user write", 0, 0755, 0, false,
         GrantNobodyWrite},
        {"run writable by a group other than root's", 0, 0755, 0, false, GiveGroupWriteToNogroup},
    };
    Scratch scratch;
    ASSERT_FALSE(scratch.Path().empty());
    int index = 0;
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = scratch.Path() + "/root" + std::to_string(index++);
        MakeFolder(root, c.rootOwner, c.rootMode);
        MakeFolder(root + "/run", c.runOwner, 0755);
        if (c.alterRun != nullptr) {
            c.alterRun(root + "/run");
        }
        const RootAt at(root);
        const std::string folder = PtyInstance::Folder();
        const std::string refusal = FolderRefusal(folder);
        EXPECT_EQ(refusal.empty(), c.safe) << refusal;
        if (!c.safe) {
            EXPECT_NE(refusal.find(root), std::string::npos) << refusal;
        }
        auto ptys = PtyInstance::Shared();
        EXPECT_EQ(ptys->IsPrivate(), c.safe);
        int master = -1;
        std::string slave;
        ASSERT_EQ(ptys->OpenPair(&master, &slave), ERROR_SUCCESS);
        close(master);
        EXPECT_EQ(slave.rfind(c.safe ? folder + "/" : "/dev/pts/", 0), 0u) << slave;
        ptys.reset();
        EXPECT_FALSE(IsDevpts(folder) && !IsDevpts(root)) << "left mounted";
        EXPECT_TRUE(c.safe || !std::filesystem::exists(root + "/run/tandemix"))
            << "a folder was made on an unsafe path";
    }
}

// The mount table less other tests' folders in /tmp, whose instances come and go meanwhile (a
// folder of theirs removed takes its mount from this namespace too); the folder's are kept.
std::string MountTable(const std::string& folder) {
    std::ifstream table("/proc/self/mountinfo");
    std::string kept;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        const bool ours = point == folder || point.rfind(folder + "/", 0) == 0;
        if (ours || point.rfind("/tmp/", 0) != 0) {
            kept += line + "\n";
        }
    }
    return kept;
}

struct Place {
    dev_t device;
    long kind;
};

Place PlaceOf(const std::string& path) {
    struct stat info {};
    struct statfs kind {};
    stat(path.c_str(), &info);
    statfs(path.c_str(), &kind);
    return {info.st_dev, static_cast<long>(kind.f_type)};
}

bool operator==(const Place& a, const Place& b) {
    return a.device == b.device && a.kind == b.kind;
}

// A folder outside the service's folders, laid out like a runtime folder, with a mount of its own
// on its "pts" (standing for the machine's /dev/pts), and a TANDEMIX_ROOT whose "run" another
// thread keeps exchanging with a link to it. However the exchange falls, no mount lands outside
// and none there is detached: not the stand-in, not /dev/pts. With a root others may write to,
// every instance falls back to the system's terminals; with a root's own root the instances that
// are mounted land inside it and go with their holder, and nothing is left mounted.
TEST(PtyInstanceRaceTest, ALinkRacedIntoThePathMountsAndDetachesNothingOutside) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount";
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
        GTEST_SKIP() << "no private mount namespace here (errno " << errno << ")";
    }
    constexpr int kRounds = 200;
    Scratch scratch;
    ASSERT_FALSE(scratch.Path().empty());
    const std::string outside = scratch.Path() + "/outside";
    std::filesystem::create_directories(outside + "/tandemix/pts");
    ASSERT_EQ(mount("tmpfs", (outside + "/tandemix/pts").c_str(), "tmpfs", 0, "size=64k"), 0);
    const Place standIn = PlaceOf(outside + "/tandemix/pts");
    const Place systemPts = PlaceOf("/dev/pts");
    const std::string table = MountTable(scratch.Path());
    struct Case {
        const char* what;
        mode_t rootMode;
        bool mayMount;
    };
    for (const Case& c : {Case{"a root others may write to", 0777, false},
                          Case{"a root only root may change", 0755, true}}) {
        SCOPED_TRACE(c.what);
        const std::string root = scratch.Path() + "/root" + std::to_string(c.rootMode);
        MakeFolder(root, 0, c.rootMode);
        MakeFolder(root + "/run", 0, 0755);
        ASSERT_EQ(symlink(outside.c_str(), (root + "/run.swap").c_str()), 0);
        const RootAt at(root);
        std::atomic<bool> stop{false};
        std::thread racer([&] {
            const std::string run = root + "/run";
            const std::string swap = root + "/run.swap";
            while (!stop.load()) {
                renameat2(AT_FDCWD, run.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
            }
        });
        int mounted = 0;
        for (int round = 0; round < kRounds; ++round) {
            auto ptys = PtyInstance::Shared();
            mounted += ptys->IsPrivate() ? 1 : 0;
            EXPECT_TRUE(PlaceOf(outside + "/tandemix/pts") == standIn) << "mounted over outside";
            ptys.reset();
            EXPECT_TRUE(PlaceOf(outside + "/tandemix/pts") == standIn) << "detached outside";
            EXPECT_TRUE(PlaceOf("/dev/pts") == systemPts) << "/dev/pts changed";
        }
        stop = true;
        racer.join();
        EXPECT_EQ(mounted > 0, c.mayMount) << mounted << " of " << kRounds << " mounted";
        EXPECT_EQ(MountTable(scratch.Path()), table) << "a mount was left, or one was taken away";
    }
    umount2((outside + "/tandemix/pts").c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace platform::driver
