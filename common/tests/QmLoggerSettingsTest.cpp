/*
 * Checks how CQmLogger takes its level and file limits from values under a registry key, and how a
 * later change reaches a logger already in use. Tests store values through the fixture, let the
 * logger read them by OpenSettingsKey, Read or FollowSettingsKey, and then compare its getters or
 * the text of its log file. The fixture creates the key only on first use, so a test can also
 * start without one. Tests that examine the file keep the logger in an inner block, so that it is
 * destroyed, and its output finished, before the file is read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/QmLoggerCore.h"
#include "common/tests/LoggerTestSupport.h"
#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/registry/Registry.h"
#include "platform/registry/tests/ChildProcess.h"

namespace {

namespace reg = platform::registry;
using Bytes = std::vector<std::uint8_t>;
using tandemix::testing::TempRootTest;

constexpr char kProduct[] = "SOFTWARE\\Quillomark\\Tandemix";
// The size setting counts megabytes while MaxFileSize() answers in bytes: a stored 10 is expected
// back as 10 * 1048576 = 10485760.
constexpr std::uint32_t kMB = 1048576;

// True once the condition holds, false when the deadline passes first.
bool WaitUntil(const std::function<bool()>& condition, int deadlineMs) {
    // The steady clock is not moved by changes of the system time, so the deadline holds. The
    // condition is tested before the clock, hence at least once even with a deadline of 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class LoggerSettingsTest : public TempRootTest {
protected:
    void TearDown() override {
        // key_ stays null in a test that never asked for the key. It is closed ahead of the base
        // class's tear-down, the reverse of the order in which the two were set up.
        if (key_ != nullptr) {
            reg::CloseKey(key_);
        }
        TempRootTest::TearDown();
    }

    // The level given here is in force until settings are read. The log name has to match the one
    // in LogFile(), or the tests would read a different file.
    std::unique_ptr<CQmLogger> MakeLogger(std::uint32_t level) {
        auto logger =
            std::make_unique<CQmLogger>(platform::FolderPath(platform::Folder::ServiceLogs) + "/",
                                        0755, level, CQmLogger::kDefaultMaxFileSize);
        logger->SetOptions(CQmLogger::kDefaultOptions);
        logger->SetLogFile("qmzelksvc", nullptr);
        return logger;
    }

    // Creates the key if it is missing, otherwise opens it, and keeps the handle for the rest of
    // the test. The call thus has a side effect: a test that depends on the key being absent must
    // not use Product() or Set() before that point.
    reg::HKEY Product() {
        if (key_ == nullptr) {
            EXPECT_EQ(
                reg::CreateKey(reg::HKEY_LOCAL_MACHINE, kProduct, 0, reg::KEY_ALL_ACCESS, &key_),
                platform::ERROR_SUCCESS);
        }
        return key_;
    }
    // A failed ASSERT in a helper leaves only the helper; the test is marked as failed but goes on
    // after the call.
    void Set(const char* name, std::uint32_t type, const Bytes& data) {
        ASSERT_EQ(reg::SetValue(Product(), name, type, data.data(),
                                static_cast<std::uint32_t>(data.size())),
                  platform::ERROR_SUCCESS);
    }
    void Remove(const char* name) { reg::DeleteValue(Product(), name); }
    // Reads the settings as the watcher does, without write-back.
    static void Read(CQmLogger& logger) {
        // Uses a handle of its own with no more than the right to query, so reading must manage
        // without write access.
        reg::HKEY key = nullptr;
        ASSERT_EQ(reg::OpenKey(reg::HKEY_LOCAL_MACHINE, kProduct, reg::KEY_QUERY_VALUE, &key),
                  platform::ERROR_SUCCESS);
        logger.ReadSettings(key, false);
        reg::CloseKey(key);
    }
    // The file MakeLogger's loggers write.
    static std::string LogFile() {
        return platform::FolderPath(platform::Folder::ServiceLogs) + "/qmzelksvc.txt";
    }
    static std::uint32_t LevelOf(CQmLogger& logger) {
        std::uint32_t level = 0;
        logger.GetLevel(&level);
        return level;
    }

    reg::HKEY key_ = nullptr;
};

// With neither key nor values present, the logger's own level 0 is stored, while the file limits
// answer with their defaults: 10 pieces, 50 MB (52428800 bytes) and 300 files.
TEST_F(LoggerSettingsTest, TheFirstStartCreatesTheKeyAndWritesTheLevel) {
    auto logger = MakeLogger(0);
    ASSERT_TRUE(logger->OpenSettingsKey(reg::HKEY_LOCAL_MACHINE, kProduct, 0, 1));
    std::uint32_t type = 0;
    Bytes data;
    // Product() would create a missing key itself, so the proof that the logger did its part lies
    // in the value: a freshly created key would have no LogLevel.
    ASSERT_EQ(reg::ReadValue(Product(), "LogLevel", &type, &data), platform::ERROR_SUCCESS);
    EXPECT_EQ(type, reg::REG_DWORD);
    EXPECT_EQ(data, reg::EncodeDword(0));
    EXPECT_EQ(logger->RotationCount(), 10u);
    EXPECT_EQ(logger->MaxFileSize(), 52428800u);
    EXPECT_EQ(logger->MaxFiles(), 300u);
}

TEST_F(LoggerSettingsTest, OpeningWithoutCreateNeitherCreatesNorWritesBack) {
    auto logger = MakeLogger(2);
    // The three refused calls have to come before Product(), since the first of them depends on
    // the key not existing yet. The other two ask for creation and fail on the null argument
    // alone.
    EXPECT_FALSE(logger->OpenSettingsKey(reg::HKEY_LOCAL_MACHINE, kProduct, 1, 0));
    EXPECT_FALSE(logger->OpenSettingsKey(nullptr, kProduct, 0, 1));
    EXPECT_FALSE(logger->OpenSettingsKey(reg::HKEY_LOCAL_MACHINE, nullptr, 0, 1));
    // Creates the key but leaves it empty, so the next open succeeds and any LogLevel found
    // afterwards could only have been written by the logger.
    Product();
    ASSERT_TRUE(logger->OpenSettingsKey(reg::HKEY_LOCAL_MACHINE, kProduct, 0, 0));
    std::uint32_t size = 0;
    EXPECT_EQ(reg::QueryValue(Product(), "LogLevel", nullptr, nullptr, &size),
              platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(LevelOf(*logger), 2u);
}

TEST_F(LoggerSettingsTest, TheLevelComesFromADwordOrAOneDigitText) {
    // Starting at 1 keeps three outcomes apart: a usable value gives its own number, one of an
    // unsuitable type or length leaves the 1, and text that is not a number counts as 0.
    const struct {
        const char* what;
        std::uint32_t type;
        Bytes data;
        std::uint32_t level;  // the logger starts at 1
    } cases[] = {
        {"dword", reg::REG_DWORD, reg::EncodeDword(3), 3},
        {"short dword", reg::REG_DWORD, Bytes{2}, 2},
        {"digit", reg::REG_SZ, reg::EncodeString("3"), 3},
        {"two digits do not fit", reg::REG_SZ, reg::EncodeString("12"), 1},
        {"empty text", reg::REG_SZ, reg::EncodeString(""), 1},
        {"not a number", reg::REG_SZ, reg::EncodeString("x"), 0},
        {"other type", reg::REG_BINARY, Bytes{5, 0, 0, 0}, 1},
        {"too long", reg::REG_QWORD, reg::EncodeQword(4), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a new logger, because a value that is ignored leaves the level as it
        // was, and that must be 1 and not the result of the case before.
        auto logger = MakeLogger(1);
        Set("LogLevel", c.type, c.data);
        ASSERT_TRUE(logger->OpenSettingsKey(reg::HKEY_LOCAL_MACHINE, kProduct, 0, 1));
        EXPECT_EQ(LevelOf(*logger), c.level);
    }
}

TEST_F(LoggerSettingsTest, FileLimitsAreClampedAndMissingValuesFallBack) {
    auto logger = MakeLogger(0);
    // The steps build on each other, because one logger reads them all. The number of pieces is
    // held between 1 and 99 and falls back to 10 when its value is missing or, like the QWORD, too
    // long. Size and maximum file count keep what was read last when their value is deleted. A
    // size of 0 or above the limit becomes 1000 MB; 5000 MB would be 5242880000 bytes, more than
    // 32 bits can hold. A file count of 0 is taken as it is.
    const struct {
        const char* name;
        std::uint32_t type;
        Bytes data;  // empty: the value is deleted
        std::uint32_t rotation;
        std::uint32_t size;
        std::uint32_t maxFiles;
    } steps[] = {
        {"RotationLogFileNumber", reg::REG_DWORD, reg::EncodeDword(0), 1, 52428800, 300},
        {"RotationLogFileNumber", reg::REG_DWORD, reg::EncodeDword(150), 99, 52428800, 300},
        {"RotationLogFileNumber", reg::REG_BINARY, Bytes{7}, 7, 52428800, 300},  // any type
        {"RotationLogFileNumber", reg::REG_QWORD, reg::EncodeQword(5), 10, 52428800, 300},
        {"RotationLogFileNumber", reg::REG_BINARY, Bytes{7}, 7, 52428800, 300},
        {"RotationLogFileNumber", reg::REG_BINARY, {}, 10, 52428800, 300},
        {"RotationLogFileSizeMB", reg::REG_DWORD, reg::EncodeDword(10), 10, 10 * kMB, 300},
        {"RotationLogFileSizeMB", reg::REG_BINARY, {}, 10, 10 * kMB, 300},  // stays
        {"RotationLogFileSizeMB", reg::REG_DWORD, reg::EncodeDword(0), 10, 1000 * kMB, 300},
        {"RotationLogFileSizeMB", reg::REG_DWORD, reg::EncodeDword(5000), 10, 1000 * kMB, 300},
        {"OverrideLogMaxFiles", reg::REG_DWORD, reg::EncodeDword(17), 10, 1000 * kMB, 17},
        {"OverrideLogMaxFiles", reg::REG_DWORD, reg::EncodeDword(0), 10, 1000 * kMB, 0},
        {"OverrideLogMaxFiles", reg::REG_BINARY, {}, 10, 1000 * kMB, 0},  // stays
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.name) + " " + std::to_string(step.data.size()) + " bytes");
        // The very first step stores a value, which also creates the key. Read() opens an existing
        // key only and would fail if a deletion by a missing key came first.
        if (step.data.empty()) {
            Remove(step.name);
        } else {
            Set(step.name, step.type, step.data);
        }
        Read(*logger);
        EXPECT_EQ(logger->RotationCount(), step.rotation);
        EXPECT_EQ(logger->MaxFileSize(), step.size);
        EXPECT_EQ(logger->MaxFiles(), step.maxFiles);
    }
}

TEST_F(LoggerSettingsTest, SetLevelAndReadMaxFilesSettingUseTheKey) {
    auto logger = MakeLogger(0);
    // Without a key there is nowhere to store the level, yet it must still take effect.
    logger->SetLevel(4);  // no key known yet: only the level changes
    EXPECT_EQ(LevelOf(*logger), 4u);
    // The argument is the fallback: 5 is used without a key, 7 further down with a key that lacks
    // the value, and 42 wins over 7 once the value exists.
    logger->ReadMaxFilesSetting(5);
    EXPECT_EQ(logger->MaxFiles(), 5u);

    ASSERT_TRUE(logger->OpenSettingsKey(reg::HKEY_LOCAL_MACHINE, kProduct, 0, 1));
    // Opening with creation can store a level by itself, so a different one is set afterwards.
    // Finding 2 in the key then proves that SetLevel wrote it.
    logger->SetLevel(2);
    std::uint32_t type = 0;
    Bytes data;
    ASSERT_EQ(reg::ReadValue(Product(), "LogLevel", &type, &data), platform::ERROR_SUCCESS);
    EXPECT_EQ(data, reg::EncodeDword(2));
    logger->ReadMaxFilesSetting(7);
    EXPECT_EQ(logger->MaxFiles(), 7u);
    Set("OverrideLogMaxFiles", reg::REG_DWORD, reg::EncodeDword(42));
    logger->ReadMaxFilesSetting(7);
    EXPECT_EQ(logger->MaxFiles(), 42u);
}

// Entries logged before the first settings are read wait for them, then go by the level read, in
// the order they came; later entries go by that level at once.
TEST_F(LoggerSettingsTest, HeldEntriesGoByTheLevelReadFirstInTheirOrder) {
    const std::string file = LogFile();
    Set("LogLevel", reg::REG_DWORD, reg::EncodeDword(3));
    {
        auto logger = MakeLogger(0);
        // Must precede the first entry: at the starting level 0, the level 3 entry below would
        // otherwise be dropped straight away.
        logger->HoldEntries();
        EXPECT_TRUE(logger->IsEnabled(9));  // all are wanted while the level is not known
        IQmLogger::Log(logger.get(), 3, "debug while held");
        IQmLogger::LogTag(logger.get(), "SERVICE", "tagged while held");
        IQmLogger::Log(logger.get(), 5, "too fine while held");
        const std::uint8_t bytes[] = {0xab, 0x01};
        logger->Dump(2, bytes, 2, "dump while held");
        // The order matters. Reading first raises the level to 3, so the release judges the
        // waiting entries by 3 and lets the debug entry through; released first, they would go by
        // 0.
        Read(*logger);
        logger->ReleaseHeldEntries();
        EXPECT_EQ(LevelOf(*logger), 3u);
        // While entries were held, even level 9 was reported as enabled. Now the level that was
        // read decides again.
        EXPECT_FALSE(logger->IsEnabled(4));
        IQmLogger::Log(logger.get(), 3, "debug after");
        IQmLogger::Log(logger.get(), 5, "too fine after");
    }
    const std::string text = ReadFile(file);
    const std::size_t debug = text.find("debug while held");
    const std::size_t tagged = text.find("tagged while held");
    const std::size_t dump = text.find("dump while held ab 01");
    const std::size_t after = text.find("debug after");
    ASSERT_NE(debug, std::string::npos);
    ASSERT_NE(tagged, std::string::npos);
    ASSERT_NE(dump, std::string::npos);
    ASSERT_NE(after, std::string::npos);
    // Increasing positions in the file show that entries of all three kinds went through one
    // common order, and that the later entry did not overtake them.
    EXPECT_LT(debug, tagged);
    EXPECT_LT(tagged, dump);
    EXPECT_LT(dump, after);
    // One search covers both level 5 entries, the one that was held and the one logged after the
    // release.
    EXPECT_EQ(text.find("too fine"), std::string::npos);
}

// Past what may wait, the held entries go by the level in force and nothing more is held.
TEST_F(LoggerSettingsTest, HeldEntriesBeyondTheirBoundGoByTheLevelInForce) {
    const std::string file = LogFile();
    const std::string filler(1000, 'x');
    {
        auto logger = MakeLogger(0);
        logger->HoldEntries();
        IQmLogger::Log(logger.get(), 3, "debug while held");
        // 300 entries of over 1000 characters each are meant to exceed what may wait. Entries made
        // with LogTag carry no level and are expected in the file even at level 0, so they show
        // whether anything was lost.
        for (int i = 0; i < 300; ++i) {
            IQmLogger::LogTag(logger.get(), "SERVICE", "%d %s", i, filler.c_str());
        }
        // No ReleaseHeldEntries was called, and while holding goes on every level counts as
        // enabled. A false here therefore shows that holding ended by itself.
        EXPECT_FALSE(logger->IsEnabled(3));
        EXPECT_EQ(LevelOf(*logger), 0u);
    }
    const std::string text = ReadFile(file);
    EXPECT_EQ(text.find("debug while held"), std::string::npos);
    // The first entry was held and the last came after the bound was passed; finding both covers
    // the two sides of the change.
    EXPECT_NE(text.find("[SERVICE]: 0 x"), std::string::npos);
    EXPECT_NE(text.find("[SERVICE]: 299 x"), std::string::npos);
}

// Followed in the background, the key gives the level to what is logged at once; without the
// key the defaults hold and nothing is created.
TEST_F(LoggerSettingsTest, AFollowedKeyIsReadOnTheWatchersThread) {
    const std::string file = LogFile();
    {
        auto logger = MakeLogger(0);
        EXPECT_FALSE(logger->FollowSettingsKey(nullptr, kProduct, 0));
        // A missing key is no failure when following, in contrast to the null root above. The
        // level then stays at the logger's own 0.
        ASSERT_TRUE(logger->FollowSettingsKey(reg::HKEY_LOCAL_MACHINE, kProduct, 0));
        IQmLogger::Log(logger.get(), 3, "debug without key");
        EXPECT_EQ(LevelOf(*logger), 0u);
    }
    reg::HKEY missing = nullptr;
    // Goes through OpenKey and not Product(), which would create the key whose absence is being
    // checked.
    EXPECT_EQ(reg::OpenKey(reg::HKEY_LOCAL_MACHINE, kProduct, reg::KEY_QUERY_VALUE, &missing),
              platform::ERROR_FILE_NOT_FOUND);
    Set("LogLevel", reg::REG_DWORD, reg::EncodeDword(3));
    {
        auto logger = MakeLogger(0);
        ASSERT_TRUE(logger->FollowSettingsKey(reg::HKEY_LOCAL_MACHINE, kProduct, 0));
        // Logged without any wait after the start, so the entry must not be judged by the starting
        // level 0 while the first read is still on its way.
        IQmLogger::Log(logger.get(), 3, "debug right away");
        IQmLogger::Log(logger.get(), 4, "too fine right away");
        // Also asked without waiting: the answer has to be the 3 from the key and not the 0 the
        // logger was made with.
        EXPECT_EQ(LevelOf(*logger), 3u);
        logger->SetLevel(4);
        IQmLogger::Log(logger.get(), 4, "fine after the set");
    }
    const std::string text = ReadFile(file);
    EXPECT_EQ(text.find("debug without key"), std::string::npos);
    EXPECT_NE(text.find("debug right away"), std::string::npos);
    EXPECT_EQ(text.find("too fine right away"), std::string::npos);
    EXPECT_NE(text.find("fine after the set"), std::string::npos);
}

TEST_F(LoggerSettingsTest, ChangingTheLevelWithTheToolChangesWhatARunningProcessLogs) {
    const std::string file = LogFile();
    {
        auto logger = MakeLogger(0);
        // This logger is asked to keep following the key, which the third argument of 1 selects;
        // the other tests that open the key successfully pass 0.
        ASSERT_TRUE(logger->OpenSettingsKey(reg::HKEY_LOCAL_MACHINE, kProduct, 1, 1));
        IQmLogger::Log(logger.get(), 3, "debug before");

        std::string output;
        const std::string key = std::string("HKLM\\") + kProduct;
        // The tool runs as a process of its own, so the change comes from outside the one that
        // logs. Its output is shown if it does not exit with 0.
        ASSERT_EQ(platform::registry::testing::RunProgram(
                      {TANDEMIX_REG_TOOL, "set", key, "LogLevel", "dword", "3"}, &output),
                  0)
            << output;
        // The new level arrives at some later moment, so it is polled for up to 10 seconds. Going
        // on without it would only make the next entry vanish, hence the ASSERT.
        ASSERT_TRUE(WaitUntil([&] { return logger->IsEnabled(3); }, 10000));
        IQmLogger::Log(logger.get(), 3, "debug after");

        ASSERT_EQ(
            platform::registry::testing::RunProgram(
                {TANDEMIX_REG_TOOL, "set", key, "RotationLogFileNumber", "dword", "150"}, &output),
            0)
            << output;
        // The stored 150 is above the upper bound and must arrive as 99, so the limits apply to
        // followed changes too.
        EXPECT_TRUE(WaitUntil([&] { return logger->RotationCount() == 99; }, 10000));
        // The change was read, not written back.
        std::uint32_t type = 0;
        Bytes data;
        ASSERT_EQ(reg::ReadValue(Product(), "LogLevel", &type, &data), platform::ERROR_SUCCESS);
        EXPECT_EQ(data, reg::EncodeDword(3));
    }
    const std::string text = ReadFile(file);
    EXPECT_EQ(text.find("debug before"), std::string::npos);
    EXPECT_NE(text.find("debug after"), std::string::npos);
}

}  // namespace
