/*
 * Checks the byte containers: a growable buffer read from the front, a ring of whole messages, a
 * locked stream that reports how full it is, a ring of bytes that overwrites the oldest, and a
 * helper that makes a raw block large enough. The tests follow single-threaded sequences of writes
 * and reads and compare contents, sizes and, for the growable buffer, addresses, to show when data
 * moves. One test has several threads share a stream. Lengths passed by pointer carry the room on
 * the way in and the bytes delivered on the way out.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/GuardedStreamBuffer.h"
#include "common/RingBuffer.h"
#include "common/TempBuffer.h"
#include "common/TempBufferRing.h"

namespace okvlib {
namespace {

std::string Text(const CTempBuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
}

// Empties the ring in one read. The 64 bytes are more than any ring in these tests holds, and the
// string is cut to the length that Read reports.
std::string ReadAll(CRingBuffer& ring) {
    std::string out(64, '\0');
    std::uint32_t length = static_cast<std::uint32_t>(out.size());
    ring.Read(out.data(), &length);
    out.resize(length);
    return out;
}

TEST(CTempBuffer, AppendingToAnEmptyBufferReservesExactlyWhatIsNeeded) {
    CTempBuffer buffer;
    EXPECT_EQ(buffer.GetCapacity(), 0u);
    ASSERT_EQ(buffer.Append("0123456789", 10), 1u);
    EXPECT_EQ(buffer.GetCapacity(), 10u);
    EXPECT_EQ(Text(buffer), "0123456789");
}

TEST(CTempBuffer, RoomInFrontIsReclaimedBeforeGrowing) {
    CTempBuffer buffer(64);
    std::vector<std::uint8_t> bytes(50);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    ASSERT_EQ(buffer.Append(bytes.data(), 50), 1u);
    buffer.Consume(30);  // the data are bytes 30 to 50
    ASSERT_EQ(buffer.GetSize(), 20u);
    // Consuming moved the data 30 bytes into the block, so this is where the block begins.
    const std::uint8_t* const block = buffer.GetData() - 30;

    const std::string more(30, 'x');
    // Only 14 bytes are free behind the data, but with the 30 consumed in front there are 44.
    // Moving the 20 remaining bytes to the start makes room for 30 without a new block.
    ASSERT_EQ(buffer.Append(more.data(), more.size()), 1u);
    EXPECT_EQ(buffer.GetCapacity(), 64u);
    EXPECT_EQ(buffer.GetData(), block);  // compacted in place
    ASSERT_EQ(buffer.GetSize(), 50u);
    EXPECT_EQ(buffer.GetData()[0], 30);
    EXPECT_EQ(buffer.GetData()[19], 49);
    EXPECT_EQ(buffer.GetData()[20], 'x');

    // One byte more than the free room grows by exactly the shortfall.
    const std::string extra(15, 'y');
    // The buffer holds 50 of 64 bytes, so 14 are free and 15 are wanted: the capacity becomes 65,
    // not a rounded or doubled size.
    ASSERT_EQ(buffer.Append(extra.data(), extra.size()), 1u);
    EXPECT_EQ(buffer.GetCapacity(), 65u);
    EXPECT_EQ(buffer.GetData()[0], 30);
    EXPECT_EQ(buffer.GetData()[64], 'y');
}

TEST(CTempBuffer, FillSpaceReadAndConsume) {
    CTempBuffer buffer;
    ASSERT_EQ(buffer.AppendFill('a', 3), 1u);
    std::uint8_t* space = buffer.AppendSpace(2);
    ASSERT_NE(space, nullptr);
    space[0] = 'b';
    space[1] = 'c';
    ASSERT_EQ(buffer.Append(nullptr, 1), 1u);  // room for the caller, counted as data
    buffer.GetData()[5] = 'd';
    EXPECT_EQ(Text(buffer), "aaabcd");
    // Taken after the last growth, so the comparison at the end tests only the return to the
    // start.
    const std::uint8_t* const start = buffer.GetData();

    char out[4] = {};
    EXPECT_EQ(buffer.Read(out, 4, 0), 4u);  // peek
    EXPECT_EQ(std::string(out, 4), "aaab");
    EXPECT_EQ(buffer.GetSize(), 6u);
    EXPECT_EQ(buffer.Read(out, 4, 1), 4u);
    EXPECT_EQ(Text(buffer), "cd");
    // A null destination consumes nothing: the next read still gets both remaining bytes.
    EXPECT_EQ(buffer.Read(nullptr, 4, 1), 0u);
    EXPECT_EQ(buffer.Read(out, 4, 1), 2u);
    EXPECT_EQ(buffer.GetSize(), 0u);
    // Emptied by reading: both positions are back at the start.
    ASSERT_EQ(buffer.Append("z", 1), 1u);
    EXPECT_EQ(buffer.GetData(), start);
}

TEST(CTempBuffer, ConsumeMoreThanHeldAndReserveKeepsData) {
    CTempBuffer buffer(4);
    ASSERT_EQ(buffer.Append("abcd", 4), 1u);
    buffer.Consume(1);
    ASSERT_EQ(buffer.Reserve(2), 1u);  // already big enough: nothing moves
    EXPECT_EQ(Text(buffer), "bcd");
    // Reserve takes the total capacity wanted, not an addition to the 3 bytes held, so the result
    // is exactly 100.
    ASSERT_EQ(buffer.Reserve(100), 1u);
    EXPECT_EQ(buffer.GetCapacity(), 100u);
    EXPECT_EQ(Text(buffer), "bcd");
    // Consuming more than is held empties the buffer; the size must not wrap below zero.
    buffer.Consume(1000);
    EXPECT_EQ(buffer.GetSize(), 0u);
    buffer.Free();
    EXPECT_EQ(buffer.GetCapacity(), 0u);
    EXPECT_EQ(buffer.GetData(), nullptr);
}

TEST(CTempBuffer, AGrowthThatCannotBeHadChangesNothing) {
    CTempBuffer buffer;
    ASSERT_EQ(buffer.Append("abc", 3), 1u);
    // Added to the 3 bytes held, this wraps around to 1, which would seem to fit the present
    // capacity. The appends must notice that before they write. Reserve adds nothing, so there the
    // request itself must fail.
    const std::uint64_t huge = UINT64_MAX - 1;
    EXPECT_EQ(buffer.Append(nullptr, huge), 0u);
    EXPECT_EQ(buffer.AppendFill(0, huge), 0u);
    EXPECT_EQ(buffer.AppendSpace(huge), nullptr);
    EXPECT_EQ(buffer.Reserve(huge), 0u);
    EXPECT_EQ(Text(buffer), "abc");
    EXPECT_EQ(buffer.GetCapacity(), 3u);
}

TEST(CTempBuffer, MovingHandsOverTheStorage) {
    CTempBuffer first;
    ASSERT_EQ(first.Append("abc", 3), 1u);
    CTempBuffer second(std::move(first));
    // The source must give up its block, otherwise two buffers would own the same storage.
    EXPECT_EQ(first.GetCapacity(), 0u);
    EXPECT_EQ(Text(second), "abc");
    CTempBuffer third;
    third = std::move(second);
    EXPECT_EQ(Text(third), "abc");
}

TEST(CTempBufferRing, KeepsTheNewestSlotsMinusOneMessages) {
    // Four slots hold three messages, so after six puts m1 to m3 have been overwritten and reading
    // starts at m4.
    CTempBufferRing ring(4);
    for (int i = 1; i <= 6; ++i) {
        const std::string message = "m" + std::to_string(i);
        ring.Put(message.data(), static_cast<std::uint32_t>(message.size()));
    }
    for (const char* expected : {"m4", "m5", "m6"}) {
        const void* data = nullptr;
        std::uint32_t length = 0;
        ring.Get(&data, &length);
        ASSERT_EQ(length, 2u);
        EXPECT_EQ(std::string(static_cast<const char*>(data), length), expected);
    }
    const void* data = nullptr;
    std::uint32_t length = 99;
    ring.Get(&data, &length);
    EXPECT_EQ(length, 0u);
}

TEST(CTempBufferRing, EmptyMessagesDoNotHideLaterOnes) {
    CTempBufferRing ring(4);
    ring.Put("", 0);
    // Get reports an empty ring with length 0. A stored message without bytes would look the same
    // and make a reader stop before "x", so neither of these two puts may take a slot.
    ring.Put(nullptr, 5);
    ring.Put("x", 1);
    const void* data = nullptr;
    std::uint32_t length = 0;
    ring.Get(&data, &length);
    ASSERT_EQ(length, 1u);
    EXPECT_EQ(*static_cast<const char*>(data), 'x');
}

TEST(CTempBufferRing, ResetAndDegenerateSizes) {
    CTempBufferRing ring(3);
    ring.Put("ab", 2);
    ring.Reset();
    // Starts at 1 so that the 0 below must have been written by Get.
    std::uint32_t length = 1;
    const void* data = nullptr;
    ring.Get(&data, &length);
    EXPECT_EQ(length, 0u);

    CTempBufferRing none(0);  // no slots: nothing is kept, nothing breaks
    none.Put("ab", 2);
    none.Get(&data, &length);
    EXPECT_EQ(length, 0u);

    CTempBufferRing one(1);  // one slot keeps no message
    one.Put("ab", 2);
    one.Get(&data, &length);
    EXPECT_EQ(length, 0u);
}

// The rows match held * 100 / (nominal + 1): 500 bytes against 999 give 50, and 250 against 99
// give 250. The added one also keeps a nominal size of 0 from dividing by zero. With the largest
// nominal size the quotient is below one, yet the 5 bytes held are reported as 1, not as empty.
TEST(CGuardedStreamBuffer, FillLevelTable) {
    struct Case {
        std::uint32_t nominal;
        std::uint32_t held;
        std::uint32_t level;
    };
    const Case cases[] = {
        {999, 0, 0},      {999, 10, 1},   {999, 500, 50},
        {999, 1000, 100}, {99, 250, 250},  // more than the nominal size reports more than 100
        {0, 1, 100},      {0, 0, 0},      {0xFFFFFFFFu, 5, 1},  // the divisor must not wrap to zero
    };
    for (const Case& c : cases) {
        CGuardedStreamBuffer stream;
        ASSERT_EQ(stream.SetLimit(c.nominal), 1u);
        const std::string bytes(c.held, 'q');
        const std::uint32_t level = stream.Write(bytes.data(), c.held);
        EXPECT_EQ(level, c.level) << c.nominal << " " << c.held;
        EXPECT_EQ(stream.GetCount(), c.held);
    }
}

TEST(CGuardedStreamBuffer, ReadConsumesAndLimitResets) {
    CGuardedStreamBuffer stream;
    stream.SetLimit(9);
    // A limit of 9 divides by 10, so 6 bytes are 60 percent. Read returns the level that remains:
    // 2 bytes, or 20.
    EXPECT_EQ(stream.Write("abcdef", 6), 60u);
    char out[4] = {};
    std::uint32_t length = 4;
    EXPECT_EQ(stream.Read(out, &length), 20u);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::string(out, 4), "abcd");
    length = 4;
    // With a null destination the length keeps its old value, so it does not tell how much was
    // read here.
    EXPECT_EQ(stream.Read(nullptr, &length), 20u);  // reads nothing
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(stream.Read(out, &length), 0u);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(std::string(out, 2), "ef");
    stream.Write("xyz", 3);
    // Setting a limit discards what the stream holds, so it belongs before the first write.
    stream.SetLimit(99);
    EXPECT_EQ(stream.GetCount(), 0u);
    // Larger than the first block: the stream grows and keeps every byte.
    const std::string big(30000, 'b');
    stream.Write(big.data(), static_cast<std::uint32_t>(big.size()));
    EXPECT_EQ(stream.GetCount(), 30000u);
}

TEST(CGuardedStreamBuffer, WritersAndAReaderOnSeveralThreadsLoseNothing) {
    CGuardedStreamBuffer stream;
    stream.SetLimit(1000);
    constexpr int kWriters = 3;
    constexpr int kWrites = 2000;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&stream] {
            for (int i = 0; i < kWrites; ++i) {
                stream.Write("abcd", 4);
            }
        });
    }
    std::uint64_t read = 0;
    // 3 writers * 2000 writes * 4 bytes = 24000. The reader stops only at this total, so it also
    // survives moments when the stream is empty.
    const std::uint64_t total = std::uint64_t{kWriters} * kWrites * 4;
    std::thread reader([&] {
        char out[64];
        while (read < total) {
            std::uint32_t length = sizeof(out);
            stream.Read(out, &length);
            read += length;
            if (length == 0) {
                std::this_thread::yield();
            }
        }
    });
    for (auto& writer : writers) {
        writer.join();
    }
    reader.join();
    // Only the reader thread changes `read`, and the join comes first, so it can be compared here
    // without a lock.
    EXPECT_EQ(read, total);
    EXPECT_EQ(stream.GetCount(), 0u);
}

// Write returns how many bytes were lost, old or new. With 6 unread, writing 4 makes 10, so the
// oldest 2 go. A write of 9 exceeds the capacity of 8: all 9 are lost and the 6 older bytes stay.
TEST(CRingBuffer, WriteTable) {
    // Capacity 8; `before` unread bytes, then one write of `length`.
    struct Case {
        std::uint32_t before;
        std::uint32_t length;
        std::uint32_t overwritten;
        std::uint32_t count;
        std::uint64_t lost;
        const char* kept;
    };
    const Case cases[] = {
        {0, 3, 0, 3, 0, "ABC"},
        {6, 2, 0, 8, 0, "abcdefAB"},
        {6, 4, 2, 8, 2, "cdefABCD"},  // keeps the last 8 bytes
        {6, 8, 6, 8, 6, "ABCDEFGH"},
        {6, 9, 9, 6, 9, "abcdef"},  // longer than the capacity: dropped whole
        {0, 0, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        CRingBuffer ring;
        ASSERT_EQ(ring.Allocate(8), 1u);
        ASSERT_EQ(ring.Write("abcdefgh", c.before), 0u);
        EXPECT_EQ(ring.Write("ABCDEFGHI", c.length), c.overwritten) << c.before << "+" << c.length;
        EXPECT_EQ(ring.GetCount(), c.count) << c.before << "+" << c.length;
        EXPECT_EQ(ring.GetLost(), c.lost) << c.before << "+" << c.length;
        EXPECT_EQ(ReadAll(ring), c.kept) << c.before << "+" << c.length;
        EXPECT_EQ(ring.GetCount(), 0u);
    }
}

TEST(CRingBuffer, ReadsWrapAroundTheEnd) {
    CRingBuffer ring;
    ASSERT_EQ(ring.Allocate(8), 1u);
    ring.Write("abcdef", 6);
    char out[4];
    std::uint32_t length = 4;
    ring.Read(out, &length);
    EXPECT_EQ(std::string(out, length), "abcd");
    // The unread "ef" sits at positions 6 and 7, so this write starts again at position 0 and the
    // following read has to join two parts.
    ring.Write("ghijkl", 6);  // wraps: 2 + 6 = 8 unread, nothing lost
    EXPECT_EQ(ring.GetCount(), 8u);
    EXPECT_EQ(ring.GetLost(), 0u);
    EXPECT_EQ(ReadAll(ring), "efghijkl");
    length = 4;
    ring.Read(out, &length);
    EXPECT_EQ(length, 0u);
}

TEST(CRingBuffer, AllocateOnANonEmptyRingNeverReturnsStaleBytes) {
    CRingBuffer ring;
    ASSERT_EQ(ring.Allocate(8), 1u);
    ring.Write("abcdef", 6);
    // Allocate discards unread bytes but adds them to the lost count, unlike Reset, which sets
    // that count to 0.
    ASSERT_EQ(ring.Allocate(16), 1u);
    EXPECT_EQ(ring.GetCount(), 0u);
    EXPECT_EQ(ring.GetLost(), 6u);  // the discarded bytes count as lost
    EXPECT_EQ(ReadAll(ring), "");
    ring.Write("xy", 2);
    EXPECT_EQ(ReadAll(ring), "xy");
}

TEST(CRingBuffer, ResetLosesEveryWriteUntilTheNextAllocate) {
    CRingBuffer initial;  // all fields zero
    EXPECT_EQ(initial.Write("ab", 2), 2u);
    EXPECT_EQ(initial.GetLost(), 2u);

    CRingBuffer ring;
    ASSERT_EQ(ring.Allocate(8), 1u);
    ring.Write("abc", 3);
    ring.Reset();
    EXPECT_EQ(ring.GetCount(), 0u);
    EXPECT_EQ(ring.GetLost(), 0u);
    // After Reset the capacity is 0, so any write is longer than the ring and is dropped whole, as
    // on a ring that was never allocated.
    EXPECT_EQ(ring.Write("ab", 2), 2u);
    EXPECT_EQ(ring.GetLost(), 2u);
    EXPECT_EQ(ReadAll(ring), "");
    ASSERT_EQ(ring.Allocate(4), 1u);
    ring.Write("ab", 2);
    EXPECT_EQ(ReadAll(ring), "ab");
}

TEST(EnsureBuffer, Table) {
    void* buffer = nullptr;
    std::uint64_t size = 0;
    EXPECT_EQ(EnsureBuffer(nullptr, &size, 4, 0), 0u);
    EXPECT_EQ(EnsureBuffer(&buffer, nullptr, 4, 0), 0u);

    ASSERT_EQ(EnsureBuffer(&buffer, &size, 16, 1), 1u);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(static_cast<unsigned char*>(buffer)[15], 0);
    // Fills the block with a value other than zero, so the checks below can tell a block left
    // alone from one that was cleared.
    std::memset(buffer, 0xAB, 16);

    void* const first = buffer;
    ASSERT_EQ(EnsureBuffer(&buffer, &size, 8, 0), 1u);  // big enough: kept as it is
    EXPECT_EQ(buffer, first);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(static_cast<unsigned char*>(buffer)[15], 0xAB);
    // Asks for 8 bytes but looks at byte 15: clearing covers the whole 16-byte block, not just the
    // part requested.
    ASSERT_EQ(EnsureBuffer(&buffer, &size, 8, 1), 1u);  // zero clears the whole block
    EXPECT_EQ(static_cast<unsigned char*>(buffer)[15], 0);

    ASSERT_EQ(EnsureBuffer(&buffer, &size, 64, 0), 1u);
    EXPECT_EQ(size, 64u);

    // A growth that cannot be had leaves no block and a size of 0, never the old size.
    EXPECT_EQ(EnsureBuffer(&buffer, &size, UINT64_MAX, 0), 0u);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);

    // The size stays 0 although a block exists, so the pointer, not the size, tells whether there
    // is something to free. The caller owns the block and releases it with free.
    ASSERT_EQ(EnsureBuffer(&buffer, &size, 0, 1), 1u);  // no buffer: even 0 bytes gives one
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ(size, 0u);
    std::free(buffer);
}

}  // namespace
}  // namespace okvlib
