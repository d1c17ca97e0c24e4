/*
 * Tests the queue in CTransferBuffer, which takes blocks from any number of pushing threads and
 * hands them to Process one after another. Recorder overrides Process to keep the blocks, and the
 * tests wait for a number of them or stop the buffer before comparing. Blocks may be pushed before
 * Start and then wait. Stop(0) lets the consumer finish the queue, while Stop(1) throws it away;
 * after either, pushes are refused.
 */
#include "common/TransferBuffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keeps every block it is handed, with its last flag.
class Recorder : public CTransferBuffer {
public:
    struct Block {
        std::string data;
        std::uint32_t last;
    };

    // Stops the consumer while the members that Process uses still exist; by the time the base
    // class's destructor runs, they are gone. Stopping again after a test has already done so does
    // no harm.
    ~Recorder() override { Stop(0); }

    std::vector<Block> Blocks() {
        // Returns a copy made under the lock, so a test can examine it while the consumer adds
        // more.
        std::lock_guard guard(mutex_);
        return blocks_;
    }

    // Waits until `count` blocks have been processed or the deadline passes.
    bool WaitFor(std::size_t count) {
        std::unique_lock guard(mutex_);
        // The condition looks at the stored blocks, so blocks that arrived before the wait began
        // count as well and no notification can be missed.
        return changed_.wait_for(guard, std::chrono::seconds(20),
                                 [&] { return blocks_.size() >= count; });
    }

    std::uint32_t Push(const std::string& text) {
        return CTransferBuffer::Push(text.data(), text.size(), 1);
    }

    using CTransferBuffer::SetReallocator;

protected:
    std::uint32_t Process(const std::uint8_t* data, std::uint64_t size,
                          std::uint32_t last) override {
        std::lock_guard guard(mutex_);
        // Copies the bytes, so the record does not depend on the caller's memory after Process
        // returns.
        blocks_.push_back({std::string(reinterpret_cast<const char*>(data), size), last});
        changed_.notify_all();
        return 1;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Block> blocks_;
};

TEST(CTransferBuffer, LastFlagMarksTheBlockThatEmptiedTheQueue) {
    Recorder buffer;
    // Queued before the consumer runs, so it finds all three at once.
    ASSERT_EQ(buffer.Push("A"), 1u);
    ASSERT_EQ(buffer.Push("B"), 1u);
    ASSERT_EQ(buffer.Push("C"), 1u);
    buffer.Start();
    // D must not be pushed before C has been processed. Otherwise D could already be queued when C
    // is taken, and C would carry a last flag of 0.
    ASSERT_TRUE(buffer.WaitFor(3));
    ASSERT_EQ(buffer.Push("D"), 1u);  // after the queue ran empty
    ASSERT_TRUE(buffer.WaitFor(4));
    const struct {
        const char* data;
        std::uint32_t last;
    } expected[] = {{"A", 0}, {"B", 0}, {"C", 1}, {"D", 1}};
    const auto blocks = buffer.Blocks();
    ASSERT_EQ(blocks.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(blocks[i].data, expected[i].data) << i;
        EXPECT_EQ(blocks[i].last, expected[i].last) << i;
    }
}

TEST(CTransferBuffer, DiscardingStopRefusesLaterPushes) {
    Recorder buffer;
    buffer.Push("queued");
    // Stopped without ever being started: the queued block is dropped and not processed, and the
    // queue counts as empty.
    buffer.Stop(1);
    EXPECT_EQ(buffer.Push("late"), 0u);
    EXPECT_EQ(buffer.PeekSize(), 0u);
    buffer.Stop(0);  // a second stop returns at once
    EXPECT_TRUE(buffer.Blocks().empty());
}

TEST(CTransferBuffer, DrainingStopProcessesEveryQueuedBlock) {
    Recorder buffer;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(buffer.Push("block " + std::to_string(i)), 1u);
    }
    buffer.Start();
    // Returns only after the queue is empty, so all 1000 blocks can be read without a further
    // wait.
    buffer.Stop(0);
    const auto blocks = buffer.Blocks();
    ASSERT_EQ(blocks.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(blocks[static_cast<std::size_t>(i)].data, "block " + std::to_string(i));
    }
    EXPECT_EQ(blocks.back().last, 1u);
}

TEST(CTransferBuffer, LargeBlockGrowsTheWorkArea) {
    Recorder buffer;
    buffer.Start();
    const std::string large(20000, 'x');
    buffer.Push(large);
    // The short block after the long one shows that each block keeps its own length in the grown
    // work area.
    buffer.Push("small");
    ASSERT_TRUE(buffer.WaitFor(2));
    const auto blocks = buffer.Blocks();
    EXPECT_EQ(blocks[0].data, large);
    EXPECT_EQ(blocks[1].data, "small");
}

// Behaves like realloc up to the initial size and fails above it. As with a failed realloc, the
// old area stays valid.
void* RefuseToGrow(void* area, std::size_t size) {
    return size > CTransferBuffer::kInitialWorkArea ? nullptr : std::realloc(area, size);
}

TEST(CTransferBuffer, DrainEndsWhenTheConsumerHasDied) {
    Recorder buffer;
    // Set before Start, so that the consumer uses it from its first allocation on.
    buffer.SetReallocator(&RefuseToGrow);
    buffer.Push("before");
    buffer.Push(std::string(20000, 'x'));  // the consumer cannot take this one and ends
    buffer.Push("after");
    buffer.Start();
    buffer.Stop(0);  // must come back although the queue is not empty
    const auto blocks = buffer.Blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].data, "before");
    EXPECT_EQ(buffer.Push("refused"), 0u);  // nobody would take it
}

TEST(CTransferBuffer, ConcurrentProducersKeepTheirOrder) {
    Recorder buffer;
    buffer.Start();
    constexpr int kProducers = 4;
    constexpr int kBlocks = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&buffer, p] {
            for (int i = 0; i < kBlocks; ++i) {
                buffer.Push(std::to_string(p) + ":" + std::to_string(i));
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    // Comes after all producers have been joined, because a push after the stop would be refused
    // and its block would be missing.
    buffer.Stop(0);
    const auto blocks = buffer.Blocks();
    ASSERT_EQ(blocks.size(), static_cast<std::size_t>(kProducers * kBlocks));
    // Holds the next number expected from each producer. Blocks of different producers may mix,
    // but "2:17" has to come after "2:16".
    int next[kProducers] = {};
    for (const auto& block : blocks) {
        const auto colon = block.data.find(':');
        const int producer = std::stoi(block.data.substr(0, colon));
        const int sequence = std::stoi(block.data.substr(colon + 1));
        ASSERT_EQ(sequence, next[producer]) << "producer " << producer;
        ++next[producer];
    }
}

TEST(CTransferBuffer, ProcessWaitsForStart) {
    Recorder buffer;
    buffer.Push("early");
    // PeekSize counts bytes, not blocks: "early" has 5.
    EXPECT_EQ(buffer.PeekSize(), 5u);  // still queued: the consumer has not been started
    buffer.Start();
    ASSERT_TRUE(buffer.WaitFor(1));
    // By the time Process has recorded a block, its bytes must already have left the queue.
    EXPECT_EQ(buffer.PeekSize(), 0u);
}

}  // namespace
