/*
 * Checks the security presets in two ways: the mode, owner, group and inherit flag that each
 * reports, and what a second local user gets from a pipe created under two of them or under none.
 * The fixture makes a temporary directory, a test listens on a socket path below it, and a forked
 * child gives up root, tries to connect and passes the result back as its exit status. The pipe
 * tests are skipped without root, since the child has to change its user id.
 */
#include "common/attributes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/pipe.h"

namespace okvlib {
namespace {

namespace fs = std::filesystem;

TEST(COkvSecattr, EachPresetIsTheModeAndOwnerOfWhatItSecures) {
    const struct {
        const char* name;
        std::unique_ptr<COkvSecattr> preset;
        std::uint32_t mode;
        std::uint32_t owner;
        bool inherit;
    } cases[] = {
        {"Admin", std::make_unique<COkvSecattrAdmin>(), 0600, 0, false},
        {"EveryoneLI", std::make_unique<COkvSecattrEveryoneLI>(), 0666, platform::kCreatorId,
         false},
        {"Local", std::make_unique<COkvSecattrLocal>(), 0666, platform::kCreatorId, true},
        {"LocalLI", std::make_unique<COkvSecattrLocalLI>(), 0666, platform::kCreatorId, false},
        {"NullDacl", std::make_unique<COkvSecattrNullDacl>(), 0666, platform::kCreatorId, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SECURITY_ATTRIBUTES* attributes = c.preset->GetAttributes();
        ASSERT_NE(attributes, nullptr);
        EXPECT_EQ(attributes->nLength, sizeof(SECURITY_ATTRIBUTES));
        EXPECT_EQ(attributes->mode, c.mode);
        EXPECT_EQ(attributes->owner, c.owner);
        EXPECT_EQ(attributes->group, c.owner);
        EXPECT_EQ(attributes->bInheritHandle, c.inherit);
        // The static form must return the same pointer as the member call. It also accepts null,
        // meaning no preset, which is checked after the loop.
        EXPECT_EQ(COkvSecattr::GetAttributes(c.preset.get()), attributes);
    }
    EXPECT_EQ(COkvSecattr::GetAttributes(nullptr), nullptr);
    EXPECT_EQ(COkvSecattrLocalLI().m_builtInCode, 0u);
}

// A pipe created under a preset, and what another local user gets when it connects.
class PresetOnAPipe : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as a second user";
        }
        std::string pattern = (fs::temp_directory_path() / "tandemix-attributes-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // mkdtemp creates the directory with mode 0700. Without this the other user could not pass
        // through it, and the connection would fail whatever the preset allows.
        ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
        socket_ = (root_ / "run" / "preset.sock").string();
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when root_ is still empty.
        if (!root_.empty()) {
            fs::remove_all(root_);
        }
    }

    // Connects as the unprivileged user "nobody" in a child process; the Windows error it got.
    std::uint32_t ConnectAsAnotherUser() {
        const pid_t child = fork();
        if (child == 0) {
            // The group must change first: once the process is no longer root, setgid to another
            // group is refused.
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(255);
            }
            platform::PipeStream stream;
            // _exit keeps the child from running the test program's own exit handlers. An exit
            // status holds only 8 bits, so success (0) and access denied (5) come through whole,
            // while 255 stands for a failed change of user.
            _exit(static_cast<int>(platform::ConnectPipe(socket_, 1000, &stream)));
        }
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        return WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 0xFFFFFFFFu;
    }

    fs::path root_;
    std::string socket_;
};

TEST_F(PresetOnAPipe, LocalLILetsAnyLocalUserConnect) {
    COkvSecattrLocalLI preset;
    platform::PipeListener listener;
    ASSERT_EQ(listener.Listen(socket_, preset.GetAttributes()), platform::ERROR_SUCCESS);
    EXPECT_EQ(ConnectAsAnotherUser(), platform::ERROR_SUCCESS);
}

TEST_F(PresetOnAPipe, AdminAndNoPresetKeepOtherUsersOut) {
    COkvSecattrAdmin preset;
    {
        // The inner scope destroys this listener before the second one listens on the same path.
        platform::PipeListener listener;
        ASSERT_EQ(listener.Listen(socket_, preset.GetAttributes()), platform::ERROR_SUCCESS);
        struct stat info {};
        ASSERT_EQ(lstat(socket_.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(ConnectAsAnotherUser(), platform::ERROR_ACCESS_DENIED);
    }
    platform::PipeListener listener;
    ASSERT_EQ(listener.Listen(socket_, nullptr), platform::ERROR_SUCCESS);
    EXPECT_EQ(ConnectAsAnotherUser(), platform::ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace okvlib
