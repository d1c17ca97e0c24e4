// Programs' sessions back to back on a port, as on a serial port: every byte a program writes
// reaches the other end, also when it closes at once; no open fails because the session before
// has just ended; line settings stay from one open to the next; one process's second open is
// part of its session; another program that opens while one has the port is the only one turned
// away. Each case runs as root and as a user of the ports' group (who has no right to pass the
// terminals' own checks), through the product engine and the pseudo-terminal driver.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/driver/testing/ChildProgram.h"
#include "src/service/engine/tests/DataPathFixture.h"
#include "src/service/testing/LinkProgram.h"

namespace tandemix::testing {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kBackToBackSessions = 500;
constexpr int kShortRounds = 40;
#else
constexpr int kBackToBackSessions = 2000;
constexpr int kShortRounds = 150;
#endif
constexpr std::size_t kRecordSize = 8;  // "%07d\n"
constexpr uid_t kNobody = 65534;

enum class Who { Root, PortsGroupUser };

std::string WhoName(const ::testing::TestParamInfo<Who>& info) {
    return info.param == Who::Root ? "AsRoot" : "AsPortsGroupUser";
}

// Reads whole lines from a link that the test holds open, until `want` lines came or the
// deadline passed.
std::vector<std::string> ReadLines(LinkProgram& from, std::size_t want,
                                   std::chrono::milliseconds deadline) {
    std::vector<std::string> lines;
    std::string partial;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (lines.size() < want && std::chrono::steady_clock::now() < end) {
        partial += from.Read(1, 200ms);
        for (std::size_t at = partial.find('\n'); at != std::string::npos;
             at = partial.find('\n')) {
            lines.push_back(partial.substr(0, at));
            partial.erase(0, at + 1);
        }
    }
    return lines;
}

// Runs body in a child process of its own: none of the test's descriptors (its programs' ports
// among them), only a pipe as descriptor 3, whatever body writes there coming back as the text.
// The child's exit code is body's result.
std::string RunChild(const std::function<int(int out)>& body, int& exitCode) {
    int ends[2] = {-1, -1};
    if (::pipe(ends) != 0) {
        exitCode = -1;
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(ends[1], 3);
        ::close_range(4, ~0U, 0);
        ::_exit(body(3));
    }
    ::close(ends[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return text;
}

class SessionEdgesTest : public DataPathFixture, public ::testing::WithParamInterface<Who> {
protected:
    void SetUp() override {
        if (GetParam() == Who::PortsGroupUser) {
            const group* dialout = ::getgrnam("dialout");
            if (::geteuid() != 0 || dialout == nullptr) {
                GTEST_SKIP() << "a user of the ports' group needs root and a dialout group";
            }
            group_ = dialout->gr_gid;
        }
        DataPathFixture::SetUp();
        five_ = Link(5);
        nine_ = Link(9);
        // That user reaches the links through the test's private root.
        const std::string root = std::filesystem::path(Link(5)).parent_path().parent_path();
        ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
        const tandemix::protocol::QmZelkPair pair{5, 6, 0, 0, 1, 0};
        engine_->AddPair(&pair);
        const tandemix::protocol::QmZelkPair loopback{9, 0, 0, 0, 1, 0};
        engine_->AddLoopback(&loopback);
    }
    void TearDown() override {
        if (engine_) {
            DataPathFixture::TearDown();
        }
    }

    // Runs body in a child process, as the case's user.
    std::string InChild(const std::function<int(int out)>& body, int& exitCode) {
        return RunChild(
            [&](int out) {
                if (GetParam() == Who::PortsGroupUser &&
                    (::setgroups(1, &group_) != 0 || ::setgid(group_) != 0 ||
                     ::setuid(kNobody) != 0)) {
                    return 100;
                }
                return body(out);
            },
            exitCode);
    }
    static void Say(int out, const std::string& text) {
        const ssize_t ignored = ::write(out, text.data(), text.size());
        static_cast<void>(ignored);
    }

    gid_t group_ = 0;
    // Worked out before any fork: the child only makes system calls.
    std::string five_;
    std::string nine_;
};

// 2,000 programs one after the other on one end, each opening, writing one numbered record and
// closing at once, while a reader holds the other end: no open fails, and every record arrives
// once and in order.
TEST_P(SessionEdgesTest, BackToBackWritersLoseNoRecordAndNoOpenFails) {
    LinkProgram reader(Link(6));
    ASSERT_TRUE(reader.IsOpen()) << "errno " << errno;
    std::string received;
    std::thread reading(
        [&] { received = reader.Read(kBackToBackSessions * kRecordSize, 120000ms); });
    int exitCode = -1;
    const std::string failures = InChild(
        [&](int out) {
            int failed = 0;
            for (int i = 0; i < kBackToBackSessions; ++i) {
                const int fd = ::open(five_.c_str(), O_RDWR | O_NOCTTY);
                if (fd < 0) {
                    Say(out, "session " + std::to_string(i) + ": " + std::strerror(errno) + "\n");
                    ++failed;
                    continue;
                }
                char record[16];
                std::snprintf(record, sizeof record, "%07d\n", i);
                if (::write(fd, record, kRecordSize) != static_cast<ssize_t>(kRecordSize)) {
                    ++failed;
                }
                ::close(fd);
            }
            return failed == 0 ? 0 : 1;
        },
        exitCode);
    reading.join();
    EXPECT_EQ(exitCode, 0) << failures.substr(0, 2000);
    std::string expected;
    for (int i = 0; i < kBackToBackSessions; ++i) {
        char record[16];
        std::snprintf(record, sizeof record, "%07d\n", i);
        expected += record;
    }
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the records arrived out of order or changed";
}

// A shell's habit: `echo "line $i" > COM5` again and again while another program reads COM6.
TEST_P(SessionEdgesTest, AShellsEchoLoopLosesNoLine) {
    constexpr int kLines = 200;
    LinkProgram reader(Link(6));
    ASSERT_TRUE(reader.IsOpen()) << "errno " << errno;
    int exitCode = -1;
    const std::string errors = InChild(
        [&](int out) {
            ::dup2(out, STDERR_FILENO);
            ::execl("/bin/sh", "sh", "-c",
                    "i=1; while [ $i -le $1 ]; do echo \"line $i\" > \"$0\" || exit 1; "
                    "i=$((i + 1)); done",
                    five_.c_str(), std::to_string(kLines).c_str(), static_cast<char*>(nullptr));
            return 127;
        },
        exitCode);
    EXPECT_EQ(exitCode, 0) << errors;
    const std::vector<std::string> lines = ReadLines(reader, kLines, 30000ms);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i) {
        EXPECT_EQ(lines[i], "line " + std::to_string(i + 1));
    }
}

// What a program sets is what the next open finds: `stty -F COM5 115200 -echo -icanon`, then at
// once `stty -F COM5 -a`, for each row, the row before it still in place.
TEST_P(SessionEdgesTest, LineSettingsStayFromOneOpenToTheNext) {
    struct Row {
        const char* speed;
        const char* flags[3];  // stty's words, each also what `stty -a` shows
    };
    static constexpr Row kRows[] = {
        {"115200", {"-echo", "-icanon", "-cstopb"}}, {"1200", {"echo", "icanon", "-crtscts"}},
        {"2400", {"-echo", "icanon", "cstopb"}},     {"4800", {"echo", "-icanon", "crtscts"}},
        {"19200", {"-echo", "-icanon", "-crtscts"}}, {"38400", {"-echo", "-icanon", "-cstopb"}},
        {"57600", {"echo", "icanon", "cstopb"}},     {"230400", {"-echo", "-icanon", "crtscts"}},
        {"460800", {"-echo", "icanon", "-crtscts"}}, {"921600", {"-echo", "-icanon", "-cstopb"}},
    };
    // Runs stty with the words, its output in text; its exit code.
    const auto stty = [this](std::vector<std::string> words, std::string& text) {
        words.insert(words.begin(), {"stty", "-F", five_});
        int exitCode = -1;
        text = RunChild(
            [&words](int out) {
                ::dup2(out, STDOUT_FILENO);
                ::dup2(out, STDERR_FILENO);
                std::vector<char*> argv;
                for (std::string& word : words) {
                    argv.push_back(word.data());
                }
                argv.push_back(nullptr);
                ::execv("/bin/stty", argv.data());
                return 127;
            },
            exitCode);
        return exitCode;
    };
    int exitCode = -1;
    const std::string wrong = InChild(
        [&](int out) {
            // Whether the row's stty, then at once stty -a, shows what it set; -1 when stty
            // failed.
            const auto setAndShow = [&](const Row& row, std::string& shown) {
                std::string said;
                std::vector<std::string> words{row.speed};
                words.insert(words.end(), std::begin(row.flags), std::end(row.flags));
                if (stty(words, said) != 0 || stty({"-a"}, shown) != 0) {
                    shown = said + shown;
                    return -1;
                }
                bool kept =
                    shown.find("speed " + std::string(row.speed) + " baud") != std::string::npos;
                for (const char* flag : row.flags) {
                    // Each is a word of its own: " -echo " is not found in " -echoe ".
                    const std::string word = std::string(flag);
                    kept = kept && (shown.find(" " + word + " ") != std::string::npos ||
                                    shown.find(" " + word + "\n") != std::string::npos);
                }
                return kept ? 1 : 0;
            };
            int mismatches = 0;
            for (const Row& row : kRows) {
                std::string shown;
                int kept = setAndShow(row, shown);
                if (kept < 0) {
                    Say(out, "stty " + std::string(row.speed) + ": " + shown);
                    return 1;
                }
                // The service hears of the settings just after the first stty set them: on a
                // machine busy enough the second may open before that (README: "A program's
                // session"). A port that does not keep them fails the second try as well.
                if (kept == 0) {
                    kept = setAndShow(row, shown);
                }
                if (kept != 1) {
                    Say(out, "after stty " + std::string(row.speed) + ", stty -a showed: " + shown);
                    ++mismatches;
                }
            }
            return mismatches == 0 ? 0 : 1;
        },
        exitCode);
    EXPECT_EQ(exitCode, 0) << wrong;
}

// `sz file < COM5 > COM5`: one process opens the port twice, reads through one descriptor and
// writes through the other; it is one session, never hung up, and what the peer sends reaches
// the descriptor it reads.
TEST_P(SessionEdgesTest, OneProcessOpeningThePortTwiceIsOneSession) {
    constexpr int kRounds = 20;
    LinkProgram peer(Link(6));
    ASSERT_TRUE(peer.IsOpen()) << "errno " << errno;
    std::thread answering([&] {
        for (int round = 0; round < kRounds; ++round) {
            const std::string ping = "ping " + std::to_string(round) + ";";
            if (peer.Read(ping.size(), 20000ms) != ping ||
                !peer.Write("pong " + std::to_string(round) + ";")) {
                return;
            }
        }
    });
    int exitCode = -1;
    const std::string wrong = InChild(
        [&](int out) {
            const int in = ::open(five_.c_str(), O_RDONLY | O_NOCTTY);
            const int outFd = ::open(five_.c_str(), O_WRONLY | O_NOCTTY);
            if (in < 0 || outFd < 0) {
                Say(out, std::string("open: ") + std::strerror(errno) + "\n");
                return 1;
            }
            for (int round = 0; round < kRounds; ++round) {
                const std::string ping = "ping " + std::to_string(round) + ";";
                const std::string pong = "pong " + std::to_string(round) + ";";
                if (::write(outFd, ping.data(), ping.size()) != static_cast<ssize_t>(ping.size())) {
                    Say(out, "write failed in round " + std::to_string(round) + "\n");
                    return 1;
                }
                std::string got;
                while (got.size() < pong.size()) {
                    pollfd ready{in, POLLIN, 0};
                    char buffer[64];
                    const ssize_t n = ::poll(&ready, 1, 20000) == 1
                                          ? ::read(in, buffer, pong.size() - got.size())
                                          : -1;
                    if (n <= 0) {
                        Say(out, "round " + std::to_string(round) +
                                     ": hung up or nothing, after '" + got + "'\n");
                        return 1;
                    }
                    got.append(buffer, static_cast<std::size_t>(n));
                }
                if (got != pong) {
                    Say(out, "round " + std::to_string(round) + " read '" + got + "'\n");
                    return 1;
                }
            }
            return 0;
        },
        exitCode);
    answering.join();
    EXPECT_EQ(exitCode, 0) << wrong;
}

// While one program has the port, another process that opens it joins the session, as beside
// `cat COM5 &` a shell's `echo cmd > COM5` does: what it writes reaches the peer, and the answer
// goes to the first, which reads; nobody is hung up.
TEST_P(SessionEdgesTest, ASecondProgramJoinsTheSession) {
    LinkProgram first(Link(5));
    LinkProgram peer(Link(6));
    ASSERT_TRUE(first.IsOpen() && peer.IsOpen()) << "errno " << errno;
    ASSERT_TRUE(first.Write("before;"));
    ASSERT_EQ(peer.Read(7, 10000ms), "before;");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::string command = "cmd " + std::to_string(round) + ";";
        int exitCode = -1;
        const std::string what = InChild(
            [&](int out) {
                const int fd = ::open(five_.c_str(), O_WRONLY | O_NOCTTY);
                if (fd < 0) {
                    Say(out, std::string("open failed: ") + std::strerror(errno));
                    return 1;
                }
                if (::write(fd, command.data(), command.size()) !=
                    static_cast<ssize_t>(command.size())) {
                    Say(out, std::string("write failed: ") + std::strerror(errno));
                    return 1;
                }
                return ::close(fd) == 0 ? 0 : 1;
            },
            exitCode);
        EXPECT_EQ(exitCode, 0) << what;
        EXPECT_EQ(peer.Read(command.size(), 10000ms), command);
        const std::string back = "reply " + std::to_string(round) + ";";
        ASSERT_TRUE(peer.Write(back));
        EXPECT_EQ(first.Read(back.size(), 10000ms), back);
        ASSERT_FALSE(first.HungUp());
    }
}

// A test fixture's habit on a loopback, from pyserial: two short sessions that write and close,
// then one that writes a line and reads it back. Every open succeeds, no session is hung up, and
// each reading session gets its own line back. A session that opened the pair the one before it
// had, in the moment before the link moved, may read that one's echo first; how many do depends
// on how busy the machine is (bench/habits/run measures it). Sessions stay apart all the same: a
// twentieth of the rounds at least read only their own line (on two busy processors a sixth to
// four fifths did).
TEST_P(SessionEdgesTest, ShortPyserialSessionsAreNeverTurnedAway) {
    struct stat info {};
    ASSERT_EQ(::stat("/usr/bin/python3", &info), 0) << "python3 is missing";
    int exitCode = -1;
    const std::string output = InChild(
        [&](int out) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::execl("/usr/bin/python3", "python3", TANDEMIX_SHORT_SESSIONS_SCRIPT, nine_.c_str(),
                    std::to_string(kShortRounds).c_str(),
                    std::to_string(kShortRounds / 20).c_str(), static_cast<char*>(nullptr));
            return 127;
        },
        exitCode);
    EXPECT_EQ(exitCode, 0) << output;
    std::printf("%s", output.c_str());  // how many read only their own line
}

INSTANTIATE_TEST_SUITE_P(Sessions, SessionEdgesTest,
                         ::testing::Values(Who::Root, Who::PortsGroupUser), WhoName);

}  // namespace
}  // namespace tandemix::testing
