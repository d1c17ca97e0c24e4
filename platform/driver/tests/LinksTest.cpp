// The link folder and the DOS names over it, in a temporary TANDEMIX_ROOT.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/driver/DosNames.h"
#include "platform/driver/PortLinks.h"
#include "platform/driver/testing/DriverClient.h"
#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/tests/AccessList.h"

namespace platform::driver {
namespace {

using testing::TemporaryRoot;

std::string Target(const std::string& path) {
    char buffer[4096];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer));
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

class LinksTest : public ::testing::Test {
protected:
    TemporaryRoot root_;
    LinkFolder links_{FolderPath(Folder::PortLinks)};
    void SetUp() override { ASSERT_EQ(links_.Ensure(), ERROR_SUCCESS); }
};

TEST_F(LinksTest, CreateReplacesAtomicallyAndRemovalChecksTheTarget) {
    ASSERT_EQ(links_.Create("COM5", "/dev/pts/100"), ERROR_SUCCESS);
    EXPECT_EQ(Target(root_.LinkPath("COM5")), "/dev/pts/100");
    ASSERT_EQ(links_.Create("COM5", "/dev/pts/101"), ERROR_SUCCESS);
    EXPECT_EQ(Target(root_.LinkPath("COM5")), "/dev/pts/101");

    EXPECT_EQ(links_.RemoveIfTarget("COM5", "/dev/pts/100"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Target(root_.LinkPath("COM5")), "/dev/pts/101");
    EXPECT_EQ(links_.RemoveIfTarget("COM5", "/dev/pts/101"), ERROR_SUCCESS);
    EXPECT_EQ(links_.RemoveIfTarget("COM5", "/dev/pts/101"), ERROR_FILE_NOT_FOUND);

    EXPECT_EQ(links_.Create("COM5/../../x", "/dev/pts/1"), ERROR_INVALID_NAME);
    EXPECT_EQ(links_.Create("com5", "/dev/pts/1"),
              ERROR_INVALID_NAME);  // callers pass the canonical name
    EXPECT_EQ(links_.Create("COM5", "/etc/shadow"), ERROR_INVALID_PARAMETER);
    // Nothing else was left in the folder, no temporary link either.
    EXPECT_EQ(rmdir(links_.Path().c_str()), 0);
}

// Below TANDEMIX_ROOT links may lead anywhere (the whole system lives there, a test's device tree
// too); a path that only begins like the root is not below it. A new link never replaces a name.
TEST_F(LinksTest, TargetsBelowTheRootAreAllowedAndCreateNewKeepsTakenNames) {
    const std::string node = root_.Path() + "/devnodes/ttyS0";
    EXPECT_TRUE(IsAllowedLinkTarget(node));
    for (const std::string& target : {root_.Path(), root_.Path() + "x/ttyS0",
                                      root_.Path() + "/../ttyS0", std::string("/tmp/ttyS0")}) {
        EXPECT_FALSE(IsAllowedLinkTarget(target)) << target;
    }
    ASSERT_EQ(links_.CreateNew("COM1", node), ERROR_SUCCESS);
    EXPECT_EQ(links_.CreateNew("COM1", "/dev/pts/3"), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(Target(root_.LinkPath("COM1")), node);
    EXPECT_EQ(links_.CreateNew("COM1/x", node), ERROR_INVALID_NAME);
    EXPECT_EQ(links_.CreateNew("COM2", "/etc/passwd"), ERROR_INVALID_PARAMETER);
}

TEST_F(LinksTest, SweepTakesWhatAnEarlierRunLeft) {
    ASSERT_EQ(symlink("/dev/pts/77", root_.LinkPath("COM7").c_str()), 0);
    ASSERT_EQ(symlink("/dev/nonexistent-device", root_.LinkPath("COM8_ZELK_OVL").c_str()), 0);
    ASSERT_EQ(symlink("/dev/pts/78", root_.LinkPath(".COM9.123.4.tmp").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", root_.LinkPath("COM1").c_str()), 0);     // a real device stays
    ASSERT_EQ(symlink("/dev/pts/79", root_.LinkPath("other").c_str()), 0);  // not ours by name
    links_.SweepStale();
    struct stat info {};
    EXPECT_NE(lstat(root_.LinkPath("COM7").c_str(), &info), 0);
    EXPECT_NE(lstat(root_.LinkPath("COM8_ZELK_OVL").c_str(), &info), 0);
    EXPECT_NE(lstat(root_.LinkPath(".COM9.123.4.tmp").c_str(), &info), 0);
    EXPECT_EQ(lstat(root_.LinkPath("COM1").c_str(), &info), 0);
    EXPECT_EQ(lstat(root_.LinkPath("other").c_str(), &info), 0);
}

// A link folder reached through a link, or one another user may write to through its access
// list: nothing is made, renamed or removed there, and what was there stays as it was.
TEST_F(LinksTest, AFolderThatIsNotTheServicesOwnIsLeftAsItIs) {
    const std::string outside = root_.Path() + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (root_.Path() + "/linked").c_str()), 0);
    const std::string shared = root_.Path() + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(platform::testing::SetAccessList(shared, platform::testing::AccessFor::eUser, 65534),
              0);
    for (const std::string& folder : {root_.Path() + "/linked/dev", shared}) {
        SCOPED_TRACE(folder);
        if (folder != shared) {
            ASSERT_EQ(mkdir((outside + "/dev").c_str(), 0755), 0);
        }
        const std::string placed = (folder == shared ? shared : outside + "/dev") + "/COM5";
        ASSERT_EQ(symlink("/dev/pts/77", placed.c_str()), 0);
        const LinkFolder links(folder);
        EXPECT_EQ(links.Ensure(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(links.Create("COM6", "/dev/pts/1"), ERROR_ACCESS_DENIED);
        EXPECT_EQ(links.CreateNew("COM7", "/dev/pts/2"), ERROR_ACCESS_DENIED);
        EXPECT_EQ(links.RemoveIfTarget("COM5", "/dev/pts/77"), ERROR_ACCESS_DENIED);
        EXPECT_EQ(links.Remove("COM5"), ERROR_ACCESS_DENIED);
        links.SweepStale();
        links.SweepAliases();
        EXPECT_EQ(Target(placed), "/dev/pts/77");
        struct stat info {};
        for (const char* name : {"/COM6", "/COM7"}) {
            EXPECT_NE(lstat((placed.substr(0, placed.rfind('/')) + name).c_str(), &info), 0)
                << name;
        }
    }
}

TEST_F(LinksTest, DosNamesDefineReplaceQueryAndRemove) {
    std::string target = "unchanged";
    EXPECT_EQ(QueryDosName("COM5", target), 0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(target, "unchanged");

    // A raw definition of a free name proceeds; a second one replaces the first.
    ASSERT_NE(DefineDosName(DDD_RAW_TARGET_PATH, "COM5", "/dev/ttyS4"), 0);
    ASSERT_NE(DefineDosName(DDD_RAW_TARGET_PATH, "COM5", "/dev/pts/9"), 0);
    ASSERT_EQ(QueryDosName("com5", target), 1);
    EXPECT_EQ(target, "/dev/pts/9");
    ASSERT_NE(DefineDosName(DDD_RAW_TARGET_PATH, "COM5_ZELK_OVL", "/dev/ttyS4"), 0);
    ASSERT_EQ(QueryDosName("COM5_ZELK_OVL", target), 1);
    EXPECT_EQ(target, "/dev/ttyS4");

    // A removal succeeds though its second, ignored removal finds nothing.
    EXPECT_NE(DefineDosName(DDD_REMOVE_DEFINITION, "COM5", nullptr), 0);
    EXPECT_EQ(QueryDosName("COM5", target), 0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DefineDosName(DDD_REMOVE_DEFINITION, "COM5", nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // An exact-match removal keeps a definition with another target.
    EXPECT_FALSE(DefineDosDevice(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, "COM5_ZELK_OVL",
                                 "/dev/ttyS9"));
    EXPECT_TRUE(DefineDosDevice(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, "COM5_ZELK_OVL",
                                "/dev/ttyS4"));

    // Bad names and targets never reach the folder.
    EXPECT_EQ(DefineDosName(DDD_RAW_TARGET_PATH, "../COM5", "/dev/ttyS4"), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_EQ(DefineDosName(DDD_RAW_TARGET_PATH, "COM6", "/home/x"), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(LinksTest, LongTargetsNeedTheLargerBuffer) {
    const std::string longTarget = "/dev/" + std::string(600, 'd');
    ASSERT_NE(DefineDosName(DDD_RAW_TARGET_PATH, "COM3", longTarget.c_str()), 0);
    char small[512];
    EXPECT_EQ(QueryDosDevice("COM3", small, sizeof(small)), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::string target;
    ASSERT_EQ(QueryDosName("COM3", target), 1);
    EXPECT_EQ(target, longTarget);
}

}  // namespace
}  // namespace platform::driver
