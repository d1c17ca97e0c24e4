// The data path at the edges of a session and under a slow reader, through the product engine, its
// real engine chain and the pseudo-terminal driver, with programs on the COM links:
// - an add answers once its links serve an open, so a program may open them at once;
// - a loopback's new open reads nothing of an earlier session (its echo of a last write), also
//   when it follows the close at once, from C and from pyserial, as root or as a user of the
//   ports' group; a pair's new session reads nothing the service wrote toward the earlier one
//   while its peer keeps sending;
// - a reader slower than its writer (at the other end of a pair, or a loopback's own program)
//   gets every byte in order, the writer waiting for it, and what the service holds for the
//   reader stays bounded;
// - a pair whose ends live on two of the driver's I/O threads carries data and lines both ways
//   (each end's completions are handled on its own thread and reach the other through its).
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/driver/ApplicationFace.h"
#include "platform/driver/Pinout.h"
#include "platform/driver/qmzelapi.h"
#include "platform/driver/testing/ChildProgram.h"
#include "src/service/engine/ZelkEngine.h"
#include "src/service/engine/tests/DataPathFixture.h"
#include "src/service/testing/LinkProgram.h"

namespace tandemix::testing {
namespace {

using namespace std::chrono_literals;

// The sanitizer builds run each round several times slower: fewer rounds keep them in time.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kAddRounds = 60;
constexpr int kLoopbackRounds = 60;
constexpr int kQuickCycles = 200;
constexpr int kPairSessions = 30;
#else
constexpr int kAddRounds = 200;
constexpr int kLoopbackRounds = 300;
constexpr int kQuickCycles = 1000;
constexpr int kPairSessions = 100;
#endif

class DataPathIntegrationTest : public DataPathFixture {};

TEST_F(DataPathIntegrationTest, AnAddAnswersOnceItsLinksServeAnOpen) {
    const tandemix::protocol::QmZelkPair pair{5, 6, 0, 0, 1, 0};
    // Each round plugs, stores and unplugs two ports (the stored list is written each time).
    for (int round = 0; round < kAddRounds; ++round) {
        SCOPED_TRACE(round);
        engine_->AddPair(&pair);
        {
            // Opened the moment the add returned: no pause, no retry.
            LinkProgram five(Link(5));
            LinkProgram six(Link(6));
            ASSERT_TRUE(five.IsOpen()) << "errno " << errno;
            ASSERT_TRUE(six.IsOpen()) << "errno " << errno;
            const std::string there = "round " + std::to_string(round) + " from 5";
            const std::string back = "round " + std::to_string(round) + " from 6";
            ASSERT_TRUE(five.Write(there));
            ASSERT_EQ(six.Read(there.size(), 10000ms), there);
            ASSERT_TRUE(six.Write(back));
            ASSERT_EQ(five.Read(back.size(), 10000ms), back);
        }
        engine_->RemovePair(5, 6);
        ASSERT_FALSE(Linked(5));
        ASSERT_FALSE(Linked(6));
    }
}

TEST_F(DataPathIntegrationTest, ALoopbacksNewOpenReadsNothingOfAnEarlierOne) {
    const tandemix::protocol::QmZelkPair loopback{9, 0, 0, 0, 1, 0};
    engine_->AddLoopback(&loopback);
    const auto port = engine_->FindPort(9);
    ASSERT_TRUE(port);
    const auto opened = [&] { return (port->StateMask() & eVirtualPortStateMask_VirtOpened) != 0; };
    for (int round = 0; round < kLoopbackRounds; ++round) {
        SCOPED_TRACE(round);
        LinkProgram nine(Link(9));
        ASSERT_TRUE(nine.IsOpen()) << "errno " << errno;
        const std::string first = "first of round " + std::to_string(round) + ";";
        ASSERT_TRUE(nine.Write(first));
        // Exactly its own echo: nothing the earlier round's last write brought back comes first.
        ASSERT_EQ(nine.Read(first.size(), 10000ms), first);
        ASSERT_TRUE(Eventually(opened, 10000ms));
        // Its echo comes back before the close or after it; either way nobody reads it.
        ASSERT_TRUE(nine.Write("last of round " + std::to_string(round) + ";"));
        nine.Close();
        // The next program opens once the service has taken this close.
        ASSERT_TRUE(Eventually([&] { return !opened(); }, 10000ms));
    }
}

// Sessions that open the loopback the moment the earlier one closed: each writes its own text and
// reads exactly its echo; every third leaves the echo of a last write unread.
TEST_F(DataPathIntegrationTest, ALoopbackOpenedAgainAtOnceReadsOnlyItsOwnEcho) {
    const tandemix::protocol::QmZelkPair loopback{9, 0, 0, 0, 1, 0};
    engine_->AddLoopback(&loopback);
    for (int cycle = 0; cycle < kQuickCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        LinkProgram nine(Link(9));
        ASSERT_TRUE(nine.IsOpen()) << "errno " << errno;
        char text[16];
        std::snprintf(text, sizeof text, "cycle %07d;", cycle);
        ASSERT_TRUE(nine.Write(text));
        ASSERT_EQ(nine.Read(std::strlen(text), 10000ms), text);
        if (cycle % 3 == 2) {
            ASSERT_TRUE(nine.Write("leftover"));
        }
    }
}

TEST_F(DataPathIntegrationTest, PyserialSessionsOpenedAgainAtOnceReadOnlyTheirOwnEcho) {
    struct stat info {};
    ASSERT_EQ(::stat("/usr/bin/python3", &info), 0) << "python3 is missing";
    const tandemix::protocol::QmZelkPair loopback{9, 0, 0, 0, 1, 0};
    engine_->AddLoopback(&loopback);
    const std::string script = TANDEMIX_SESSION_CYCLES_SCRIPT;
    EXPECT_EQ(platform::driver::testing::RunProgram(
                  {"/usr/bin/python3", script, Link(9), std::to_string(kQuickCycles)}, 240000),
              0);
    // A program without root's right to pass the exclusive flag: it may not find the port still
    // held for the session before its own.
    const group* dialout = ::getgrnam("dialout");
    if (::geteuid() != 0 || dialout == nullptr) {
        GTEST_SKIP() << "the run as a user of the ports' group needs root and a dialout group";
    }
    // That user reaches the links through the test's private root.
    const std::string root = std::filesystem::path(Link(9)).parent_path().parent_path();
    ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
    EXPECT_EQ(platform::driver::testing::RunProgram(
                  {"/usr/bin/python3", script, Link(9), std::to_string(kQuickCycles / 4), "65534",
                   std::to_string(dialout->gr_gid)},
                  240000),
              0);
}

// The peer sends numbered messages all the time; each session of the other end reads a few, then
// stops reading until the service has written more toward it, and closes with those unread. The
// next session opens at once and must not read any of them.
TEST_F(DataPathIntegrationTest, APairsNewSessionReadsNothingWrittenTowardTheEarlierOne) {
    constexpr std::size_t kWidth = 10;  // "%09u;"
    const tandemix::protocol::QmZelkPair pair{5, 6, 0, 0, 1, 0};
    engine_->AddPair(&pair);
    const int sender = ::open(Link(6).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(sender, 0);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        for (std::uint32_t n = 0; !stop; ++n) {
            char message[16];
            std::snprintf(message, sizeof message, "%09u;", n);
            pollfd room{sender, POLLOUT, 0};
            if (::poll(&room, 1, 100) == 1 && ::write(sender, message, kWidth) != kWidth) {
                return;
            }
        }
    });
    // The complete messages in what a session read, after the first boundary.
    const auto messages = [&](const std::string& text) {
        std::vector<std::uint32_t> numbers;
        const std::size_t first = text.find(';');
        for (std::size_t at = first + 1; first != std::string::npos && at + kWidth <= text.size();
             at += kWidth) {
            numbers.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(at, kWidth - 1))));
        }
        return numbers;
    };
    std::int64_t unreadUpTo = -1;  // the last message the earlier session left unread
    for (int session = 0; session < kPairSessions; ++session) {
        SCOPED_TRACE(session);
        LinkProgram five(Link(5));
        ASSERT_TRUE(five.IsOpen()) << "errno " << errno;
        std::string text = five.Read(3 * kWidth, 10000ms);
        std::vector<std::uint32_t> got = messages(text);
        ASSERT_GE(got.size(), 1u) << text;
        EXPECT_GT(static_cast<std::int64_t>(got.front()), unreadUpTo) << text;
        for (std::size_t i = 1; i < got.size(); ++i) {
            ASSERT_EQ(got[i], got[i - 1] + 1) << text;
        }
        // What the service writes toward this session now stays unread in its terminal.
        int pending = 0;
        ASSERT_TRUE(Eventually(
            [&] { return five.Pending(pending) && pending >= static_cast<int>(2 * kWidth); },
            10000ms));
        const std::size_t tail = text.size() - text.rfind(';') - 1;  // of a message begun
        unreadUpTo = got.back() + static_cast<std::int64_t>((tail + pending) / kWidth);
    }
    stop = true;
    peer.join();
    ::close(sender);
}

std::uint8_t PatternByte(std::size_t at) {
    return static_cast<std::uint8_t>((at * 131 + (at >> 9)) & 0xFF);
}

// A slow reader at the other end of a pair, or a loopback's own program reading its echo slowly
// (the echo is written on the port's own I/O thread, its room watched on the other).
struct SlowReaderCase {
    const char* name;
    std::uint32_t writer;
    std::uint32_t reader;
};

class SlowReaderTest : public DataPathIntegrationTest,
                       public ::testing::WithParamInterface<SlowReaderCase> {};

TEST_P(SlowReaderTest, GetsEveryByteInOrderWhileTheWriterWaits) {
    constexpr std::size_t kBytes = 4 * 1024 * 1024;
    const SlowReaderCase& param = GetParam();
    const bool loopback = param.writer == param.reader;
    const tandemix::protocol::QmZelkPair pair{
        param.writer, loopback ? 0u : param.reader, 0, 0, 1, 0};
    if (loopback) {
        engine_->AddLoopback(&pair);
    } else {
        engine_->AddPair(&pair);
    }
    const auto reader = engine_->FindPort(param.reader);
    ASSERT_TRUE(reader);
    // A loopback's program has its port alone: it writes and reads through one blocking
    // descriptor, and reads only what poll says is there.
    const int writerFd =
        ::open(Link(param.writer).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // blocking
    const int readerFd =
        loopback ? writerFd
                 : ::open(Link(param.reader).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writerFd, 0);
    ASSERT_GE(readerFd, 0);
    std::atomic<bool> writeFailed{false};
    std::thread writer([&] {
        std::vector<std::uint8_t> chunk(64 * 1024);
        for (std::size_t at = 0; at < kBytes;) {
            const std::size_t n = std::min(chunk.size(), kBytes - at);
            for (std::size_t i = 0; i < n; ++i) {
                chunk[i] = PatternByte(at + i);
            }
            std::size_t done = 0;
            while (done < n) {
                const ssize_t wrote = ::write(writerFd, chunk.data() + done, n - done);
                if (wrote <= 0) {
                    writeFailed = true;
                    return;
                }
                done += static_cast<std::size_t>(wrote);
            }
            at += n;
        }
    });

    // The reader takes 4 KiB every 4 ms: its pace, slower than the writer's by far.
    std::size_t received = 0;
    std::size_t mismatches = 0;
    std::uint32_t mostHeld = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto next = std::chrono::steady_clock::now();
    std::uint8_t buffer[4096];
    while (received < kBytes && !writeFailed && std::chrono::steady_clock::now() < deadline) {
        next += 4ms;
        std::this_thread::sleep_until(next);
        pollfd ready{readerFd, POLLIN, 0};
        if (::poll(&ready, 1, 100) != 1 || (ready.revents & POLLIN) == 0) {
            continue;
        }
        const ssize_t got = ::read(readerFd, buffer, sizeof buffer);
        if (got <= 0) {
            continue;
        }
        for (ssize_t i = 0; i < got; ++i) {
            mismatches += buffer[i] != PatternByte(received + static_cast<std::size_t>(i)) ? 1 : 0;
        }
        received += static_cast<std::size_t>(got);
        mostHeld = std::max(mostHeld, reader->WriteBacklog());
    }
    writer.join();
    ::close(writerFd);
    if (!loopback) {
        ::close(readerFd);
    }
    EXPECT_FALSE(writeFailed);
    EXPECT_EQ(received, kBytes);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(platform::driver::DroppedBytes("COM" + std::to_string(param.reader)), 0u);
    // What the service holds for the reader is bounded by its limit and one read's burst.
    EXPECT_LE(mostHeld, CVirtualPortBase::kWriteBacklogLimit + CVirtualPortBase::kBurstReadSize);
}

INSTANTIATE_TEST_SUITE_P(DataPath, SlowReaderTest,
                         ::testing::Values(SlowReaderCase{"Pair", 5, 6},
                                           SlowReaderCase{"Loopback", 9, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataPathIntegrationTest, APairWhoseEndsLiveOnTwoIoThreadsCarriesDataAndLines) {
    // While loops are to spare the driver gives a pair's two ends a loop each (on a machine with
    // four cores or more), and a write toward an end is taken on the loop of the other end, which
    // brings it. Each end's records then reach the other across threads, the modem lines through
    // driver calls made from the first end's thread for a port of the other. The loopback
    // plugged first takes loops of its own.
    const tandemix::protocol::QmZelkPair loopback{9, 0, 0, 0, 1, 0};
    engine_->AddLoopback(&loopback);
    const tandemix::protocol::QmZelkPair pair{5, 6, 0, platform::driver::PinoutFull, 1, 0};
    engine_->AddPair(&pair);
    const auto five = platform::driver::FindApplicationFace("COM5");
    const auto six = platform::driver::FindApplicationFace("COM6");
    ASSERT_TRUE(five && six);
    ASSERT_EQ(five->Open(10000), 0u);
    ASSERT_EQ(six->Open(10000), 0u);
    using platform::driver::kModemCts;
    using platform::driver::kModemDcd;
    using platform::driver::kModemDsr;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string there = "round " + std::to_string(round) + " from 5;";
        const std::string back = "round " + std::to_string(round) + " from 6;";
        ASSERT_EQ(five->Write(there, 10000), 0u);
        ASSERT_EQ(six->ReadExactly(there.size(), 10000), there);
        ASSERT_EQ(six->Write(back, 10000), 0u);
        ASSERT_EQ(five->ReadExactly(back.size(), 10000), back);
        // A full cable: DTR drives the peer's DSR and (with DTR to DCD) its DCD, RTS its CTS.
        const bool on = round % 2 == 1;
        ASSERT_EQ(five->SetDtr(on), 0u);
        EXPECT_TRUE(
            six->WaitModemStatus(kModemDsr | kModemDcd, on ? kModemDsr | kModemDcd : 0, 10000));
        ASSERT_EQ(six->SetRts(on), 0u);
        EXPECT_TRUE(five->WaitModemStatus(kModemCts, on ? kModemCts : 0, 10000));
    }
    EXPECT_EQ(five->Close(10000), 0u);
    EXPECT_EQ(six->Close(10000), 0u);
}

}  // namespace
}  // namespace tandemix::testing
