/*
 * Tests appending, renaming, listing and removing files in a fresh temporary folder per test, then
 * the facts about the system and the program. The file tests check results by reading the folder
 * through the standard library, so that a mistake in the tested functions cannot hide itself.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/errors.h"
#include "platform/system.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so the pattern string holds the real folder name
        // afterwards; the added slash lets tests append bare file names.
        std::string pattern = (fs::temp_directory_path() / "tandemix-files-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern + "/";
    }
    void TearDown() override { fs::remove_all(dir_); }
    static std::string Read(const std::string& path) {
        // A file that cannot be opened reads as an empty string, the same as an empty file.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string dir_;
};

TEST_F(FilesTest, AppendFileAppendsTruncatesAndRefusesLinks) {
    AppendFile file;
    ASSERT_EQ(file.Open(dir_ + "a.txt", false, 0640), ERROR_SUCCESS);
    EXPECT_EQ(file.Write("one", 3), ERROR_SUCCESS);
    AppendFile other;  // a second writer on the same file never overwrites the first
    ASSERT_EQ(other.Open(dir_ + "a.txt", false, 0640), ERROR_SUCCESS);
    EXPECT_EQ(other.Write("two", 3), ERROR_SUCCESS);
    EXPECT_EQ(file.Write("three", 5), ERROR_SUCCESS);
    // The first writer's last text lands after the second writer's, although its own earlier write
    // ended at byte 3.
    EXPECT_EQ(Read(dir_ + "a.txt"), "onetwothree");
    std::uint64_t size = 0;
    EXPECT_TRUE(file.Size(&size));
    EXPECT_EQ(size, 11u);
    struct stat info {};
    ASSERT_EQ(stat((dir_ + "a.txt").c_str(), &info), 0);
    // The umask may take bits away, so only extra bits fail: 0600 passes, while 0644 leaves 0004
    // and fails.
    EXPECT_EQ(info.st_mode & 0777 & ~0640u, 0u);  // never more than asked for

    // Opens an object that is already open; with true as the second argument the file is emptied.
    ASSERT_EQ(file.Open(dir_ + "a.txt", true, 0640), ERROR_SUCCESS);
    EXPECT_EQ(Read(dir_ + "a.txt"), "");

    fs::create_symlink(dir_ + "a.txt", dir_ + "link.txt");
    AppendFile linked;
    EXPECT_NE(linked.Open(dir_ + "link.txt", false, 0640), ERROR_SUCCESS);
    EXPECT_FALSE(linked.IsOpen());
}

TEST_F(FilesTest, RenameNeverReplacesAndListingMatchesPatterns) {
    std::ofstream(dir_ + "x(01).txt") << "1";
    std::ofstream(dir_ + "x(02).txt") << "2";
    std::ofstream(dir_ + "x[1](01).txt") << "other";
    std::ofstream(dir_ + "y(01).txt") << "y";
    // The refused rename must leave both files in place: the target keeps its "1", and the source
    // is renamed successfully next.
    EXPECT_EQ(RenameNoReplace(dir_ + "x(02).txt", dir_ + "x(01).txt"), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(Read(dir_ + "x(01).txt"), "1");
    EXPECT_EQ(RenameNoReplace(dir_ + "x(02).txt", dir_ + "x(03).txt"), ERROR_SUCCESS);
    EXPECT_FALSE(PathExists(dir_ + "x(02).txt"));

    // Brackets form a character set in a glob, where x[1] would mean x1; EscapePattern makes them
    // literal. The second case must find only the bracketed name, and the first must leave it out.
    const struct {
        std::string pattern;
        std::vector<std::string> names;
    } cases[] = {
        {EscapePattern("x") + "(*).txt", {"x(01).txt", "x(03).txt"}},
        {EscapePattern("x[1]") + "(*).txt", {"x[1](01).txt"}},
        {"*(01).txt", {"x(01).txt", "x[1](01).txt", "y(01).txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::vector<std::string> names;
        for (const auto& entry : ListFiles(dir_, c.pattern)) {
            names.push_back(entry.name);
            EXPECT_GT(entry.lastWriteTime, 0);
            EXPECT_GT(entry.creationTime, 0);
        }
        // Sorted so that the order in which the folder is listed does not matter.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
    }
    EXPECT_EQ(RemoveFile(dir_ + "y(01).txt"), ERROR_SUCCESS);
    EXPECT_EQ(RemoveFile(dir_ + "y(01).txt"), ERROR_FILE_NOT_FOUND);
}

TEST(SystemTest, DescribesTheSystemAndTheProgram) {
    EXPECT_EQ(SystemVersionText().rfind("Linux ", 0), 0u) << SystemVersionText();
    std::string user;
    // Needs the effective user to have an entry in the user database.
    EXPECT_TRUE(CurrentUserName(&user));
    EXPECT_FALSE(user.empty());
    const std::string program = ExecutablePath();
    // Tied to the name of the test program; a renamed build target must be changed here too.
    EXPECT_EQ(program.substr(program.rfind('/') + 1), "platform_tests");
    EXPECT_EQ(AbsolutePath("/a/b"), "/a/b");
    EXPECT_EQ(AbsolutePath("rel").front(), '/');
}

}  // namespace
}  // namespace platform
