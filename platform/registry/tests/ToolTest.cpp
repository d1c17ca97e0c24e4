/*
 * Runs the tandemix-reg tool as a child process and checks its exit codes and printed text. The
 * tests expect 0 for success, 1 for a well-formed command that the registry refuses or cannot
 * fulfil, and 2 for wrong usage. Some steps go through the registry API in the test's own process
 * instead, which shows that the tool and other processes work on the same store. The watch tests
 * depend on order: each change waits for the line the watcher prints before it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/registry/UserSid.h"

#include "platform/registry/tests/ChildProcess.h"
#include "platform/registry/tests/RegistryFixture.h"

namespace platform::registry::testing {
namespace {

using ToolTest = RegistryFixture;

const std::string kKey = "HKLM\\SOFTWARE\\Quillomark\\Tandemix";

// The tool's path goes in front as argv[0] and the exit code comes back. Callers reuse one output
// string for many runs, and their exact comparisons hold only because each run replaces the text
// of the last.
int Tool(const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv{TANDEMIX_REG_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, output);
}

TEST_F(ToolTest, SetGetListAndDeleteEachType) {
    std::string out;
    // `set` holds the value's name, type and data as separate arguments, and `printed` is what get
    // must show. Numbers come back in decimal, so 0x10 prints as 16; the qword is 2^64 - 1, the
    // largest that fits.
    const struct {
        std::vector<std::string> set;
        std::string printed;
    } cases[] = {
        {{"Level", "dword", "0x10"}, "16\n"},
        {{"Big", "qword", "18446744073709551615"}, "18446744073709551615\n"},
        {{"Text", "sz", "ab"}, "ab\n"},
        {{"Ports", "multi_sz", "COM5", "COM6"}, "COM5\nCOM6\n"},
        {{"Blob", "binary", "00ff10"}, "00ff10\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"set", kKey};
        args.insert(args.end(), c.set.begin(), c.set.end());
        ASSERT_EQ(Tool(args, &out), 0) << out;
        EXPECT_EQ(Tool({"get", kKey, c.set[0]}, &out), 0);
        EXPECT_EQ(out, c.printed);
    }
    // Reading through the API checks the stored type and bytes, which a set and get by the same
    // tool could both have wrong and still agree.
    Key key;
    ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomark\\Tandemix", KEY_READ, key.Out()),
              ERROR_SUCCESS);
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    ASSERT_EQ(ReadValue(key, "Text", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data, EncodeString("ab"));

    // Sub does not exist yet: set creates the key on the way, and the listing below must show it.
    ASSERT_EQ(Tool({"set", kKey + "\\Sub", "", "sz", "x"}, &out), 0);
    ASSERT_EQ(Tool({"list", kKey}, &out), 0);
    EXPECT_NE(out.find("    Level    REG_DWORD    16\n"), std::string::npos) << out;
    // Where get prints one string per line, list keeps the value on one line, with a backslash and
    // a zero as two characters between the strings.
    EXPECT_NE(out.find("    Ports    REG_MULTI_SZ    COM5\\0COM6\n"), std::string::npos) << out;
    EXPECT_NE(out.find(kKey + "\\Sub\n"), std::string::npos) << out;

    // The value was set as "Level", so deleting "level" shows that names match whatever their
    // case.
    EXPECT_EQ(Tool({"delete", kKey, "level"}, &out), 0);
    EXPECT_EQ(Tool({"get", kKey, "Level"}, &out), 1);
    EXPECT_NE(out.find("not found (error 2)"), std::string::npos) << out;
    // Without a value name, delete removes the key itself, here with Sub still below it.
    EXPECT_EQ(Tool({"delete", kKey}, &out), 0);
    EXPECT_EQ(Tool({"list", kKey}, &out), 1);
}

TEST_F(ToolTest, WrongUsageExitsWithTwo) {
    // Among these, 4294967296 is 2^32, one more than a dword holds, and "abc" has an odd number of
    // hex digits, so it makes no whole bytes.
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"frobnicate"},
        {"get", kKey},
        {"get", "HKXX\\SOFTWARE", "x"},
        {"set", kKey, "x", "float", "1"},
        {"set", kKey, "x", "dword", "4294967296"},
        {"set", kKey, "x", "dword", "-1"},
        {"set", kKey, "x", "binary", "abc"},
        {"set", kKey, "x", "sz"},
        {"delete", "HKLM"},
        {"watch", "--count", "0", kKey},
    };
    for (const auto& args : wrong) {
        std::string out;
        EXPECT_EQ(Tool(args, &out), 2) << (args.empty() ? "" : args[0]);
        EXPECT_NE(out.find("Usage: tandemix-reg"), std::string::npos);
    }
    std::string out;
    EXPECT_EQ(Tool({"--help"}, &out), 0);
    // The form is right here and only the lookup fails, hence 1 and not 2.
    EXPECT_EQ(Tool({"get", "HKU\\x", "y"}, &out), 1);
}

// tandemix-reg reaches HKEY_USERS: the keys below a user's SID are that user's own, and another
// user's are closed to it as that user's HKEY_CURRENT_USER is.
TEST_F(ToolTest, UsersKeysAreReachedThroughTheirSid) {
    // The children run as this process's user, so this path and HKCU must name the same key; a
    // write through either is read back through the other.
    const std::string key = "HKU\\" + UserSid(geteuid()) + "\\Software\\Quillomark\\Tandemix";
    std::string out;
    ASSERT_EQ(Tool({"set", key, "Level", "dword", "7"}, &out), 0) << out;
    EXPECT_EQ(Tool({"get", "HKCU\\Software\\Quillomark\\Tandemix", "Level"}, &out), 0) << out;
    EXPECT_EQ(out, "7\n");
    ASSERT_EQ(Tool({"set", "HKCU\\Software\\Quillomark\\Tandemix", "Level", "dword", "8"}, &out),
              0);
    EXPECT_EQ(Tool({"get", key, "Level"}, &out), 0) << out;
    EXPECT_EQ(out, "8\n");
    // Only root can start a child as another user, so the rest is left out for everyone else.
    if (geteuid() != 0) {
        return;
    }
    constexpr uid_t kNobody = 65534;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"get", key, "Level"},
          std::vector<std::string>{"set", key, "Level", "dword", "9"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> argv{TANDEMIX_REG_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(RunProgram(argv, &out, kNobody), 1) << out;
    }
    // Still 8: the refused set of 9 changed nothing.
    EXPECT_EQ(Tool({"get", key, "Level"}, &out), 0);
    EXPECT_EQ(out, "8\n");
}

TEST_F(ToolTest, WatchReportsChanges) {
    std::string out;
    ASSERT_EQ(Tool({"set", kKey, "LogLevel", "dword", "1"}, &out), 0);
    auto watcher =
        ChildProcess::Start({TANDEMIX_REG_TOOL, "watch", "--subtree", "--count", "2", kKey});
    ASSERT_TRUE(watcher);
    std::string line;
    // The change below waits for this line; made sooner, it could come before the watch and never
    // be reported.
    ASSERT_TRUE(watcher->ReadLine(&line, 10000));
    EXPECT_EQ(line, "watching " + kKey);
    Key key;
    ASSERT_EQ(
        OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomark\\Tandemix", KEY_ALL_ACCESS, key.Out()),
        ERROR_SUCCESS);
    SetDword(key, "LogLevel", 2);
    ASSERT_TRUE(watcher->ReadLine(&line, 10000));
    EXPECT_EQ(line, "changed " + kKey);
    // The second change is made only after the first was reported, since two in quick succession
    // might be reported as one and leave the count of 2 unmet. It lies in a subkey, which
    // --subtree covers, yet the report names the watched key.
    Key sub;
    ASSERT_EQ(CreateKey(key, "Sub", 0, KEY_ALL_ACCESS, sub.Out()), ERROR_SUCCESS);
    ASSERT_TRUE(watcher->ReadLine(&line, 10000));
    EXPECT_EQ(line, "changed " + kKey);
    EXPECT_EQ(watcher->Wait(), 0);
}

TEST_F(ToolTest, TheDeviceMapIsSeenAndWatchedFromAnotherProcess) {
    // HARDWARE lies in a store of its own; other processes read and watch it all the same.
    const std::string serialComm = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
    ASSERT_EQ(ClearVolatileKeys(), ERROR_SUCCESS);
    Key key;
    ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", REG_OPTION_VOLATILE,
                        KEY_ALL_ACCESS, key.Out()),
              ERROR_SUCCESS);
    const std::vector<std::uint8_t> name = EncodeString("COM7");
    ASSERT_EQ(SetValue(key, "\\Device\\qmserial1", REG_SZ, name.data(),
                       static_cast<std::uint32_t>(name.size())),
              ERROR_SUCCESS);
    std::string out;
    ASSERT_EQ(Tool({"get", serialComm, "\\Device\\qmserial1"}, &out), 0);
    EXPECT_EQ(out, "COM7\n");
    ASSERT_EQ(Tool({"list", "HKLM"}, &out), 0);
    EXPECT_NE(out.find("HKLM\\HARDWARE"), std::string::npos) << out;

    auto watcher = ChildProcess::Start({TANDEMIX_REG_TOOL, "watch", "--count", "1", serialComm});
    ASSERT_TRUE(watcher);
    std::string line;
    ASSERT_TRUE(watcher->ReadLine(&line, 10000));
    EXPECT_EQ(line, "watching " + serialComm);
    // Removing a value counts as a change too, and as it lies directly in the watched key, no
    // --subtree is needed.
    ASSERT_EQ(DeleteValue(key, "\\Device\\qmserial1"), ERROR_SUCCESS);
    ASSERT_TRUE(watcher->ReadLine(&line, 10000));
    EXPECT_EQ(line, "changed " + serialComm);
    EXPECT_EQ(watcher->Wait(), 0);
}

}  // namespace
}  // namespace platform::registry::testing
