/*
 * Checks a queue of byte records stored back to back in fixed-size buffers, each record behind an
 * 8-byte header. Push copies a record in, across several buffers if needed; Pop and PopPart hand
 * out a pointer to memory the list owns; emptied buffers return to a pool for later pushes. Most
 * tests use a list without its background thread, because that thread would change the pool counts
 * they compare. The last two run with the thread, waiting for it to refill the pool and then
 * pushing from several producers at once.
 */
#include "common/BuffersList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/OkvException.h"
#include "platform/errors.h"

namespace {

constexpr std::uint64_t kSize = 32767;

// The first byte equals the seed, so a reader can rebuild the expected record from its length and
// first byte alone. The i / 251 term keeps the sequence from simply repeating every 256 bytes, so
// a misplaced chunk shows up as a difference.
std::vector<std::uint8_t> Pattern(std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    }
    return bytes;
}

// Copies the record out, because the returned pointer leads into the list's own pop area, which a
// later pop may overwrite. With remove 0 the record stays queued. An empty list gives an empty
// vector.
std::vector<std::uint8_t> PopRecord(CBuffersList& list, std::uint32_t remove = 1) {
    std::uint64_t length = 0;
    const std::uint8_t* data = list.Pop(&length, remove);
    if (data == nullptr) {
        return {};
    }
    return std::vector<std::uint8_t>(data, data + length);
}

// The list without a pre-allocation thread, so that pool counts are exact.
class QuietList : public CBuffersList {
public:
    // The 0 turns the pre-allocation thread off, and the 3 is the number of buffers the pool
    // starts with and grows by.
    explicit QuietList(std::uint64_t size = kSize, std::uint32_t poolLimit = 100)
        : CBuffersList(size, 0, 3, poolLimit) {}
    using CBuffersList::SetAllocator;
};

// A header is never split: if fewer than 8 bytes remain, it starts the next buffer. With a first
// record of kSize - 15, the header and data leave 7 bytes, so the second record begins a new
// buffer and ends at 8 + 10 = 18. With kSize - 16, exactly 8 bytes are left for the header and
// only the 10 data bytes move on, so writing stops at 10. The 100000-byte record ends at 100008 %
// 32767 = 1707 in its fourth buffer, and the second ends at 1725.
TEST(CBuffersList, RecordEdgesRoundTripAndPlaceTheNextHeader) {
    // First record's length, and where the second record's header must land.
    const struct {
        const char* name;
        std::uint64_t first;
        std::size_t queuedAfterBoth;  // buffers holding the two records
        std::uint32_t writeAfterSecond;
    } cases[] = {
        {"exact fill", kSize - 8, 2, 8 + 10},
        {"1 byte left", kSize - 9, 2, 8 + 10},
        {"7 bytes left", kSize - 15, 2, 8 + 10},
        {"8 bytes left: header still fits", kSize - 16, 2, 10},
        {"spans four buffers", 100000, 4,
         static_cast<std::uint32_t>((100000 + 8) % kSize + 8 + 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuietList list;
        const auto first = Pattern(static_cast<std::size_t>(c.first), 1);
        const auto second = Pattern(10, 99);
        list.Push(first.size(), first.data());
        list.Push(second.size(), second.data());
        const auto state = list.GetState();
        EXPECT_EQ(state.queued, c.queuedAfterBoth);
        EXPECT_EQ(state.writeOffset, c.writeAfterSecond);
        EXPECT_EQ(PopRecord(list), first);
        EXPECT_EQ(PopRecord(list), second);
        EXPECT_EQ(list.IsEmpty(), 1u);
        EXPECT_EQ(PopRecord(list), std::vector<std::uint8_t>{});
        // Emptying the list must also rewind all offsets, so that the next push starts at the
        // beginning of a buffer.
        const auto after = list.GetState();
        EXPECT_EQ(after.queued, 0u);
        EXPECT_EQ(after.readOffset, 0u);
        EXPECT_EQ(after.writeOffset, 0u);
        EXPECT_EQ(after.partOffset, 0u);
    }
}

TEST(CBuffersList, LargeRecordGrowsThePopArea) {
    QuietList list;
    const auto record = Pattern(100000, 3);
    list.Push(record.size(), record.data());
    EXPECT_EQ(list.GetState().queued, 4u);
    EXPECT_EQ(list.PeekSize(), 100000u);
    EXPECT_EQ(PopRecord(list), record);
    const auto state = list.GetState();
    EXPECT_EQ(state.popAreaSize, 100000u);
    EXPECT_EQ(state.queued, 0u);
    // The push uses up the 3 starting buffers, then a batch of 3 is added and one of those is
    // taken, which leaves 2.
    EXPECT_EQ(state.pooled, 6u);  // the four buffers went back beside the two left over
}

TEST(CBuffersList, PeekLeavesTheRecordForTheNextPop) {
    QuietList list;
    const auto a = Pattern(40000, 5);  // spans two buffers: the peek must not release the first
    const auto b = Pattern(20, 6);
    list.Push(a.size(), a.data());
    list.Push(b.size(), b.data());
    EXPECT_EQ(PopRecord(list, 0), a);
    EXPECT_EQ(PopRecord(list, 0), a);
    // The record takes 40008 bytes with its header, so it reaches into a second buffer. Both must
    // still be queued after two peeks.
    EXPECT_EQ(list.GetState().queued, 2u);
    EXPECT_EQ(PopRecord(list, 1), a);
    EXPECT_EQ(PopRecord(list, 0), b);
    EXPECT_EQ(PopRecord(list, 1), b);
    EXPECT_EQ(list.IsEmpty(), 1u);
}

// A consumer may keep using the record it took while another thread asks how long the next one
// is; the next record's header may sit in the same buffer or begin the following one.
TEST(CBuffersList, PeekSizeLeavesTheTakenRecordInThePopArea) {
    struct Case {
        std::uint64_t bufferSize;
        std::size_t first;
        std::size_t second;
    };
    const Case cases[] = {
        {kSize, 20, 30},  // both records in one buffer
        {64, 52, 30},     // the second header does not fit after the first: next buffer
        {64, 100, 9},     // the first spans two buffers
    };
    for (const Case& c : cases) {
        // Puts both values into one number for the trace: buffer size 64 and first length 52 give
        // 64052.
        SCOPED_TRACE(c.bufferSize * 1000 + c.first);
        QuietList list(c.bufferSize);
        const auto a = Pattern(c.first, 1);
        const auto b = Pattern(c.second, 2);
        list.Push(a.size(), a.data());
        list.Push(b.size(), b.data());
        std::uint64_t length = 0;
        const std::uint8_t* taken = list.Pop(&length, 1);
        ASSERT_NE(taken, nullptr);
        // Both size queries run while `taken` is still in use. The comparison below fails if
        // either of them writes the next header into the pop area.
        EXPECT_EQ(list.PeekSize(), b.size());
        EXPECT_EQ(list.GetFrontSize(0), b.size());
        EXPECT_EQ(std::vector<std::uint8_t>(taken, taken + length), a);
        EXPECT_EQ(PopRecord(list), b);
        EXPECT_EQ(list.PeekSize(), 0u);
    }
}

TEST(CBuffersList, PopPartHandsOutPiecesAndRemovesTheRecordAtTheEnd) {
    QuietList list;
    const auto record = Pattern(2500, 9);
    const auto next = Pattern(3, 10);
    list.Push(record.size(), record.data());
    list.Push(next.size(), next.data());
    const struct {
        std::uint64_t frontBefore;
        std::uint64_t piece;
    } steps[] = {{2500, 1024}, {1476, 1024}, {452, 452}};
    std::vector<std::uint8_t> joined;
    for (const auto& step : steps) {
        // The front size is what remains of a partly taken record: 2500, then 1476, then 452. The
        // last request asks for 1024 and gets only those 452 bytes, since a piece never runs into
        // the next record.
        EXPECT_EQ(list.GetFrontSize(0), step.frontBefore);
        std::uint64_t length = 0;
        const std::uint8_t* piece = list.PopPart(1024, &length);
        ASSERT_NE(piece, nullptr);
        ASSERT_EQ(length, step.piece);
        joined.insert(joined.end(), piece, piece + length);
    }
    EXPECT_EQ(joined, record);
    EXPECT_EQ(list.GetFrontSize(0), 3u);  // the next record, whole
    EXPECT_EQ(PopRecord(list), next);

    // The list is empty by now. Starting at 7 shows that PopPart itself sets the length to 0 when
    // it returns null.
    std::uint64_t length = 7;
    EXPECT_EQ(list.PopPart(0, &length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(list.PopPart(10, nullptr), nullptr);
    EXPECT_EQ(list.PopPart(10, &length), nullptr);
    EXPECT_EQ(list.GetFrontSize(0), 0u);
}

TEST(CBuffersList, ReleasedBuffersAreKeptUpToThePoolLimit) {
    // 64-byte buffers: each 56-byte record fills one buffer exactly.
    QuietList list(64, 100);
    const auto record = Pattern(56, 1);
    for (int i = 0; i < 120; ++i) {
        list.Push(record.size(), record.data());
    }
    EXPECT_EQ(list.GetState().queued, 120u);
    for (int i = 0; i < 120; ++i) {
        ASSERT_EQ(PopRecord(list), record);
    }
    const auto state = list.GetState();
    EXPECT_EQ(state.queued, 0u);
    // A record of 56 bytes and its 8-byte header fill 64 bytes, so 120 buffers are released. The
    // pool takes 100 of them and the other 20 are not kept.
    EXPECT_EQ(state.pooled, 100u);
}

TEST(CBuffersList, ClearKeepsOrFreesTheBuffersAndReplaceFrontNeedsTheSameLength) {
    QuietList list;
    const auto a = Pattern(40000, 1);
    list.Push(a.size(), a.data());
    const auto other = Pattern(40000, 77);
    // The return value is 1 here and also for the matching length, so it does not tell whether
    // anything was replaced. The peek after it does.
    EXPECT_EQ(list.ReplaceFront(other.data(), 39999), 1u);
    EXPECT_EQ(PopRecord(list, 0), a);
    EXPECT_EQ(list.ReplaceFront(other.data(), other.size()), 1u);
    EXPECT_EQ(PopRecord(list, 0), other);

    const std::size_t pooledBefore = list.GetState().pooled;
    list.Clear(0);
    EXPECT_EQ(list.IsEmpty(), 1u);
    // The 40008 bytes of record and header occupied two buffers, and both must come back to the
    // pool.
    EXPECT_EQ(list.GetState().pooled, pooledBefore + 2);
    list.Push(a.size(), a.data());
    list.Clear(1);
    EXPECT_EQ(list.GetState().queued, 0u);
    EXPECT_EQ(PopRecord(list), std::vector<std::uint8_t>{});
}

// How many more allocations may succeed. It is global because the allocator is a plain function
// pointer and cannot carry state.
std::atomic<int> g_allocationsLeft{0};

void* FailingAllocator(std::size_t size) {
    // fetch_sub returns the value before the subtraction, so a budget of 1 allows exactly one
    // allocation. Further calls take the counter below zero and keep failing.
    return g_allocationsLeft.fetch_sub(1) > 0 ? std::malloc(size) : nullptr;
}

TEST(CBuffersList, FailedAllocationTakesTheHalfWrittenRecordBack) {
    QuietList list;
    const auto small = Pattern(100, 1);
    list.Push(small.size(), small.data());  // pool: 3 - 1 = 2 buffers left
    // The allocator is swapped only after the first push, so the pool's starting buffers are real
    // and only later growth fails.
    list.SetAllocator(&FailingAllocator);
    g_allocationsLeft = 0;
    const auto large = Pattern(200000, 2);  // needs 7 buffers
    const auto before = list.GetState();
    try {
        // The current buffer has 32767 - 108 = 32659 bytes left, so six more are needed. The pool
        // supplies two before the allocator fails, which means the push stops with part of the
        // record already placed.
        list.Push(large.size(), large.data());
        FAIL() << "the push should have failed";
    } catch (COkvException* caught) {
        // The exception is thrown as a pointer. OwnException takes it over, so it is released when
        // the block ends.
        const auto owned = okvlib::OwnException(caught);
        EXPECT_EQ(owned->Module, "BuffersList");
        EXPECT_EQ(owned->Line, 93u);
        EXPECT_EQ(owned->Error, platform::ERROR_NOT_ENOUGH_MEMORY);
    }
    const auto after = list.GetState();
    EXPECT_EQ(after.queued, before.queued);
    EXPECT_EQ(after.writeOffset, before.writeOffset);
    // The sum shows that the two buffers taken from the pool were neither lost nor left in the
    // queue.
    EXPECT_EQ(after.queued + after.pooled, before.queued + before.pooled);

    // The list goes on as if the failed push had never been made.
    g_allocationsLeft = 1000;
    const auto tail = Pattern(50, 3);
    list.Push(tail.size(), tail.data());
    EXPECT_EQ(PopRecord(list), small);
    EXPECT_EQ(PopRecord(list), tail);
    EXPECT_EQ(list.IsEmpty(), 1u);
}

TEST(CBuffersList, PreAllocationThreadRefillsThePool) {
    CBuffersList list(kSize, 1, 3, 100);
    EXPECT_EQ(list.GetState().pooled, 3u);
    const auto record = Pattern(10, 1);
    list.Push(record.size(), record.data());  // 2 left, below the batch: a refill is asked for
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The refill happens on another thread, so the test polls, with a deadline that keeps it from
    // hanging. The expected 5 are the 2 that were left plus a batch of 3.
    while (list.GetState().pooled < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(list.GetState().pooled, 5u);
}

TEST(CBuffersList, ConcurrentProducersAndOneConsumerKeepEveryRecordWhole) {
    CBuffersList list(kSize, 1, 3, 100);
    constexpr int kProducers = 4;
    constexpr int kRecords = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&list, p] {
            for (int i = 0; i < kRecords; ++i) {
                // Lengths run from 1 to at most 40000. They are never 0, so the consumer can read
                // data[0], and the longer ones span two buffers.
                const auto record = Pattern(static_cast<std::size_t>(1 + (i * 997) % 40000),
                                            static_cast<std::uint8_t>(p));
                list.Push(record.size(), record.data());
            }
        });
    }
    int taken = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (taken < kProducers * kRecords && std::chrono::steady_clock::now() < deadline) {
        std::uint64_t length = 0;
        const std::uint8_t* data = list.Pop(&length, 1);
        // Null only means that nothing is queued at this moment; the producers may still be
        // running, so the loop goes by the count.
        if (data == nullptr) {
            std::this_thread::yield();
            continue;
        }
        // data[0] is the producer's seed. A record mixed with bytes from another producer would
        // not match the rebuilt pattern.
        const auto expected = Pattern(static_cast<std::size_t>(length), data[0]);
        ASSERT_EQ(std::vector<std::uint8_t>(data, data + length), expected);
        ++taken;
    }
    for (auto& producer : producers) {
        producer.join();
    }
    EXPECT_EQ(taken, kProducers * kRecords);
    EXPECT_EQ(list.IsEmpty(), 1u);
}

}  // namespace
