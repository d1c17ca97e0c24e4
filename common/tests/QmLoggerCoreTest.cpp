/*
 * Checks what a logger writes to its file, line by line: the session header, prefixes and their
 * alignment, level filtering, dumps, cut texts and error reports. The fixture gives each test its
 * own folder, and MakeLogger sets up the pool, options, header and file in that order, usually
 * with a fixed clock so that whole lines can be predicted. A test logs, destroys the logger and
 * only then reads the file, which must be complete by that point. The static helpers for event
 * types and system errors are tested without a logger.
 */
#include "common/QmLoggerCore.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/tests/LoggerTestSupport.h"
#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace {

using tandemix::testing::TempRootTest;

// Gives the prefix "2026.01.02 00:10:05.123 (+05:30) ": 330 minutes are 5 hours and 30 minutes
// east of UTC.
platform::LocalTime FixedTime() {
    platform::LocalTime time;
    time.year = 2026;
    time.month = 1;
    time.day = 2;
    time.hour = 0;
    time.minute = 10;
    time.second = 5;
    time.millisecond = 123;
    time.dayOfWeek = 5;
    time.utcOffsetMinutes = 330;
    return time;
}

class QmLoggerTest : public TempRootTest {
protected:
    // Usable only once SetUp has set the root, because the folder is looked up on each call.
    std::string Folder() const { return platform::FolderPath(platform::Folder::ServiceLogs) + "/"; }

    // A logger built as the service's factory builds it, with a clock of our own.
    std::unique_ptr<CQmLogger> MakeLogger(std::uint32_t level, CQmLogger::Clock clock = &FixedTime,
                                          const char* baseName = "qmzelksvc") {
        auto logger = std::make_unique<CQmLogger>(Folder(), 0755, level,
                                                  CQmLogger::kDefaultMaxFileSize, std::move(clock));
        EXPECT_TRUE(logger->CreateCleanupPool());
        logger->SetOptions(CQmLogger::kDefaultOptions);
        // No file is set yet at this point: the logger keeps the header text, which ends up at the
        // top of the new file named by the next call.
        logger->WriteSessionHeader();
        logger->SetLogFile(baseName, nullptr);
        return logger;
    }

    // The prefix of this thread's lines at the fixed time, up to the tag.
    static std::string Base() {
        // Holds the calling thread's id, so it fits only lines logged by that same thread.
        return platform::Format("2026.01.02 00:10:05.123 (+05:30) [%u] [%u] ",
                                platform::ProcessId(), platform::ThreadId());
    }
    static std::string Padded(std::string prefix, std::size_t width) {
        if (prefix.size() < width) {
            prefix.append(width - prefix.size(), ' ');
        }
        return prefix;
    }
};

TEST_F(QmLoggerTest, EveryLevelWritesTheExpectedLines) {
    auto logger = MakeLogger(5);
    EXPECT_TRUE(logger->IsEnabled(5));
    EXPECT_FALSE(logger->IsEnabled(6));
    IQmLogger::Log(logger.get(), 0, "error %d", 1);
    IQmLogger::Log(logger.get(), 1, "warning");
    IQmLogger::Log(logger.get(), 2, "info");
    IQmLogger::Log(logger.get(), 3, "debug");
    IQmLogger::Log(logger.get(), 4, "trace four");  // the widest prefix so far
    IQmLogger::Log(logger.get(), 5, "trace five");
    IQmLogger::Log(logger.get(), 6, "filtered out");
    IQmLogger::LogTag(logger.get(), "SERVICE", "Start service. Version program %X. %s", 0x50905u,
                      CQmLogger::BuildDate());
    IQmLogger::LogTag(logger.get(), nullptr, "no tag");
    IQmLogger::Log(logger.get(), 2, "%s", "");  // nothing at all
    const std::uint8_t bytes[] = {0x00, 0xAB, 0x7F};
    platform::SetLastError(1234);
    logger->Dump(5, bytes, 3, "dump of %d", 3);
    EXPECT_EQ(platform::GetLastError(), 1234u);  // logging leaves the last error alone
    // No bytes with length 0 is still a valid dump: the caption is written alone.
    logger->Dump(2, nullptr, 0, "empty dump");
    logger->Dump(2, bytes, 1, "%s", "");  // no caption: nothing, and the reason
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
    // No dump file has been set up here, so the call fails with ERROR_NOT_FOUND and adds no line
    // to the main log.
    logger->DumpToFile(7, 2, bytes, 1, "no such file");
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_FOUND);
    IQmLogger::Log(logger.get(), 2, "%s", std::string(5000, 'x').c_str());
    IQmLogger::Log(logger.get(), 2, "%s",
                   (std::string(4094, 'y') + "\xC3\xA9").c_str());  // é cut whole
    const std::string header = logger->Header();
    logger.reset();

    const std::string base = Base();
    // Texts line up at the widest prefix so far. The header's tag of 11 characters sets the first
    // column, so "[ERROR]: " with 9 gets 2 blanks; the level 4 tag with 15 then moves it, so
    // "[SERVICE]: " gets 4 from there on.
    const std::size_t first = base.size() + std::strlen("[SERVICE]: ");
    const std::size_t widest = base.size() + std::strlen("[LOGLEVEL:4 ]: ");
    const std::string expectedHeader = "\r\n" + base + "[SERVICE]: " + "Build " +
                                       CQmLogger::BuildDate() + ". " +
                                       CQmLogger::GetWindowsVersionText() + "\r\n";
    EXPECT_EQ(header, expectedHeader);
    // The header starts with CR LF, so the file's first line is empty, and the substr drops the CR
    // LF at both ends. The filtered entry, the empty text and the failed dumps have no line here.
    const std::vector<std::string> expected = {
        "",
        expectedHeader.substr(2, expectedHeader.size() - 4),
        Padded(base + "[ERROR]: ", first) + "error 1",
        Padded(base + "[WARNING]: ", first) + "warning",
        Padded(base + "[INFO]: ", first) + "info",
        Padded(base + "[DEBUG]: ", first) + "debug",
        base + "[LOGLEVEL:4 ]: trace four",
        base + "[LOGLEVEL:5 ]: trace five",
        Padded(base + "[SERVICE]: ", widest) + "Start service. Version program 50905. " +
            CQmLogger::BuildDate(),
        Padded(base + ": ", widest) + "no tag",
        Padded(base + "[LOGLEVEL:5]: ", widest) + "dump of 3 00 ab 7f",
        Padded(base + "[INFO]: ", widest) + "empty dump",
        Padded(base + "[INFO]: ", widest) + std::string(4095, 'x'),
        Padded(base + "[INFO]: ", widest) + std::string(4094, 'y'),
    };
    const std::string text = ReadFile(Folder() + "qmzelksvc.txt");
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i], expected[i]) << "line " << i;
    }
}

TEST_F(QmLoggerTest, LevelFilterAndTaggedEntries) {
    auto logger = MakeLogger(2);
    EXPECT_TRUE(logger->IsEnabled(2));
    EXPECT_FALSE(logger->IsEnabled(3));
    IQmLogger::Log(logger.get(), 3, "debug is filtered");
    IQmLogger::Log(logger.get(), 2, "info is written");
    IQmLogger::LogTag(logger.get(), "ANY", "tagged is always written");
    logger->Dump(3, nullptr, 0, "filtered dump");
    std::uint32_t level = 0;
    logger->GetLevel(&level);
    EXPECT_EQ(level, 2u);
    logger.reset();
    const std::string text = ReadFile(Folder() + "qmzelksvc.txt");
    // Both suppressed texts contain this word, so one search covers the log call and the dump.
    EXPECT_EQ(text.find("filtered"), std::string::npos);
    EXPECT_NE(text.find("info is written"), std::string::npos);
    EXPECT_NE(text.find("[ANY]: "), std::string::npos);
}

TEST_F(QmLoggerTest, WithoutFileNothingIsEnabled) {
    // Level 10 would let entry 0 through; what stops it is that SetLogFile was never called.
    CQmLogger logger(Folder(), 0755, 10, CQmLogger::kDefaultMaxFileSize, &FixedTime);
    EXPECT_FALSE(logger.IsEnabled(0));
    IQmLogger::Log(&logger, 0, "goes nowhere");
    logger.Dump(0, nullptr, 0, "goes nowhere");
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_FOUND);
}

// The instant at which the local clock of the zone shows the given time.
std::int64_t InstantOf(int year, int month, int day, int hour, int minute, int offsetMinutes) {
    struct tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    // timegm reads the fields as UTC, and taking off the offset gives the real instant: 00:10 on
    // the 2nd at +330 minutes becomes 18:40 UTC on the 1st.
    return static_cast<std::int64_t>(timegm(&parts)) - offsetMinutes * 60;
}

// The zone strings are in POSIX form, where the sign is reversed: "IST-5:30" lies east of UTC and
// prints as +05:30. In the last case the hours are 0, so the minus sign has to come from the whole
// offset of -30 minutes.
TEST_F(QmLoggerTest, UtcOffsetComesFromTheSameReadingAsTheTime) {
    const struct {
        const char* zone;
        int offsetMinutes;
        int day, hour, minute;  // local, January 2026
        const char* expected;
    } cases[] = {
        {"IST-5:30", 330, 2, 0, 10, "2026.01.02 00:10:00.000 (+05:30) "},  // UTC is still the 1st
        {"NST3:30", -210, 1, 22, 40,
         "2026.01.01 22:40:00.000 (-03:30) "},  // UTC is already the 2nd
        {"UTC0", 0, 15, 12, 0, "2026.01.15 12:00:00.000 (+00:00) "},
        {"XST0:30", -30, 15, 12, 0,
         "2026.01.15 12:00:00.000 (-00:30) "},  // west by less than an hour
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        setenv("TZ", c.zone, 1);
        tzset();
        const std::int64_t instant = InstantOf(2026, 1, c.day, c.hour, c.minute, c.offsetMinutes);
        // Each zone writes to a file of its own, so every file has just the empty line, the header
        // and one entry.
        const std::string name = std::string("zone-") + c.zone;
        auto logger = MakeLogger(
            2, [instant] { return platform::LocalTimeAt(instant, 0); }, name.c_str());
        IQmLogger::Log(logger.get(), 2, "at noon or so");
        logger.reset();
        const auto lines = Lines(ReadFile(Folder() + name + ".txt"));
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[2].rfind(c.expected, 0), 0u) << lines[2];
    }
}

TEST_F(QmLoggerTest, ConcurrentThreadsWriteWholeLinesInTheirOrder) {
    auto logger = MakeLogger(2, &platform::LocalTimeNow);
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < kLines; ++i) {
                IQmLogger::Log(logger.get(), 2, "thread %d line %d end", t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    logger.reset();
    const auto lines = Lines(ReadFile(Folder() + "qmzelksvc.txt"));
    // Two lines of header and 4 times 500 entries make 2002. A lost line would change the count.
    ASSERT_EQ(lines.size(), 2u + kThreads * kLines);
    int next[kThreads] = {};
    std::size_t column = 0;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        int thread = -1, line = -1;
        const auto text = lines[i].find("thread ");
        ASSERT_NE(text, std::string::npos) << lines[i];
        ASSERT_EQ(std::sscanf(lines[i].c_str() + text, "thread %d line %d end", &thread, &line), 2)
            << lines[i];
        // Threads may interleave freely, but each thread's own numbers must rise by one from 0.
        ASSERT_EQ(line, next[thread]++);
        // Texts start at the widest prefix seen so far, which only ever grows.
        EXPECT_GE(text, column) << lines[i];
        column = text;
    }
}

TEST_F(QmLoggerTest, EventLogWithoutSourceWritesAWarning) {
    auto logger = MakeLogger(2);
    // With no event source set up, a warning takes the place of the message, whose own text gets
    // no line. The file ends up with four lines: two of header, this warning and the error from
    // InitEventLogging.
    logger->EventLog(2, 0x60000028u, nullptr, "port %d connected", 5);
    platform::SetLastError(0);
    logger->InitEventLogging(nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_DATA);
    logger.reset();
    const auto lines = Lines(ReadFile(Folder() + "qmzelksvc.txt"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[2].find("[WARNING]: "), std::string::npos);
    const std::string disabled = "]: CQmLogger::EventLog: (1495): Event logging disabled";
    EXPECT_EQ(lines[2].compare(lines[2].size() - disabled.size(), disabled.size(), disabled), 0)
        << lines[2];
    EXPECT_NE(lines[3].find("[ERROR]: "), std::string::npos);
    EXPECT_NE(lines[3].find("CQmLogger::InitEventLogging: (1469): Empty provider name"),
              std::string::npos);
}

// These are the event types of the Windows event log: 1 error, 2 warning, 4 information. Levels 2
// and 7 both give 4.
TEST(CQmLoggerEventTypes, LevelsMapOntoEventTypes) {
    EXPECT_EQ(CQmLogger::EventTypeOfLevel(0), 1);
    EXPECT_EQ(CQmLogger::EventTypeOfLevel(1), 2);
    EXPECT_EQ(CQmLogger::EventTypeOfLevel(2), 4);
    EXPECT_EQ(CQmLogger::EventTypeOfLevel(7), 4);
}

// The size counts the terminating null, so 8 leaves 7 characters: "Error 2". Number 0 is known but
// has no text, while an unknown number returns false and still leaves an empty string.
TEST(CQmLoggerSystemError, FormatsWindowsErrorNumbers) {
    const struct {
        std::uint32_t error;
        std::uint32_t size;
        bool known;
        const char* text;
    } cases[] = {
        {0, 64, true, ""},
        {2, 64, true, "Error 2: No such file or directory"},
        {5, 64, true, "Error 5: Permission denied"},
        {1359, 64, true, "Error 1359: Internal error"},
        {2, 8, true, "Error 2"},  // cut to the buffer
        {0xDEADu, 64, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        char buffer[64];
        // The fill exposes a missing terminator: without one the comparison would run on into the
        // z's.
        std::memset(buffer, 'z', sizeof(buffer));
        platform::SetLastError(4321);
        EXPECT_EQ(CQmLogger::FormatSystemError(c.error, buffer, c.size), c.known);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(platform::GetLastError(), 4321u);
    }
}

}  // namespace
