/*
 * Checks where each kind of folder is placed, with and without TANDEMIX_ROOT, and that
 * EnsureFolder makes a path with its parents. The root reaches the code through the process
 * environment, so SetUp must set it before a test asks for a path, and TearDown removes it again.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/errors.h"

namespace platform {
namespace {

class FoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart. The folder is only
        // named here, not made.
        root_ = std::filesystem::temp_directory_path() /
                ("tandemix-folders-" + std::to_string(getpid()));
        // The value ends in a slash while the expected paths have a single one, so a trailing
        // slash on the root must not be doubled.
        setenv("TANDEMIX_ROOT", (root_.string() + "/").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TANDEMIX_ROOT");
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path root_;
};

TEST_F(FoldersTest, EveryFolderLivesUnderTheRoot) {
    const std::string r = root_.string();
    const struct {
        Folder folder;
        std::string path;
    } cases[] = {
        {Folder::MachineState, r + "/var/lib/tandemix"}, {Folder::ServiceLogs, r + "/var/log/tandemix"},
        {Folder::UserLogs, r + "/home/log"},             {Folder::UserConfig, r + "/home/config"},
        {Folder::Runtime, r + "/run/tandemix"},          {Folder::PortLinks, r + "/dev"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FolderPath(c.folder), c.path);
    }
}

TEST_F(FoldersTest, WithoutRootUserFoldersFollowXdg) {
    // Undoes SetUp's setting, so the paths come from the user's variables and the system's fixed
    // places.
    unsetenv("TANDEMIX_ROOT");
    setenv("XDG_CONFIG_HOME", "/tmp/xdg-config", 1);
    setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(FolderPath(Folder::UserConfig), "/tmp/xdg-config/tandemix");
    // With XDG_STATE_HOME ignored, the path falls back to .local/state below HOME.
    EXPECT_EQ(FolderPath(Folder::UserLogs), "/home/someone/.local/state/tandemix");
    EXPECT_EQ(FolderPath(Folder::MachineState), "/var/lib/tandemix");
    EXPECT_EQ(FolderPath(Folder::PortLinks), "/dev/tandemix");
}

TEST_F(FoldersTest, EnsureFolderCreatesParentsWithTheMode) {
    const std::string path = FolderPath(Folder::Runtime);
    // Not even the root exists yet, so this one call has to make the root, run and tandemix.
    ASSERT_EQ(EnsureFolder(path, 0700), ERROR_SUCCESS);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(EnsureFolder(path, 0700), ERROR_SUCCESS);  // already there

    const std::string file = root_.string() + "/plain";
    ASSERT_EQ(std::system(("touch " + file).c_str()), 0);
    // A plain file in the folder's place is an error, unlike the existing folder above, which
    // counts as success.
    EXPECT_EQ(EnsureFolder(file, 0700), ERROR_DIRECTORY);
}

}  // namespace
}  // namespace platform
