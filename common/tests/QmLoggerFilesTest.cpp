/*
 * Exercises the log files as they end up on disk: rotation by size, renumbering of rotated pieces,
 * continuing or resetting an existing file, refusal of links and of world-writable folders, and
 * pruning of per-name files. The first fixture drives CQmLoggerBuffer directly in a logs folder
 * below root_, mostly with a writer that works on the calling thread, so a file can be read back
 * between two writes. The second goes through CQmLogger and its clean-up pool in the service log
 * folder. Where the final state matters, a test destroys the writer or logger first and reads the
 * files afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include "common/QmLoggerBuffer.h"
#include "common/QmLoggerCore.h"
#include "common/tests/LoggerTestSupport.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
using tandemix::testing::TempRootTest;

// Tests call Writer with a bare stem; the fixture puts it into folder_, which ends in a slash so
// that names can be appended directly.
class LogFilesTest : public TempRootTest {
protected:
    void SetUp() override {
        TempRootTest::SetUp();
        folder_ = root_ + "/logs/";
        // The folder has to exist before a writer or a directory_iterator uses it, and a fatal
        // failure inside SetUp keeps the test body from running. Mode 0755 matters too: a folder
        // that everyone may write to is refused, as the folder test below shows.
        ASSERT_EQ(platform::EnsureFolder(root_ + "/logs", 0755), 0u);
    }

    // A writer that writes on the caller's thread, so that every piece is on disk at once.
    std::unique_ptr<CQmLoggerBuffer> Writer(const std::string& stem, std::uint32_t maxSize,
                                            std::uint32_t rotationCount,
                                            const std::string& header = "H\r\n") {
        CQmLoggerBuffer::Settings settings;
        settings.stem = folder_ + stem;
        settings.maxSize = maxSize;
        settings.queued = 0;
        settings.header = header;
        settings.rotationCount = rotationCount;
        return CQmLoggerBuffer::Create(std::move(settings));
    }

    // Each Write call counts as one piece, and the size check goes by the number of pieces, not
    // bytes. The count given here therefore decides when the next rotation can happen.
    static void WritePieces(CQmLoggerBuffer& writer, const std::string& text, std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i) {
            writer.Write(text.data(), text.size());
        }
    }

    std::vector<std::string> FileNames() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            names.push_back(entry.path().filename().string());
        }
        // A directory_iterator yields entries in no particular order, so the names are sorted for
        // comparison. '(' sorts before '.', which is why the expected lists name rot(01).txt ahead
        // of rot.txt.
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string Repeat(const std::string& text, std::uint32_t count) {
        std::string out;
        for (std::uint32_t i = 0; i < count; ++i) {
            out += text;
        }
        return out;
    }

    std::string folder_;
};

TEST_F(LogFilesTest, RotationKeepsTheFileAndThreeShiftedPieces) {
    constexpr std::uint32_t kInterval = CQmLoggerBuffer::kSizeCheckInterval;
    // A limit of 100 bytes is far below one generation, which is 3 header bytes plus 5000 pieces
    // of 3 bytes, or 15003. Each check that finds a finished generation therefore rotates.
    // Generations 0 to 4 all become pieces, but only three may stay, so G0 and G1 are dropped and
    // G2, G3 and G4 end as (01), (02) and (03).
    auto writer = Writer("rot", 100, 3);
    // The size is checked before the first piece and then before every 5000th: generation g
    // fills the file between two checks and becomes a piece at the next one.
    for (int generation = 0; generation <= 5; ++generation) {
        // The last generation needs just one piece: the check before it moves G4 out of the way,
        // and the new file then holds the header and G5 alone.
        WritePieces(*writer, "G" + std::to_string(generation) + ";",
                    generation == 5 ? 1 : kInterval);
    }
    writer.reset();
    EXPECT_EQ(FileNames(),
              (std::vector<std::string>{"rot(01).txt", "rot(02).txt", "rot(03).txt", "rot.txt"}));
    const struct {
        const char* name;
        std::string content;
    } expected[] = {
        {"rot.txt", "H\r\nG5;"},
        {"rot(03).txt", "H\r\n" + Repeat("G4;", kInterval)},
        {"rot(02).txt", "H\r\n" + Repeat("G3;", kInterval)},
        {"rot(01).txt", "H\r\n" + Repeat("G2;", kInterval)},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(ReadFile(folder_ + e.name), e.content) << e.name;
    }
}

TEST_F(LogFilesTest, RotationCountOneKeepsOnlyTheLastFullFile) {
    // With an empty header the files hold nothing but the digits. The zeros become one(01).txt
    // when the first "1" arrives, and the ones replace them there when the first "2" arrives, so
    // the zeros are gone at the end.
    auto writer = Writer("one", 10, 1, "");
    for (int generation = 0; generation < 3; ++generation) {
        WritePieces(*writer, std::to_string(generation), CQmLoggerBuffer::kSizeCheckInterval);
    }
    writer.reset();
    EXPECT_EQ(FileNames(), (std::vector<std::string>{"one(01).txt", "one.txt"}));
    EXPECT_EQ(ReadFile(folder_ + "one(01).txt"), Repeat("1", CQmLoggerBuffer::kSizeCheckInterval));
}

TEST_F(LogFilesTest, PiecesOnDiskAreRenumberedInNumericOrder) {
    // The full svc.txt takes one of the allowed places, so rotationCount - 1 old pieces stay. With
    // twelve pieces and a count of 5, 9 to 12 become (01) to (04) and the full file becomes (05).
    // The second case needs a comparison by number: as text, "100" sorts before "98", and the
    // newest piece would be taken for the oldest.
    const struct {
        const char* name;
        std::vector<int> numbers;  // pieces on disk, created newest number first
        std::uint32_t rotationCount;
        std::vector<int> kept;  // the old numbers that become (01), (02) ...
    } cases[] = {
        {"twelve", {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 5, {9, 10, 11, 12}},
        {"three digits", {100, 99, 98}, 3, {99, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one folder and one stem, so leftovers of the case before would be
        // counted as pieces of this one.
        for (const auto& entry : fs::directory_iterator(folder_)) {
            fs::remove(entry.path());
        }
        // Higher numbers are created earlier, so choosing by file age instead of by number would
        // keep the wrong pieces.
        for (const int number : c.numbers) {
            WriteFile(folder_ + platform::Format("svc(%02d).txt", number),
                      "old" + std::to_string(number));
        }
        WriteFile(folder_ + "svc.txt", "full file");
        // "full file" has 9 bytes, more than the limit of 5, so the very first check already finds
        // a reason to rotate.
        auto writer = Writer("svc", 5, c.rotationCount, "");
        writer->Write("new", 3);  // the first piece checks the size and rotates
        writer.reset();
        std::vector<std::string> names;
        for (std::size_t i = 0; i < c.kept.size(); ++i) {
            const std::string name = platform::Format("svc(%02zu).txt", i + 1);
            names.push_back(name);
            EXPECT_EQ(ReadFile(folder_ + name), "old" + std::to_string(c.kept[i])) << name;
        }
        const std::string newest = platform::Format("svc(%02zu).txt", c.kept.size() + 1);
        names.push_back(newest);
        names.push_back("svc.txt");
        std::sort(names.begin(), names.end());
        EXPECT_EQ(FileNames(), names);
        EXPECT_EQ(ReadFile(folder_ + newest), "full file");
        EXPECT_EQ(ReadFile(folder_ + "svc.txt"), "new");
    }
}

TEST_F(LogFilesTest, ExistingFileIsContinuedWithoutHeaderAndResetStartsAfresh) {
    WriteFile(folder_ + "cont.txt", "earlier\r\n");
    // The large limit keeps rotation out of this test; only opening, resetting and creating the
    // file are at work.
    auto writer = Writer("cont", 1000000, 3);
    writer->Write("later\r\n", 7);
    EXPECT_EQ(ReadFile(folder_ + "cont.txt"), "earlier\r\nlater\r\n");
    // The request shows in the file with the next Write: the earlier text is gone and the header
    // comes first, although this writer continued the file without one.
    writer->RequestReset();
    writer->Write("fresh\r\n", 7);
    EXPECT_EQ(ReadFile(folder_ + "cont.txt"), "H\r\nfresh\r\n");
    writer.reset();
    fs::remove(folder_ + "cont.txt");  // gone while nobody writes it: created anew, header first
    auto again = Writer("cont", 1000000, 3);
    again->Write("anew\r\n", 6);
    EXPECT_EQ(ReadFile(folder_ + "cont.txt"), "H\r\nanew\r\n");
}

TEST_F(LogFilesTest, NothingIsWrittenIntoAnUnsafeFolder) {
    const struct {
        const char* name;
        std::function<std::string(const std::string&)> prepare;  // returns the folder to log into
    } cases[] = {
        {"link to a folder",
         [](const std::string& base) {
             // The returned path ends in a slash, and an ordinary lookup of "link/" goes straight
             // through to target. The writer can only refuse it by looking at the link itself.
             fs::create_directory(base + "target");
             fs::create_directory_symlink(base + "target", base + "link");
             return base + "link/";
         }},
        {"writable by everyone",
         [](const std::string& base) {
             fs::create_directory(base + "open");
             // The mode given at creation is reduced by the process's umask, so the write
             // permission for everyone is set explicitly.
             chmod((base + "open").c_str(), 0777);
             return base + "open/";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = c.prepare(folder_);
        // Writer() would put the file into folder_, so the settings are filled in by hand for the
        // prepared folder. Writing unqueued means that a file, if one were made, would be there
        // right after Write.
        CQmLoggerBuffer::Settings settings;
        settings.stem = folder + "unsafe";
        settings.queued = 0;
        auto writer = CQmLoggerBuffer::Create(std::move(settings));
        // Create still has to hand back a usable object for a refused folder. The refusal shows
        // only in the missing file, not in a failed call.
        writer->Write("text", 4);
        writer.reset();
        EXPECT_FALSE(platform::PathExists(folder + "unsafe.txt"));
    }
    // Looks into the link's target directly, so that a file of any name written through the link
    // would be noticed.
    EXPECT_TRUE(fs::is_empty(folder_ + "target"));
}

TEST_F(LogFilesTest, FilesAreNeverFollowedThroughALink) {
    WriteFile(folder_ + "victim", "keep");
    // The link stands exactly where the writer's own file belongs, so opening that path in the
    // ordinary way would append "text" to victim.
    fs::create_symlink(folder_ + "victim", folder_ + "svc.txt");
    auto writer = Writer("svc", 1000000, 3);
    writer->Write("text", 4);
    writer.reset();
    EXPECT_EQ(ReadFile(folder_ + "victim"), "keep");
}

TEST_F(LogFilesTest, QueuedPiecesAreAllWrittenBeforeTheWriterCloses) {
    // The queued field keeps its default here, unlike in Writer(), so pieces may still be waiting
    // when Write returns. Only after reset() may the file be read.
    CQmLoggerBuffer::Settings settings;
    settings.stem = folder_ + "queued";
    settings.header = "";
    auto writer = CQmLoggerBuffer::Create(std::move(settings));
    for (int i = 0; i < 1000; ++i) {
        const std::string piece = std::to_string(i) + ",";
        // A result of 1 means that the piece was accepted. A refused piece would leave a gap in
        // the numbers, so the test ends at once.
        ASSERT_EQ(writer->Write(piece.data(), piece.size()), 1u);
    }
    writer.reset();
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        expected += std::to_string(i) + ",";
    }
    EXPECT_EQ(ReadFile(folder_ + "queued.txt"), expected);
}

class NamedLogFilesTest : public TempRootTest {
protected:
    std::string Folder() const { return platform::FolderPath(platform::Folder::ServiceLogs) + "/"; }
    std::unique_ptr<CQmLogger> MakeLogger() {
        // The third argument is the starting level. It is 2, so the entries that the tests log at
        // level 2 get through.
        auto logger =
            std::make_unique<CQmLogger>(Folder(), 0755, 2, CQmLogger::kDefaultMaxFileSize);
        // The pool has to exist before AddLogFile submits a clean-up to it. EXPECT is used because
        // ASSERT needs a function that returns void.
        EXPECT_TRUE(logger->CreateCleanupPool());
        logger->SetOptions(CQmLogger::kDefaultOptions);
        logger->SetLogFile("qmzelksvc", nullptr);
        return logger;
    }
};

TEST_F(NamedLogFilesTest, PerNameFilesCarrySessionProcessAndStartTime) {
    auto logger = MakeLogger();
    const std::uint32_t id = logger->AddLogFile("worker");
    EXPECT_EQ(id, 1u);
    logger->LogToFile(id, 2, "to the worker file");
    // Closing comes before the folder is listed and the file read, so the entry is on disk by
    // then.
    logger->CloseLogFile(id);
    const std::string start =
        platform::Format("worker-qmzelksvc-%d-%d_", static_cast<int>(platform::SessionId()),
                         static_cast<int>(platform::ProcessId()));
    std::vector<std::string> named;
    for (const auto& entry : fs::directory_iterator(Folder())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(start, 0) == 0) {
            named.push_back(name);
        }
    }
    ASSERT_EQ(named.size(), 1u);
    // ..._YYYY-MM-DD-hhmmss.txt
    EXPECT_EQ(named[0].size(), start.size() + 21) << named[0];
    EXPECT_NE(ReadFile(Folder() + named[0]).find("to the worker file"), std::string::npos);

    // Written moments ago: the next per-name file of this process continues it, and not the
    // rotated piece beside it, even when that was written last.
    const std::string piece = named[0].substr(0, named[0].size() - 4) + "(01).txt";
    WriteFile(Folder() + piece, "rotated\r\n");
    const std::uint32_t second = logger->AddLogFile("worker");
    logger->LogToFile(second, 2, "continued");
    logger.reset();
    EXPECT_NE(ReadFile(Folder() + named[0]).find("continued"), std::string::npos);
    EXPECT_EQ(ReadFile(Folder() + piece), "rotated\r\n");
}

TEST_F(NamedLogFilesTest, CleanupDeletesOldPiecesAndPrunesToMaxFiles) {
    auto logger = MakeLogger();
    const std::string folder = Folder();
    // 91 days back. Only the first piece gets this write time; the recent one keeps the current
    // time and survives the deletion by age.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 91);
    WriteFile(folder + "a-qmzelksvc-1-2_2025(01).txt", "old piece");
    fs::last_write_time(folder + "a-qmzelksvc-1-2_2025(01).txt", old);
    WriteFile(folder + "a-qmzelksvc-1-2_2026(01).txt", "recent piece");
    for (int i = 0; i < 5; ++i) {
        WriteFile(folder + platform::Format("b%d-qmzelksvc-1-2_x.txt", i), "per-name file");
    }
    // Once the old piece is gone, the recent piece and the five b files make six matches. Pruning
    // while at least 4 are left goes from 6 to 5 to 4 and stops at 3.
    logger->SetMaxFiles(4);
    const std::uint32_t id = logger->AddLogFile(nullptr);  // submits the clean-up
    // The clean-up runs in the pool, so the folder may be examined only after this wait.
    logger->WaitForCleanup();
    EXPECT_NE(id, 0u);
    EXPECT_FALSE(platform::PathExists(folder + "a-qmzelksvc-1-2_2025(01).txt"));
    std::size_t perName = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find("-qmzelksvc-") != std::string::npos) {
            ++perName;
        }
    }
    EXPECT_EQ(perName, 3u);  // pruned while at least 4 were left

    // Together with the three survivors this makes four files, enough for the former limit of 4 to
    // prune again. That they stay is due to the 0 set next.
    WriteFile(folder + "c-qmzelksvc-1-2_x.txt", "per-name file");
    logger->SetMaxFiles(0);  // 0 turns pruning off
    logger->AddLogFile(nullptr);
    logger->WaitForCleanup();
    EXPECT_TRUE(platform::PathExists(folder + "c-qmzelksvc-1-2_x.txt"));
}

}  // namespace
