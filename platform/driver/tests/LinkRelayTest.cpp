// The link relay on plain files in a temporary folder: an open of the watched file renames the
// staged link over the port's link, and only while the owner has it armed.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/driver/LinkRelay.h"

namespace platform::driver {
namespace {

using namespace std::chrono_literals;

std::string Target(const std::string& path) {
    char buffer[4096];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer));
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

class LinkRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tandemix-relay-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        link_ = folder_ + "/COM5";
        for (const char* name : {"standby", "spare", "other", "other-spare"}) {
            const int fd =
                open((folder_ + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        ASSERT_EQ(symlink(Path("standby").c_str(), link_.c_str()), 0);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string Path(const std::string& name) const { return folder_ + "/" + name; }
    // A link to target under a temporary name, as the port stages the next one.
    std::string Staged(const std::string& name, const std::string& target) const {
        const std::string path = Path(name);
        EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
        return path;
    }
    static void Open(const std::string& path) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    static bool WaitForTarget(const std::string& link, const std::string& target) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (Target(link) != target) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);  // the relay renames on its own thread
        }
        return true;
    }

    std::string folder_;
    std::string link_;
    LinkRelay relay_;
    const int owner_ = 0;
    const int other_ = 0;
};

TEST_F(LinkRelayTest, AnOpenOfTheWatchedTerminalMovesTheLinkToTheStagedOne) {
    relay_.Arm(&owner_, Path("standby"), Staged(".next", Path("spare")), link_);
    Open(Path("standby"));
    ASSERT_TRUE(WaitForTarget(link_, Path("spare")));
    EXPECT_TRUE(relay_.Disarm(&owner_));
    EXPECT_FALSE(relay_.Disarm(&owner_));  // told once
    // Further opens move nothing: the arming was used.
    Open(Path("standby"));
    EXPECT_EQ(Target(link_), Path("spare"));
}

TEST_F(LinkRelayTest, NothingMovesOnceDisarmedAndAnArmingReplacesTheOwnersLast) {
    relay_.Arm(&owner_, Path("standby"), Staged(".first", Path("other")), link_);
    relay_.Arm(&owner_, Path("standby"), Staged(".second", Path("spare")), link_);
    EXPECT_FALSE(relay_.Disarm(&owner_));
    Open(Path("standby"));

    // The relay takes the opens in order: once another owner's later open has moved its link,
    // the first open has been seen, and it moved nothing.
    const std::string otherLink = Path("COM6");
    ASSERT_EQ(symlink(Path("other").c_str(), otherLink.c_str()), 0);
    relay_.Arm(&other_, Path("other"), Staged(".third", Path("other-spare")), otherLink);
    Open(Path("other"));
    ASSERT_TRUE(WaitForTarget(otherLink, Path("other-spare")));
    EXPECT_EQ(Target(link_), Path("standby"));
    EXPECT_TRUE(relay_.Disarm(&other_));

    relay_.Arm(&owner_, Path("standby"), Path(".second"), link_);
    Open(Path("standby"));
    ASSERT_TRUE(WaitForTarget(link_, Path("spare")));
}

}  // namespace
}  // namespace platform::driver
