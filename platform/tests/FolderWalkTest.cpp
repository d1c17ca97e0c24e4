// The walk every folder the system writes in goes through (EnsureFolder, FolderRefusal): a path
// is refused, with the folder and the cause named and nothing made or changed anywhere, when a
// step is a symbolic link, when another user owns a step, and when a step's mode or access list
// lets another user or a group other than root's write to it; otherwise the folder is made with
// its mode.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/tests/AccessList.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The expected refusals below spell this id out, as in "user 65534", so the two must change
// together.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

using testing::AccessFor;

// The entry itself always grants rwx and the mask decides what counts: 7 & 7 keeps the write bit,
// 7 & 5 leaves r-x.
void GrantWrite(const std::string& folder, AccessFor kind, std::uint32_t id, std::uint16_t mask) {
    ASSERT_EQ(testing::SetAccessList(folder, kind, id, 7, mask), 0) << folder;
}

// A folder with the given owner, group and mode (chmod, so that no umask takes bits away).
void MakeFolder(const std::string& path, mode_t mode, uid_t owner = 0, gid_t group = 0) {
    // create_directory returns false for a folder that already exists, so a case cannot silently
    // reuse one with another mode or owner.
    ASSERT_TRUE(fs::create_directory(path)) << path;
    ASSERT_EQ(chown(path.c_str(), owner, group), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Everything below the folder, links not followed: each entry's kind, mode, owner and size.
std::map<std::string, std::string> Inventory(const std::string& folder) {
    // Keyed by path in a sorted map, so two inventories can be compared with ==. The given folder
    // itself is not in the result; to notice a change to it, pass its parent.
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        // lstat describes a link rather than its target, and st_mode includes the kind of entry,
        // so a link replaced by a folder shows up as a difference.
        lstat(entry.path().c_str(), &info);
        found[entry.path().string()] =
            std::to_string(info.st_mode) + "/" + std::to_string(info.st_uid) + "/" +
            std::to_string(info.st_gid) + "/" + std::to_string(info.st_size);
    }
    return found;
}

// Looks for the line of the group named root and tests its last field, the member list:
// "root:x:0:" ends in a colon and has no members, "root:x:0:bin" has one. Without such a line the
// answer is false.
bool GroupZeroHasMembers() {
    std::ifstream groups("/etc/group");
    for (std::string line; std::getline(groups, line);) {
        if (line.rfind("root:", 0) == 0) {
            return line.back() != ':';
        }
    }
    return false;
}

class FolderWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tandemix-walk-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        scratch_ = pattern;
        // mkdtemp makes the folder 0700; it is opened to 0755 so that the child process that runs
        // as another user can reach the folders below it.
        chmod(scratch_.c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(scratch_); }
    std::string scratch_;
};

// One row of the table: a layout to plant, the path to walk and the answer expected. For
// ERROR_SUCCESS, named and cause are null, and the loop moves on before it would use them.
struct WalkCase {
    const char* what;
    // Lays out <root> (already made: root's, 0755) and whatever lies outside it.
    std::function<void(const std::string& root, const std::string& outside)> plant;
    const char* below;    // the folder walked to, below <root>
    std::uint32_t error;  // what EnsureFolder answers
    const char* named;    // the folder the refusal names, below <root> ("" for <root> itself)
    const char* cause;    // a part of the refusal
    bool needsRoot;
};

// Each case gets a tree of its own, which is planted and recorded. FolderRefusal then looks
// without making anything, EnsureFolder walks the same path, and both must give the same text. A
// success must leave a folder with mode 0700; a refusal must leave the tree as it was recorded.
TEST_F(FolderWalkTest, APathAnotherUserMayChangeIsRefusedNamingTheFolderAndNothingIsMade) {
    const bool root = geteuid() == 0;
    const std::vector<WalkCase> cases = {
        {"every step root's", [](const std::string&, const std::string&) {}, "/run/tandemix",
         ERROR_SUCCESS, nullptr, nullptr, false},
        {"an access list granting another user write",
         [](const std::string& r, const std::string&) {
             MakeFolder(r + "/run", 0755);
             // Once a list is set, the group bits of the mode show its mask, so stat reports 0775
             // here. The refusal must still blame the user in the list and not the owning group,
             // which has only r-x.
             GrantWrite(r + "/run", AccessFor::eUser, kNobody, 7);
         },
         "/run/tandemix", ERROR_ACCESS_DENIED, "/run", "user 65534 (its access list)", false},
        {"an access list granting another group write",
         [](const std::string& r, const std::string&) {
             MakeFolder(r + "/run", 0755);
             GrantWrite(r + "/run", AccessFor::eGroup, kNoGroup, 7);
         },
         "/run/tandemix", ERROR_ACCESS_DENIED, "/run", "group 65534 (its access list)", false},
        {"an access list whose mask takes the write away",
         [](const std::string& r, const std::string&) {
             MakeFolder(r + "/run", 0755);
             // The entry says rwx, but the mask of 5 leaves it r-x, so the walk goes on and makes
             // the folder below.
             GrantWrite(r + "/run", AccessFor::eUser, kNobody, 5);
         },
         "/run/tandemix", ERROR_SUCCESS, nullptr, nullptr, false},
        {"an access list on the folder itself",
         [](const std::string& r, const std::string&) {
             MakeFolder(r + "/logs", 0755);
             // The last step is held to the same rule as those above it, even though it exists and
             // nothing has to be made.
             GrantWrite(r + "/logs", AccessFor::eUser, kNobody, 7);
         },
         "/logs", ERROR_ACCESS_DENIED, "/logs", "user 65534 (its access list)", false},
        {"group write for a group other than root's",
         [](const std::string& r, const std::string&) {
             MakeFolder(r + "/run", 0775, 0, kNoGroup);
         },
         "/run/tandemix", ERROR_ACCESS_DENIED, "/run", "group 65534 (its group write bit)", true},
        {"the folder itself group-writable by a group other than root's",
         [](const std::string& r, const std::string&) {
             MakeFolder(r + "/run", 0755);
             // The step above is in order, so the refusal must name the lower folder and not its
             // parent.
             MakeFolder(r + "/run/tandemix", 0775, 0, kNoGroup);
         },
         "/run/tandemix", ERROR_ACCESS_DENIED, "/run/tandemix", "group 65534", true},
        {"var a link to a folder elsewhere",
         [](const std::string& r, const std::string& outside) {
             // The link's target is an ordinary 0755 folder of the running user, so the link alone
             // is the reason to refuse. The target lies inside the recorded tree, so a log folder
             // made through the link would be noticed.
             fs::create_directory_symlink(outside, r + "/var");
         },
         "/var/log/tandemix", ERROR_ACCESS_DENIED, "/var",
         "is a symbolic link, which is not followed", false},
        {"the folder itself a link",
         [](const std::string& r, const std::string& outside) {
             MakeFolder(r + "/run", 0755);
             // Here the link is the last step, where a check that follows links would see a proper
             // folder.
             fs::create_directory_symlink(outside, r + "/run/tandemix");
         },
         "/run/tandemix", ERROR_ACCESS_DENIED, "/run/tandemix", "is a symbolic link", false},
        {"a root of another user",
         [](const std::string& r, const std::string&) { chown(r.c_str(), kNobody, kNoGroup); },
         "/run/tandemix", ERROR_ACCESS_DENIED, "", "user 65534 (its owner)", true},
        {"a root every user may write to",
         [](const std::string& r, const std::string&) { chmod(r.c_str(), 0777); }, "/run/tandemix",
         ERROR_ACCESS_DENIED, "", "every user (its mode)", false},
        {"a sticky root with the next step root's",
         [](const std::string& r, const std::string&) {
             // In a sticky folder only root, the folder's owner and an entry's owner may rename or
             // remove that entry. Everyone may write here, yet nobody else can swap a next step
             // that belongs to root.
             chmod(r.c_str(), 01777);
             MakeFolder(r + "/run", 0755);
         },
         "/run/tandemix", ERROR_SUCCESS, nullptr, nullptr, false},
        {"a sticky root with the next step another user's",
         [](const std::string& r, const std::string&) {
             chmod(r.c_str(), 01777);
             // The sticky bit does not help here: the step belongs to user 65534, who may rename
             // it or change what is in it.
             MakeFolder(r + "/run", 0755, kNobody, kNoGroup);
         },
         "/run/tandemix", ERROR_ACCESS_DENIED, "/run", "belongs to user 65534", true},
        {"a \".\" step", [](const std::string&, const std::string&) {}, "/run/./tandemix",
         ERROR_SUCCESS, nullptr, nullptr, false},
        {"a \"..\" step", [](const std::string&, const std::string&) {}, "/run/../tandemix",
         ERROR_ACCESS_DENIED, "/run/../tandemix", "\"..\" step", false},
        {"a file in its place",
         [](const std::string& r, const std::string&) { std::ofstream(r + "/run") << "x"; },
         "/run/tandemix", ERROR_DIRECTORY, "/run", "is not a folder", false},
    };
    int index = 0;
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) {
            continue;  // giving a folder away needs root
        }
        // A new number per case that runs keeps what one case plants out of the next one's way.
        const std::string top = scratch_ + "/case" + std::to_string(index++);
        const std::string outside = top + "/outside";
        const std::string r = top + "/root";
        ASSERT_TRUE(fs::create_directory(top));
        // Both folders belong to whoever runs the test, so this part of the layout needs no root.
        MakeFolder(outside, 0755, geteuid(), getegid());
        MakeFolder(r, 0755, geteuid(), getegid());
        c.plant(r, outside);
        const std::string folder = r + c.below;
        // Recorded after planting, so only changes made by the two calls below count.
        const auto before = Inventory(top);
        // Asked before EnsureFolder, while the folder may still be missing; afterwards a
        // successful case would only be checking a finished folder.
        const std::string checked = FolderRefusal(folder);
        std::string refusal;
        EXPECT_EQ(EnsureFolder(folder, 0700, &refusal), c.error) << refusal;
        EXPECT_EQ(checked, refusal) << "the check and the walk that makes the folder disagree";
        if (c.error == ERROR_SUCCESS) {
            EXPECT_EQ(refusal, "");
            struct stat info {};
            // lstat, so that a link to a folder would not pass as the folder itself.
            ASSERT_EQ(lstat(folder.c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            // All twelve mode bits are compared, so a stray set-group-ID or sticky bit fails as
            // well.
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            continue;
        }
        const std::string named = r + c.named;
        // The space after the name ends it: a refusal of "/run/tandemix" does not pass for one of
        // "/run". An empty name stands for the case's root itself.
        EXPECT_EQ(refusal.rfind(named + " ", 0), 0u)
            << "the refusal names " << named << ": " << refusal;
        EXPECT_NE(refusal.find(c.cause), std::string::npos) << refusal;
        // Modes and owners are part of the inventory, so a walk that repaired a folder before
        // refusing it would fail here too.
        EXPECT_EQ(Inventory(top), before) << "something was made or changed";
    }
}

TEST_F(FolderWalkTest, GroupWriteForRootsGroupIsSafeWhileNoOtherUserIsInIt) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to root's group";
    }
    const std::string folder = scratch_ + "/shared";
    MakeFolder(folder, 0775, 0, 0);
    // The right answer depends on the machine: no refusal if root's group lists no members, a
    // refusal if it lists some.
    EXPECT_EQ(FolderRefusal(folder).empty(), !GroupZeroHasMembers()) << FolderRefusal(folder);
}

// A user whose login group is named after it (a user private group) and lists no members: its
// id and the group's; nothing when the system has none.
std::optional<std::pair<uid_t, gid_t>> UserWithPrivateGroup() {
    std::ifstream users("/etc/passwd");
    for (std::string line; std::getline(users, line);) {
        std::istringstream fields(line);
        std::string name, password, uid, gid;
        std::getline(fields, name, ':');
        std::getline(fields, password, ':');
        std::getline(fields, uid, ':');
        std::getline(fields, gid, ':');
        // getgrgid returns storage that its next call may overwrite, so the entry is used only
        // within this turn of the loop.
        const struct group* entry = getgrgid(static_cast<gid_t>(std::stoul(gid)));
        // Root is passed over because the test needs a user other than root to run the check as.
        if (uid != "0" && entry != nullptr && name == entry->gr_name &&
            (entry->gr_mem == nullptr || entry->gr_mem[0] == nullptr)) {
            return std::make_pair(static_cast<uid_t>(std::stoul(uid)), entry->gr_gid);
        }
    }
    return std::nullopt;
}

// Run as a user with a user private group (whose umask of 002 makes its folders group-writable):
// a folder of its own writable by that group passes; one writable by another group does not.
TEST_F(FolderWalkTest, GroupWriteForTheUsersOwnPrivateGroupIsSafe) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the check as another user";
    }
    const auto user = UserWithPrivateGroup();
    if (!user) {
        GTEST_SKIP() << "no user with a private group here";
    }
    const std::string own = scratch_ + "/own";
    const std::string other = scratch_ + "/other";
    MakeFolder(own, 0775, user->first, user->second);
    MakeFolder(other, 0775, user->first, kNoGroup);
    // The child sends its findings through this pipe, since a failed expectation in a forked
    // process would not reach the parent's test result.
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(results[0]);
        // The order matters: after setuid the process is no longer root and could not drop its
        // groups or change its group id.
        if (setgroups(0, nullptr) != 0 || setgid(user->second) != 0 || setuid(user->first) != 0) {
            // _exit skips the exit handlers and buffered output inherited from the test program.
            // Status 2 means the user could not be changed, 3 that the answer was not written in
            // full.
            _exit(2);
        }
        // One line per folder, so an accepted folder gives an empty line; the expected answer is a
        // bare newline followed by the refusal of the other folder.
        const std::string said = FolderRefusal(own) + '\n' + FolderRefusal(other) + '\n';
        _exit(write(results[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0
                                                                                               : 3);
    }
    // The parent must close its own writing end, or read would never report the end of the data
    // and the loop would hang.
    close(results[1]);
    std::string said;
    char buffer[512];
    // Reads to the end before waiting for the child, so the child cannot get stuck on a full pipe
    // while the parent waits for it.
    for (ssize_t got = 0; (got = read(results[0], buffer, sizeof buffer)) > 0;) {
        said.append(buffer, static_cast<std::size_t>(got));
    }
    close(results[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The first newline ends the answer for the user's own folder; what follows belongs to the
    // other one.
    const std::size_t end = said.find('\n');
    ASSERT_NE(end, std::string::npos) << said;
    EXPECT_EQ(said.substr(0, end), "") << "its own private group";
    // Compares the whole message, so a change to its wording, such as how the owner or mode is
    // shown, has to be made here too.
    EXPECT_EQ(said.substr(end + 1), other + " (owner " + std::to_string(user->first) +
                                        ", mode 0775) may be changed by group 65534 (its group "
                                        "write bit)\n");
}

TEST_F(FolderWalkTest, AMissingFolderIsNotRefusedAndIsNotMadeByTheCheck) {
    // Two levels are missing, so the check must cope with a parent that does not exist either.
    const std::string folder = scratch_ + "/missing/below";
    EXPECT_EQ(FolderRefusal(folder), "");
    EXPECT_FALSE(fs::exists(scratch_ + "/missing"));
    // The walk reports a missing folder through its own flag and hands back no valid folder, which
    // lets a caller tell this apart from a refusal.
    const FolderWalk walk = WalkToFolder(folder, false, 0755);
    EXPECT_TRUE(walk.missing);
    EXPECT_FALSE(walk.folder.Valid());
}

}  // namespace
}  // namespace platform
