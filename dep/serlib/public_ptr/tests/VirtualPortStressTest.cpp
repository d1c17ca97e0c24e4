// Sixteen ports in eight pairs, all opened, written through and closed again at the same time.
#include <gtest/gtest.h>

#include <thread>

#include "dep/serlib/public_ptr/tests/VirtualPortTestSupport.h"

namespace tandemix::testing {
namespace {

// The tests here drive linked pairs of ports from several threads at once. Worker threads only
// write, count or return, while the assertions run on the main thread, before the threads start or
// alongside them, and the final results are read after the join.
class VirtualPortStressTest : public PortFixture {
protected:
    VirtualPortStressTest() : PortFixture(0) {}
};

TEST_F(VirtualPortStressTest, SixteenPortsOpenWriteAndClose) {
    // Pair p owns the ports at indexes 2p and 2p + 1. Pair 3, for example, has indexes 6 and 7,
    // which are port numbers 16 and 17.
    constexpr int kPairs = 8;
    constexpr int kRounds = 12;
    std::vector<std::shared_ptr<ScriptedPort>> ports;
    for (int i = 0; i < kPairs * 2; ++i) {
        ports.push_back(MakePort(static_cast<std::uint32_t>(10 + i)));
    }
    for (int pair = 0; pair < kPairs; ++pair) {
        Link(ports[2 * pair], ports[2 * pair + 1]);
    }
    for (auto& port : ports) {
        Plug(port);
    }
    // Workers count their failures here instead of asserting, because a fatal assertion would
    // leave only the thread's own function and not the test.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int pair = 0; pair < kPairs; ++pair) {
        // The pair number is copied because the loop changes it while the thread runs. The other
        // captures may be references, as the threads are joined before those objects go out of
        // scope.
        threads.emplace_back([&, pair] {
            auto a = Program(ports[2 * pair]);
            auto b = Program(ports[2 * pair + 1]);
            for (int round = 1; round <= kRounds; ++round) {
                // Makes the data of each round unique, such as "3:12;" for the last round of pair
                // 3, so text left from an earlier round cannot satisfy the wait for this one.
                const std::string tag = std::to_string(pair) + ":" + std::to_string(round) + ";";
                // OpenAndWait returns how many opens the program has had accepted. With one open
                // per round this must equal the round number; anything else means an open was
                // refused or counted wrongly.
                if (OpenAndWait(a, 1000 + pair) != round || OpenAndWait(b, 2000 + pair) != round) {
                    ++failures;
                    return;
                }
                // Both ends must be open before the data is worth sending.
                if (!Eventually([&] {
                        return ports[2 * pair]->IsOpened() && ports[2 * pair + 1]->IsOpened();
                    })) {
                    ++failures;
                    return;
                }
                a->Write(std::string(300, 'a') + tag);
                b->Write(std::string(300, 'b') + tag);
                if (!Received(b, std::string(300, 'a') + tag) ||
                    !Received(a, std::string(300, 'b') + tag)) {
                    ++failures;
                    return;
                }
                if (!CloseAndWait(a) || !CloseAndWait(b)) {
                    ++failures;
                    return;
                }
                // Waiting until both ports have noticed the close keeps the next round honest:
                // otherwise its wait for IsOpened could be met by the state left over from this
                // round.
                if (!Eventually([&] {
                        return !ports[2 * pair]->IsOpened() && !ports[2 * pair + 1]->IsOpened();
                    })) {
                    ++failures;
                    return;
                }
            }
        });
    }
    // All workers have to be finished before the failure count is read and the ports are
    // unplugged.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    for (auto& port : ports) {
        EXPECT_FALSE(port->confirmStuck);
        EXPECT_TRUE(Unplug(port));
        // The final step of an unplug must run once per port, neither skipped nor repeated,
        // however the threads interleaved.
        EXPECT_EQ(port->finallyUnplugged, 1);
    }
}

// Unplugging while both ends still pour data in: the unplug must not wait for data that waits for
// it.
TEST_F(VirtualPortStressTest, UnplugWhileDataFlows) {
    std::vector<std::shared_ptr<ScriptedPort>> ports;
    for (int i = 0; i < 4; ++i) {
        ports.push_back(MakePort(static_cast<std::uint32_t>(30 + i)));
    }
    Link(ports[0], ports[1]);
    Link(ports[2], ports[3]);
    for (auto& port : ports) {
        Plug(port);
        // This may be a fatal assertion because no writer exists yet. Once threads run, the test
        // uses EXPECT: an early return would destroy joinable threads, which terminates the
        // process.
        ASSERT_EQ(OpenAndWait(Program(port), 5), 1);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (auto& port : ports) {
        // Each writer gets its own program handle, fetched before its thread starts, so it does
        // not look up the port while that port is being unplugged.
        writers.emplace_back([&, program = Program(port)] {
            const std::string chunk(200, 'z');
            // Bounded: the peer's scripted program keeps everything it receives.
            for (int i = 0; i < 2000 && !stop; ++i) {
                program->Write(chunk);
                std::this_thread::yield();
            }
        });
    }
    // Each end must have received something before the first unplug, which puts the unplug into
    // running traffic and not ahead of it.
    for (auto& port : ports) {
        EXPECT_TRUE(Program(port)->WaitUntil(
            [](const FakeProgramState& s) { return !s.received.empty(); }, kWait));
    }
    // The ports go one after another, so writers of the later ones keep sending towards a peer
    // that is already unplugged.
    for (auto& port : ports) {
        EXPECT_TRUE(Unplug(port));
    }
    // Raised only after the last unplug; stopping the writers earlier would take away the load the
    // test depends on.
    stop = true;
    for (auto& writer : writers) {
        writer.join();
    }
}

}  // namespace
}  // namespace tandemix::testing
