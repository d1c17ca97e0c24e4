// Two programs talk through a virtual pair built the way the product engine builds it (ports
// plugged first, then the ring lower port -> pass-through node -> higher port -> lower port),
// over the pseudo-terminal driver, next to a loopback ring whose program reads back what it
// writes; unplugging leaves no link behind. The ports are the product's own (CZelkVirtualPort).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "dep/serlib/public_ptr/SerialLoopbackPtr.h"
#include "dep/serlib/public_ptr/SerialRefreshPtr.h"
#include "src/service/portengine/tests/DriverFixture.h"

namespace tandemix::testing {
namespace {

using namespace std::chrono_literals;

// 1 << 20 is 1,048,576 bytes. Each child gets this as its count and both sends and reads that
// many, so the COM5/COM6 pair carries it once in each direction.
constexpr std::uint64_t kBytes = 1 << 20;

// The exchange program as a child process, spoken to line by line.
class Peer {
public:
    Peer(const std::string& path, std::uint32_t seed, std::uint32_t peerSeed) {
        int in[2];
        int out[2];
        // O_CLOEXEC keeps these descriptors out of peers forked later. Otherwise a later child
        // would hold copies of the pipe ends and hide an end of file. dup2 clears the flag on the
        // child's 0 and 1, so those two survive execl.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const std::string s = std::to_string(seed);
            const std::string p = std::to_string(peerSeed);
            const std::string n = std::to_string(kBytes);
            execl(TANDEMIX_EXCHANGE_PEER, TANDEMIX_EXCHANGE_PEER, path.c_str(), s.c_str(),
                  p.c_str(), n.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl failed. _exit skips the exit handlers copied from the test
            // process; the parent then sees the output end and Wait gives 127.
            _exit(127);
        }
        // The parent must drop the child's ends: while it held out[1] itself, a read from a dead
        // child would never report end of file.
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~Peer() {
        // The pid_ > 0 test matters because kill(-1, ...) would signal every process it may reach.
        // exited_ is set once Wait has reaped the child, whose number may by then belong to
        // another process.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(toChild_);
        close(fromChild_);
    }
    void Send(const std::string& line) {
        // The child reads with getline, so the newline is what releases it.
        const std::string text = line + "\n";
        ASSERT_EQ(write(toChild_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The next line, or empty after the time.
    std::string Line(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Lines already buffered are served before the clock is looked at. If one read brings
            // "open\ndone\n", this call returns "open" and "done\n" stays in pending_ for the
            // next.
            const auto end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return "";
            }
            pollfd p{fromChild_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buffer[256];
            const ssize_t n = read(fromChild_, buffer, sizeof(buffer));
            // End of file or a read error also gives an empty line, without waiting for the limit.
            if (n <= 0) {
                return "";
            }
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Returns the exit code of a child that ended by itself, -1 for one ended by a signal, and -2
    // when the time ran out.
    int Wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            pollfd none{-1, 0, 0};
            // With no descriptors to watch, poll is just a 10 ms pause between the checks.
            poll(&none, 0, 10);
        }
        return -2;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    bool exited_ = false;
    std::string pending_;
};

class RingIntegrationTest : public DriverRoot {
protected:
    void SetUp() override {
        SetUpDriver(nullptr);
        logger_->SetLevel(1);
        engine_ = std::make_unique<ProductPortsEngine>(logger_);
        engine_->Enable(1);
    }
    void TearDown() override {
        // The engine goes while the driver options and the service logger are still set; the base
        // class clears both.
        engine_.reset();
        DriverRoot::TearDown();
    }
    static bool Opened(const VirtualPortPtr& port) {
        return (port->StateMask() & eVirtualPortStateMask_VirtOpened) != 0;
    }
    static bool Ready(const VirtualPortPtr& port, std::uint32_t number) {
        return Eventually([&] { return TakenUp(port, number); }, 10000ms);
    }

    std::unique_ptr<ProductPortsEngine> engine_;
};

TEST_F(RingIntegrationTest, APairCarriesAMegabyteEachWayAndUnpluggingLeavesNoLink) {
    const VirtualPortPtr lower = engine_->Plug(5);
    const VirtualPortPtr higher = engine_->Plug(6);
    const VirtualPortPtr loop = engine_->Plug(9);
    ASSERT_TRUE(lower && higher && loop);
    // A peer tries to open its link once and exits with 4 if that fails, so all three ports must
    // be taken up before any child starts.
    ASSERT_TRUE(Ready(lower, 5));
    ASSERT_TRUE(Ready(higher, 6));
    ASSERT_TRUE(Ready(loop, 9));
    auto pass = std::make_shared<CSerialRefresh_Ptr>(nullptr, logger_);
    lower->Attach(pass);
    pass->Attach(higher);
    higher->Attach(lower);
    auto loopPass = std::make_shared<CSerialRefresh_Ptr>(nullptr, logger_);
    auto back = std::make_shared<CSerialLoopback_Ptr>(logger_);
    loop->Attach(loopPass);
    loopPass->Attach(back);
    back->Attach(loop);

    {
        // The seeds are crossed: a sends pattern 11 and expects 22, b the reverse. A peer that got
        // its own bytes back would exit with 3.
        Peer a(Link(5), 11, 22);
        Peer b(Link(6), 22, 11);
        // The loopback's program expects its own pattern back.
        Peer echo(Link(9), 33, 33);
        ASSERT_EQ(a.Line(10000ms), "open");
        ASSERT_EQ(b.Line(10000ms), "open");
        ASSERT_EQ(echo.Line(10000ms), "open");
        ASSERT_TRUE(
            Eventually([&] { return Opened(lower) && Opened(higher) && Opened(loop); }, 10000ms));
        // No peer sends before the service has seen all three ports opened.
        a.Send("go");
        b.Send("go");
        echo.Send("go");
        // Longer than the 90 seconds a peer allows itself, so a stalled peer ends first with its
        // own exit code.
        EXPECT_EQ(a.Line(120000ms), "done");
        EXPECT_EQ(b.Line(120000ms), "done");
        EXPECT_EQ(echo.Line(120000ms), "done");
        // A peer keeps its port open after "done" until one more line comes, whatever its text. No
        // port closes until all three were asked for their result.
        a.Send("bye");
        b.Send("bye");
        echo.Send("bye");
        EXPECT_EQ(a.Wait(10000ms), 0);
        EXPECT_EQ(b.Wait(10000ms), 0);
        EXPECT_EQ(echo.Wait(10000ms), 0);
    }

    // Taken apart as the product engine does: the rings first, then the ports.
    lower->Detach(pass);
    pass->Detach(higher);
    higher->Detach(lower);
    loop->Detach(loopPass);
    loopPass->Detach(back);
    back->Detach(loop);
    engine_->Enable(0);
    // Nothing waits after Enable(0), so the links and the driver's ports must be gone by the time
    // it returns.
    for (std::uint32_t number : {5u, 6u, 9u}) {
        EXPECT_FALSE(Linked(number)) << number;
        EXPECT_EQ(QmZelGetPortIndex(number), 0xFFFFFFFFu) << number;
    }
}

}  // namespace
}  // namespace tandemix::testing
