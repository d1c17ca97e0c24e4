/*
 * Exercises local pipes built on Unix domain sockets: listening, connecting, accepting, reading,
 * writing, cancelling and closing. Tests that need a path use a listener on a socket file, where
 * Listen comes first, then ConnectPipe, then Accept for the server's end; tests of the stream
 * alone take two joined ends from CreatePipePair. Calls return an error code and hand byte counts
 * back through a pointer. A StopSignal stays set once it is set, so it also ends calls that start
 * later.
 */
#include "platform/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh root directory. The folder for the socket is only named here, not
// created, so that a test can let Listen create it or prepare it in an unusual state first.
class PipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tandemix-pipe-XXXXXX").string();
        // mkdtemp replaces the trailing X characters in place, so root_ can be taken from pattern
        // only afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        folder_ = root_ / "run";
        socket_ = (folder_ / "test.sock").string();
    }
    void TearDown() override { fs::remove_all(root_); }

    // Uses lstat so that a symbolic link is not followed, and masks off the file type: a socket's
    // 0140600 becomes 0600.
    static mode_t ModeOf(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    // A socket file that nobody listens on, as a crashed server leaves it.
    void LeaveStaleSocket() {
        fs::create_directories(folder_);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // Closing the descriptor does not remove the file that bind created, which is what makes
        // the socket stale.
        close(fd);
    }

    // A listener, a client and the server's end of that client.
    void Connect(PipeListener* listener, PipeStream* client, PipeStream* server) {
        ASSERT_EQ(listener->Listen(socket_, nullptr), ERROR_SUCCESS);
        // The connection waits in the listener's queue until it is accepted, so one thread can
        // play both sides.
        ASSERT_EQ(ConnectPipe(socket_, 1000, client), ERROR_SUCCESS);
        ASSERT_EQ(listener->Accept(server, 1000, nullptr), ERROR_SUCCESS);
    }

    fs::path root_;
    fs::path folder_;
    std::string socket_;
};

TEST_F(PipeTest, ClientAndServerTalkBothWaysAndSeeEachOther) {
    PipeListener listener;
    PipeStream client, server;
    Connect(&listener, &client, &server);

    std::uint32_t put = 0, got = 0;
    char buffer[16] = {};
    ASSERT_EQ(client.Write("ping", 4, &put, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(put, 4u);
    ASSERT_EQ(server.Read(buffer, sizeof(buffer), &got, nullptr), ERROR_SUCCESS);
    // The pipe carries no terminator, so the string is built from the count that Read returned.
    EXPECT_EQ(std::string(buffer, got), "ping");
    ASSERT_EQ(server.Write("pong", 4, &put, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(client.Read(buffer, sizeof(buffer), &got, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::string(buffer, got), "pong");

    // Both ends belong to this process, so the peer's ids must equal our own.
    PipePeer peer;
    ASSERT_EQ(server.Peer(&peer), ERROR_SUCCESS);
    EXPECT_EQ(peer.processId, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(peer.userId, geteuid());
    EXPECT_EQ(peer.groupId, getegid());
    EXPECT_EQ(peer.sessionId, static_cast<std::uint32_t>(getsid(0)));
    EXPECT_EQ(server.Flush(), ERROR_SUCCESS);
}

TEST_F(PipeTest, SocketTakesTheModeOfItsSecurityAndTheFolderIsOnlyOurs) {
    SECURITY_ATTRIBUTES security;
    security.mode = 0666;
    PipeListener listener;
    ASSERT_EQ(listener.Listen(socket_, &security), ERROR_SUCCESS);
    // The exact mode is expected whatever the umask: 022 alone would have cut 0666 down to 0644.
    EXPECT_EQ(ModeOf(socket_), 0666u);
    EXPECT_EQ(ModeOf(folder_.string()), 0755u);
    struct stat info {};
    ASSERT_EQ(lstat(socket_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_uid, geteuid());

    // The folder exists by now, and a second listener accepts it because only its owner can write
    // there.
    PipeListener owner;
    const std::string second = (folder_ / "second.sock").string();
    ASSERT_EQ(owner.Listen(second, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(ModeOf(second), 0600u);  // no security: the owner only
}

// What others may have put there already is not taken over: the folder is refused as it is.
TEST_F(PipeTest, AFolderOthersCouldWriteIsRefused) {
    fs::create_directories(folder_);
    // Set explicitly, because the umask would normally strip the write bits from a newly created
    // folder.
    ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
    PipeListener listener;
    EXPECT_EQ(listener.Listen(socket_, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ModeOf(folder_.string()), 0777u);
    EXPECT_FALSE(fs::exists(socket_));
}

TEST_F(PipeTest, AFolderThatIsASymbolicLinkIsRefused) {
    fs::create_directories(root_ / "elsewhere");
    fs::create_directory_symlink(root_ / "elsewhere", folder_);
    PipeListener listener;
    // Just a failure is required, not a particular code; the next check shows that nothing was
    // created through the link.
    EXPECT_NE(listener.Listen(socket_, nullptr), ERROR_SUCCESS);
    EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "test.sock"));
}

TEST_F(PipeTest, AStaleSocketIsReplaced) {
    LeaveStaleSocket();
    PipeStream client;
    // A socket file without a listener gives the client the same error as a path that does not
    // exist.
    EXPECT_EQ(ConnectPipe(socket_, 100, &client), ERROR_FILE_NOT_FOUND);  // nobody listens

    PipeListener listener;
    PipeStream server;
    Connect(&listener, &client, &server);
}

TEST_F(PipeTest, WhatIsNotAStaleSocketIsLeftAlone) {
    fs::create_directories(folder_);
    {
        // The temporary stream is flushed and closed at the end of this statement, so the text is
        // on disk before Listen runs.
        std::ofstream(socket_) << "keep";
        PipeListener listener;
        EXPECT_EQ(listener.Listen(socket_, nullptr), ERROR_FILE_EXISTS);
        std::ifstream in(socket_);
        std::string text;
        in >> text;
        EXPECT_EQ(text, "keep");
        fs::remove(socket_);
    }
    {
        std::ofstream(root_ / "target") << "keep";
        // The link itself occupies the name: Listen must neither remove it nor follow it to the
        // target.
        fs::create_symlink(root_ / "target", socket_);
        PipeListener listener;
        EXPECT_EQ(listener.Listen(socket_, nullptr), ERROR_FILE_EXISTS);
        EXPECT_TRUE(fs::is_symlink(socket_));
        EXPECT_TRUE(fs::exists(root_ / "target"));
        fs::remove(socket_);
    }
    {
        // A socket that still has a listener gives ERROR_ALREADY_EXISTS, where the plain file and
        // the link gave ERROR_FILE_EXISTS.
        PipeListener live;
        ASSERT_EQ(live.Listen(socket_, nullptr), ERROR_SUCCESS);
        PipeListener second;
        EXPECT_EQ(second.Listen(socket_, nullptr), ERROR_ALREADY_EXISTS);
        PipeStream client;
        EXPECT_EQ(ConnectPipe(socket_, 1000, &client), ERROR_SUCCESS);  // still the live server's
    }
}

TEST_F(PipeTest, ClosingTheListenerRemovesOnlyItsOwnSocket) {
    {
        PipeListener listener;
        ASSERT_EQ(listener.Listen(socket_, nullptr), ERROR_SUCCESS);
    }
    // symlink_status does not follow links, so even a dangling link left at the path would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
    PipeStream client;
    EXPECT_EQ(ConnectPipe(socket_, 100, &client), ERROR_FILE_NOT_FOUND);

    PipeListener first;
    ASSERT_EQ(first.Listen(socket_, nullptr), ERROR_SUCCESS);
    fs::remove(socket_);  // someone else's socket takes the name
    PipeListener second;
    ASSERT_EQ(second.Listen(socket_, nullptr), ERROR_SUCCESS);
    // The path now names the second listener's socket. Close must tell that it is not the file the
    // first one created, or the connect below would fail.
    first.Close();
    EXPECT_EQ(ConnectPipe(socket_, 1000, &client), ERROR_SUCCESS);
}

TEST_F(PipeTest, BadPathsAreRefused) {
    PipeListener listener;
    // A socket address holds only a short path, 108 bytes on Linux, so 200 characters cannot fit.
    EXPECT_EQ(listener.Listen((folder_ / std::string(200, 'x')).string(), nullptr),
              ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(listener.Listen("relative", nullptr), ERROR_INVALID_NAME);
    PipeStream client;
    EXPECT_EQ(ConnectPipe("", 100, &client), ERROR_INVALID_NAME);
    EXPECT_EQ(ConnectPipe((folder_ / "missing.sock").string(), 100, &client), ERROR_FILE_NOT_FOUND);
}

TEST_F(PipeTest, AcceptEndsOnItsTimeOutOrItsStopSignal) {
    PipeListener listener;
    ASSERT_EQ(listener.Listen(socket_, nullptr), ERROR_SUCCESS);
    PipeStream server;
    EXPECT_EQ(listener.Accept(&server, 10, nullptr), WAIT_TIMEOUT);

    StopSignal stop;
    ASSERT_TRUE(stop.IsValid());
    auto accepting =
        std::async(std::launch::async, [&] { return listener.Accept(&server, INFINITE, &stop); });
    // The signal may be set before or after Accept begins to wait; both orders must end in
    // ERROR_CANCELLED.
    stop.Set();
    EXPECT_EQ(accepting.get(), ERROR_CANCELLED);
    EXPECT_FALSE(server.IsOpen());
}

TEST_F(PipeTest, ABlockedReadIsCancelledButDataThatArrivedIsStillReturned) {
    PipeStream a, b;
    ASSERT_EQ(CreatePipePair(&a, &b), ERROR_SUCCESS);
    StopSignal stop;
    char buffer[8];
    std::uint32_t got = 0;
    auto reading =
        std::async(std::launch::async, [&] { return a.Read(buffer, sizeof(buffer), &got, &stop); });
    stop.Set();
    EXPECT_EQ(reading.get(), ERROR_CANCELLED);
    EXPECT_EQ(got, 0u);

    std::uint32_t put = 0;
    ASSERT_EQ(b.Write("abc", 3, &put, nullptr), ERROR_SUCCESS);
    // The stop signal is still set, but bytes that are already there win over it. The read after
    // this one finds the pipe empty and is cancelled.
    EXPECT_EQ(a.Read(buffer, sizeof(buffer), &got, &stop), ERROR_SUCCESS);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(a.Read(buffer, sizeof(buffer), &got, &stop), ERROR_CANCELLED);
}

TEST_F(PipeTest, AWriteThePeerDoesNotDrainIsCancelled) {
    PipeStream a, b;
    ASSERT_EQ(CreatePipePair(&a, &b), ERROR_SUCCESS);
    StopSignal stop;
    std::promise<void> blocked;
    // Writes 65536 bytes at a time to an end that nobody reads, until an error ends the loop.
    auto writing = std::async(std::launch::async, [&] {
        const std::vector<char> block(1 << 16, 'x');
        bool announced = false;
        for (;;) {
            std::uint32_t put = 0;
            const std::uint32_t error =
                a.Write(block.data(), static_cast<std::uint32_t>(block.size()), &put, &stop);
            if (error != ERROR_SUCCESS) {
                return error;
            }
            // A full pipe shows as a successful write with a smaller count. The flag keeps
            // set_value to a single call, since a second one would throw.
            if (put < block.size() && !announced) {  // the pipe is full from here on
                blocked.set_value();
                announced = true;
            }
        }
    });
    // Without this wait the stop could come before the pipe was full, and the test would not cover
    // a write held up by a full pipe.
    blocked.get_future().wait();
    stop.Set();
    EXPECT_EQ(writing.get(), ERROR_CANCELLED);
    std::uint32_t put = 0;
    EXPECT_EQ(a.Write("x", 1, &put, &stop), ERROR_CANCELLED);  // and every later write
    EXPECT_EQ(put, 0u);
}

TEST_F(PipeTest, APeerThatClosedIsABrokenPipeNeverASignal) {
    PipeStream a, b;
    ASSERT_EQ(CreatePipePair(&a, &b), ERROR_SUCCESS);
    std::uint32_t put = 0, got = 0;
    ASSERT_EQ(b.Write("last", 4, &put, nullptr), ERROR_SUCCESS);
    // Closing does not discard what was sent: the other end reads the four bytes first and sees
    // the broken pipe only then.
    b.Close();
    char buffer[8];
    EXPECT_EQ(a.Read(buffer, sizeof(buffer), &got, nullptr), ERROR_SUCCESS);  // what was sent first
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(a.Read(buffer, sizeof(buffer), &got, nullptr), ERROR_BROKEN_PIPE);
    // Writing to a closed socket raises SIGPIPE by default, which would end the whole test
    // process, so Write has to turn it into an error code.
    EXPECT_EQ(a.Write("x", 1, &put, nullptr), ERROR_BROKEN_PIPE);

    PipeStream c, d;
    ASSERT_EQ(CreatePipePair(&c, &d), ERROR_SUCCESS);
    auto reading = std::async(std::launch::async,
                              [&] { return c.Read(buffer, sizeof(buffer), &got, nullptr); });
    // The read has no stop signal, so only this disconnect can end it, whether it is already
    // waiting or not.
    ASSERT_EQ(d.Disconnect(), ERROR_SUCCESS);
    EXPECT_EQ(reading.get(), ERROR_BROKEN_PIPE);
}

TEST_F(PipeTest, AClosedEndRefusesWork) {
    // A default-constructed stream has no connection, so it stands for a closed end.
    PipeStream closed;
    char buffer[4];
    std::uint32_t count = 0;
    PipePeer peer;
    EXPECT_EQ(closed.Read(buffer, sizeof(buffer), &count, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(closed.Write(buffer, sizeof(buffer), &count, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(closed.Flush(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(closed.Peer(&peer), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace platform
