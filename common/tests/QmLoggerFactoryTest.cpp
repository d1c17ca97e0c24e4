/*
 * Checks the factory functions that build ready-to-use loggers from single arguments, from a
 * settings record, or for one of two fixed programs. Each test runs under its own temporary root,
 * lets a logger write a line or two, and then reads what is left on disk: file name, header,
 * entries and folder permissions. The logger has to be destroyed before its file is read.
 */
#include "common/QmLoggerFactory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>

#include "common/tests/LoggerTestSupport.h"
#include "platform/folders.h"
#include "platform/registry/RegistryTypes.h"

namespace {

using platform::registry::HKEY_LOCAL_MACHINE;
using tandemix::testing::TempRootTest;

class LoggerFactoryTest : public TempRootTest {
protected:
    static std::string ServiceFile(const std::string& name) {
        return platform::FolderPath(platform::Folder::ServiceLogs) + "/" + name;
    }
    static std::string UserFile(const std::string& name) {
        return platform::FolderPath(platform::Folder::UserLogs) + "/" + name;
    }
    static unsigned ModeOf(const std::string& path) {
        struct stat info {};
        stat(path.c_str(), &info);
        // The mask keeps the permission bits and drops the file type.
        return info.st_mode & 07777;
    }
    // Whether the text starts like the shape: '9' stands for a digit, '+' for a sign.
    static bool HasShape(const std::string& text, const std::string& shape) {
        // Only the start is compared, so a longer text may fit but a shorter one cannot.
        if (text.size() < shape.size()) {
            return false;
        }
        for (std::size_t i = 0; i < shape.size(); ++i) {
            const char c = text[i];
            // isdigit is defined only for unsigned char values and EOF, so a negative char must be
            // converted first.
            const bool fits = shape[i] == '9'   ? std::isdigit(static_cast<unsigned char>(c)) != 0
                              : shape[i] == '+' ? (c == '+' || c == '-')
                                                : c == shape[i];
            if (!fits) {
                return false;
            }
        }
        return true;
    }
    // Both starts in the restart test use these same arguments, so the second finds the file of
    // the first.
    static std::unique_ptr<CQmLogger> ServiceLogger() {
        return CreateServiceLogger(HKEY_LOCAL_MACHINE, kProductSettingsKey, "Quillomark",
                                   "Tandemix", "qmzelksvc", kLogFolderCommonAppData, 1, 1, 0);
    }
};

TEST_F(LoggerFactoryTest, ServiceLoggerWritesItsFileWithHeaderAndLevelZero) {
    auto logger = ServiceLogger();
    ASSERT_NE(logger, nullptr);
    EXPECT_TRUE(logger->IsEnabled(0));
    EXPECT_FALSE(logger->IsEnabled(2));  // the initial level holds without settings
    IQmLogger::Log(logger.get(), 2, "not written");
    IQmLogger::Log(logger.get(), 0, "written");
    logger.reset();
    const auto lines = Lines(ReadFile(ServiceFile("qmzelksvc.txt")));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "");
    EXPECT_TRUE(HasShape(lines[1], "9999.99.99 99:99:99.999 (+99:99) [")) << lines[1];
    const std::string build = std::string("] [SERVICE]: Build ") + CQmLogger::BuildDate() + ". " +
                              CQmLogger::GetWindowsVersionText();
    EXPECT_EQ(lines[1].compare(lines[1].size() - build.size(), build.size(), build), 0) << lines[1];
    EXPECT_NE(lines[2].find("[ERROR]: "), std::string::npos);
    // The suppressed text also ends in "written", so it is the count of three lines and the error
    // tag that show the right entry was kept.
    EXPECT_EQ(lines[2].substr(lines[2].size() - 7), "written");
    EXPECT_EQ(ModeOf(platform::FolderPath(platform::Folder::ServiceLogs)), 0755u);
}

TEST_F(LoggerFactoryTest, ARestartAppendsWithoutAnotherHeader) {
    // Creates a logger and destroys it at once, which leaves a file holding only the header.
    ServiceLogger().reset();
    {
        auto logger = ServiceLogger();
        IQmLogger::LogTag(logger.get(), "SERVICE", "second start");
    }
    const std::string text = ReadFile(ServiceFile("qmzelksvc.txt"));
    EXPECT_EQ(text.find("Build "), text.rfind("Build "));  // one header only
    EXPECT_NE(text.find("second start"), std::string::npos);
}

TEST_F(LoggerFactoryTest, MissingSettingsKeyGivesNoLogger) {
    // Without a root or without a path no logger is built. A record fresh from InitLoggerSettings
    // is not enough either, so the caller must fill in the key.
    EXPECT_EQ(CreateServiceLogger(nullptr, kProductSettingsKey, "Quillomark", "Tandemix",
                                  "qmzelksvc", 35, 1, 1, 0),
              nullptr);
    EXPECT_EQ(CreateServiceLogger(HKEY_LOCAL_MACHINE, nullptr, "Quillomark", "Tandemix",
                                  "qmzelksvc", 35, 1, 1, 0),
              nullptr);
    LoggerSettings settings;
    InitLoggerSettings(&settings);
    EXPECT_EQ(CreateLoggerFromSettings(&settings), nullptr);
}

TEST_F(LoggerFactoryTest, SettingsRecordNamesTheFileWithItsPrefix) {
    LoggerSettings settings;
    InitLoggerSettings(&settings);
    EXPECT_EQ(settings.folderId, 35u);
    // 50 times 1024 times 1024 bytes, which is 50 MiB.
    EXPECT_EQ(settings.maxFileSize, 52428800u);
    EXPECT_EQ(settings.queuedWrites, 1u);
    settings.settingsRoot = HKEY_LOCAL_MACHINE;
    settings.settingsPath = kProductSettingsKey;
    settings.baseName = "base";
    settings.prefixName = "pre";
    settings.initialLevel = 3;
    auto logger = CreateLoggerFromSettings(&settings);
    ASSERT_NE(logger, nullptr);
    IQmLogger::Log(logger.get(), 3, "debug line");
    std::string path;
    EXPECT_TRUE(logger->GetLogFilePath(&path));
    // Prefix, hyphen and base name form the file name, followed by ".txt".
    EXPECT_EQ(path, ServiceFile("pre-base.txt"));
    logger.reset();
    const auto lines = Lines(ReadFile(ServiceFile("pre-base.txt")));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("[DEBUG]: "), std::string::npos);
    EXPECT_EQ(lines[2].substr(lines[2].size() - 10), "debug line");
}

TEST_F(LoggerFactoryTest, ClientLibraryAndManagerWriteTheirFixedFilesInTheUsersFolder) {
    const struct {
        EmbeddedLogger which;
        const char* file;
        const char* program;
    } cases[] = {
        {EmbeddedLogger::ClientLibrary, "qmzelkapi.log.txt", "API"},
        {EmbeddedLogger::Manager, "qmzelkshell.log.txt", "shell"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto logger = CreateEmbeddedLogger(c.which);
        ASSERT_NE(logger, nullptr);
        // Adds one tagged line; the version is printed in hex, so 0x50905 reads 50905.
        LogStartLine(logger.get(), c.program, 0x50905u);
        logger.reset();
        const auto lines = Lines(ReadFile(UserFile(c.file)));
        // The empty line and the header come from creating the logger, and LogStartLine adds the
        // third.
        ASSERT_EQ(lines.size(), 3u);
        const std::string build = std::string("Build ") + CQmLogger::BuildDate() + ". ";
        EXPECT_NE(lines[1].find("[SERVICE]: " + build), std::string::npos) << lines[1];
        const std::string start = std::string("Start ") + c.program + ". Version program 50905. " +
                                  CQmLogger::BuildDate();
        EXPECT_TRUE(lines[2].ends_with(start)) << lines[2];
        EXPECT_NE(lines[2].find("[SERVICE]: "), std::string::npos) << lines[2];
    }
    // The user's log folder is open to its owner only, while the service's folder at 0755 can be
    // read by others.
    EXPECT_EQ(ModeOf(platform::FolderPath(platform::Folder::UserLogs)), 0700u);
}

}  // namespace
