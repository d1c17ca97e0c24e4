// The service's own devpts instance under a temporary TANDEMIX_ROOT (as root; the system's
// pseudo-terminals without root): one instance per folder for the whole process, its nodes only
// this user can make, and the mount gone with its last holder.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/driver/PtyInstance.h"
#include "platform/driver/testing/DriverClient.h"
#include "platform/errors.h"
#include "platform/folders.h"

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

}  // namespace
}  // namespace platform::driver
