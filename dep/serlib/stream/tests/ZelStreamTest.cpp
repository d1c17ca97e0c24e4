/*
 * Checks how serial records are encoded to bytes, decoded back, walked as a stream and split,
 * along with the conversion of line-control bytes. EveryKind pairs records with hand-written byte
 * images, and the round-trip, cut and truncation tests all draw on it, so encoder and decoder are
 * each held to fixed bytes and not merely to each other. EveryKindStream joins those images and
 * keeps their offsets, which lets a cut at any byte be judged as falling on or inside a record.
 * ASSERT is used where later lines depend on the result, EXPECT elsewhere.
 */
#include "dep/serlib/stream/ZelStream.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace serlib {
namespace {

using Bytes = std::vector<std::uint8_t>;

// No value repeats within this array or the next, so a shifted or swapped payload byte cannot
// compare equal.
const HandFlowBytes kHandFlow = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const TimeoutsBytes kTimeouts = {20, 19, 18, 17, 16, 15, 14, 13, 12, 11,
                                 10, 9,  8,  7,  6,  5,  4,  3,  2,  1};
// The zero in the middle would expose a copy that stops at a terminator, and 0xFF one that
// mishandles the top bit.
const SpecialCharsBytes kSpecialChars = {0x11, 0x13, 0x1A, 0x00, 0x7E, 0xFF};
const Bytes kData = {'h', 'e', 'l', 'l', 'o'};

struct KindCase {
    // Serves both as the text ZelDataTypeName must return and as the label in failure messages.
    const char* name;
    ZelRecord record;
    Bytes encoded;
};

// One record of every kind with its exact little-endian image.
std::vector<KindCase> EveryKind() {
    // Fixed-size payloads follow the kind byte directly, with no count: 1 + 16 = 17 bytes here, 21
    // for the timeouts and 7 for the special characters.
    Bytes handFlow = {SerialHandFlow};
    handFlow.insert(handFlow.end(), kHandFlow.begin(), kHandFlow.end());
    Bytes timeouts = {SerialTimeouts};
    timeouts.insert(timeouts.end(), kTimeouts.begin(), kTimeouts.end());
    Bytes specialChars = {SerialSpecialChars};
    specialChars.insert(specialChars.end(), kSpecialChars.begin(), kSpecialChars.end());
    // SerialData alone carries a count, low byte first, so five characters give 5, 0 after the
    // kind. A word takes four bytes: 115200 is 0x0001C200 and becomes 00 C2 01 00.
    return {
        {"SerialData", ZelRecord::Data(kData), {0, 5, 0, 'h', 'e', 'l', 'l', 'o'}},
        {"SerialLineStatus", ZelRecord::Byte(SerialLineStatus, 0x10), {1, 0x10}},
        {"SerialModemStatus", ZelRecord::Byte(SerialModemStatus, 0xB0), {2, 0xB0}},
        {"SerialBaudRate", ZelRecord::Word(SerialBaudRate, 115200), {3, 0x00, 0xC2, 0x01, 0x00}},
        {"SerialHandFlow", ZelRecord::HandFlow(kHandFlow), handFlow},
        {"SerialPurge", ZelRecord::Byte(SerialPurge, 0x0F), {5, 0x0F}},
        {"SerialLineControl", ZelRecord::Byte(SerialLineControl, 0x1F), {6, 0x1F}},
        {"SerialModemControl", ZelRecord::Byte(SerialModemControl, 0x03), {7, 0x03}},
        {"SerialTimeouts", ZelRecord::Timeouts(kTimeouts), timeouts},
        {"SerialSpecialChars", ZelRecord::SpecialChars(kSpecialChars), specialChars},
        {"SerialEscape", ZelRecord::Byte(SerialEscape, 0x07), {10, 0x07}},
        {"SerialWriteLength", ZelRecord::Word(SerialWriteLength, 0x01020304), {11, 4, 3, 2, 1}},
        {"SerialWriteUnexpectedEnd", ZelRecord::WriteUnexpectedEnd(), {12}},
    };
}

// Payloads are compared by content through copies, so it does not matter where each record's bytes
// are stored. The checks do not abort, so one mismatch still lets the other fields be reported.
void ExpectSameRecord(const ZelRecord& actual, const ZelRecord& expected, const char* name) {
    EXPECT_EQ(actual.kind, expected.kind) << name;
    EXPECT_EQ(actual.value, expected.value) << name;
    EXPECT_EQ(Bytes(actual.bytes.begin(), actual.bytes.end()),
              Bytes(expected.bytes.begin(), expected.bytes.end()))
        << name;
}

// Reads every record of a stream that holds only whole records.
std::vector<ZelRecord> ReadAll(std::span<const std::uint8_t> stream) {
    ZelStreamReader reader(stream);
    std::vector<ZelRecord> records;
    ZelRecord record;
    // Any result other than Record ends the loop, not just End, so callers have to compare the
    // number of records with what they expect.
    while (reader.Next(record) == ZelReadResult::Record) {
        records.push_back(record);
    }
    return records;
}

TEST(ZelStream, EveryKindEncodesLittleEndianAndDecodesBack) {
    for (const auto& kind : EveryKind()) {
        EXPECT_STREQ(ZelDataTypeName(kind.record.kind), kind.name);
        EXPECT_EQ(EncodedSize(kind.record), kind.encoded.size()) << kind.name;
        // Four spare bytes with a known fill follow the image, so a write past its end becomes
        // visible.
        Bytes out(kind.encoded.size() + 4, 0xEE);
        ASSERT_EQ(EncodeRecord(kind.record, out), kind.encoded.size()) << kind.name;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + kind.encoded.size()), kind.encoded) << kind.name;
        EXPECT_EQ(out[kind.encoded.size()], 0xEE) << kind.name;  // nothing written beyond

        // The byte already present must stay in front; the comparison therefore starts at index 1.
        Bytes appended = {0x55};
        ASSERT_TRUE(AppendRecord(appended, kind.record));
        EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), kind.encoded) << kind.name;

        ZelRecord decoded;
        std::size_t size = 0;
        ASSERT_EQ(DecodeRecord(kind.encoded, decoded, size), ZelReadResult::Record) << kind.name;
        EXPECT_EQ(size, kind.encoded.size()) << kind.name;
        ExpectSameRecord(decoded, kind.record, kind.name);
    }
}

TEST(ZelStream, RecordsThatCannotBeEncodedWriteNothing) {
    // One byte more than the two-byte count field can express.
    const Bytes big(kMaxSerialDataCount + 1, 1);
    const Bytes fifteen(15, 0);
    // Filling the fields directly allows combinations of kind and payload that do not belong
    // together.
    const ZelRecord refused[] = {
        ZelRecord{kZelDataTypeCount, 0, {}},    // unknown kind
        ZelRecord{0xFF, 0, {}},                 // unknown kind
        ZelRecord::Data(big),                   // over a u16 count
        ZelRecord{SerialHandFlow, 0, fifteen},  // payload of the wrong size
        ZelRecord{SerialSpecialChars, 0, {}},   // payload missing
    };
    for (const auto& record : refused) {
        EXPECT_EQ(EncodedSize(record), 0u);
        // The oversized data record would need 1 + 2 + 65536 = 65539 bytes, so this buffer has
        // room for it and a result of 0 must come from the record itself, not from lack of space.
        Bytes out(70000, 0xEE);
        EXPECT_EQ(EncodeRecord(record, out), 0u);
        EXPECT_EQ(out[0], 0xEE);
        Bytes stream = {9};
        EXPECT_FALSE(AppendRecord(stream, record));
        EXPECT_EQ(stream, Bytes{9});
    }
    // Exactly full is fine, one byte short writes nothing.
    Bytes out(4, 0xEE);
    // A baud rate record takes the kind byte plus four value bytes, five in all. With four
    // available, not even the kind byte may be written.
    EXPECT_EQ(EncodeRecord(ZelRecord::Word(SerialBaudRate, 9600), out), 0u);
    EXPECT_EQ(out, Bytes(4, 0xEE));
    Bytes exact(5);
    EXPECT_EQ(EncodeRecord(ZelRecord::Word(SerialBaudRate, 9600), exact), 5u);
    const Bytes maxData(kMaxSerialDataCount, 7);
    // The 3 is the kind byte plus the two-byte count.
    EXPECT_EQ(EncodedSize(ZelRecord::Data(maxData)), kMaxSerialDataCount + 3);
}

// A stream holding every kind, and the offsets at which its records begin.
struct Sample {
    Bytes stream;
    // Runs parallel to kinds: starts[i] is where kinds[i] begins. The first images are 8, 2 and 2
    // bytes long, giving 0, 8, 10, 12.
    std::vector<std::size_t> starts;
    std::vector<KindCase> kinds;
};

Sample EveryKindStream() {
    Sample sample;
    sample.kinds = EveryKind();
    for (const auto& kind : sample.kinds) {
        // The size before the insert is the offset of the new record, so this must come first.
        sample.starts.push_back(sample.stream.size());
        sample.stream.insert(sample.stream.end(), kind.encoded.begin(), kind.encoded.end());
    }
    return sample;
}

// For example, a cut at 9 leaves the 8-byte data record whole and one byte of the line status
// record: one Record, then Truncated with that kind and offset 8.
TEST(ZelStream, StreamCutAtEveryByteGivesTheWholeRecordsThenTruncated) {
    const Sample sample = EveryKindStream();
    for (std::size_t cut = 0; cut <= sample.stream.size(); ++cut) {
        // An exactly sized copy, so a read past the cut is caught by the address sanitizer.
        const Bytes head(sample.stream.begin(), sample.stream.begin() + cut);
        const Bytes tail(sample.stream.begin() + cut, sample.stream.end());
        ZelStreamReader reader(head);
        std::size_t whole = 0;
        ZelRecord record;
        ZelReadResult result;
        while ((result = reader.Next(record)) == ZelReadResult::Record) {
            // Keeps the index into kinds valid should the reader return more records than were put
            // in.
            ASSERT_LT(whole, sample.kinds.size());
            ExpectSameRecord(record, sample.kinds[whole].record, sample.kinds[whole].name);
            ++whole;
        }
        // The end of the stream is a boundary too but begins no record, so starts does not contain
        // it. A cut at 0 is covered by the first entry.
        const bool onBoundary =
            cut == sample.stream.size() ||
            std::find(sample.starts.begin(), sample.starts.end(), cut) != sample.starts.end();
        if (onBoundary) {
            EXPECT_EQ(result, ZelReadResult::End) << "cut " << cut;
            // The rest, read on its own, holds exactly the records after the cut.
            EXPECT_EQ(whole + ReadAll(tail).size(), sample.kinds.size()) << "cut " << cut;
        } else {
            ASSERT_EQ(result, ZelReadResult::Truncated) << "cut " << cut;
            EXPECT_EQ(record.kind, sample.kinds[whole].record.kind) << "cut " << cut;
            EXPECT_EQ(reader.RecordOffset(), sample.starts[whole]) << "cut " << cut;
            // A truncated record uses up the rest of the stream, so the next call reports End and
            // a caller's loop cannot get stuck on the same bytes.
            EXPECT_TRUE(reader.AtEnd());
            EXPECT_EQ(reader.Next(record), ZelReadResult::End);
        }
    }
}

TEST(ZelStream, TruncatedRecordsOfEveryKindAreRejected) {
    for (const auto& kind : EveryKind()) {
        // Starts at 1 because empty input is End, not Truncated. The one-byte
        // SerialWriteUnexpectedEnd has no shorter form and skips this loop.
        for (std::size_t length = 1; length < kind.encoded.size(); ++length) {
            const Bytes cut(kind.encoded.begin(), kind.encoded.begin() + length);
            ZelRecord record;
            std::size_t size = 0;
            EXPECT_EQ(DecodeRecord(cut, record, size), ZelReadResult::Truncated)
                << kind.name << " cut to " << length;
            // Only "more than was given" is required, since a data record cut inside its count
            // cannot reveal its full length yet.
            EXPECT_GT(size, length);
            EXPECT_TRUE(record.bytes.empty());
        }
    }
    // A count that claims more data than the stream holds.
    const Bytes claimsTooMuch = {SerialData, 0xFF, 0xFF, 1, 2, 3};
    ZelStreamReader reader(claimsTooMuch);
    ZelRecord record;
    EXPECT_EQ(reader.Next(record), ZelReadResult::Truncated);
    EXPECT_TRUE(reader.AtEnd());
}

TEST(ZelStream, UnknownKindsConsumeOneByteAndTheWalkGoesOn) {
    // Kinds run from 0 to 12, so 13 is the first unknown one. The 1 after SerialPurge is its
    // payload; a reader that failed to skip it would report a line status record instead.
    const Bytes stream = {13, SerialPurge, 1, 0xFF, 0x80, SerialWriteUnexpectedEnd};
    ZelStreamReader reader(stream);
    ZelRecord record;
    const std::pair<ZelReadResult, std::uint8_t> expected[] = {
        {ZelReadResult::UnknownKind, 13},
        {ZelReadResult::Record, SerialPurge},
        {ZelReadResult::UnknownKind, 0xFF},
        {ZelReadResult::UnknownKind, 0x80},
        {ZelReadResult::Record, SerialWriteUnexpectedEnd},
        {ZelReadResult::End, 0}};
    for (const auto& [result, kind] : expected) {
        ASSERT_EQ(reader.Next(record), result);
        // End has no kind to compare; the 0 in its row is only a filler.
        if (result != ZelReadResult::End) {
            EXPECT_EQ(record.kind, kind);
        }
    }
    EXPECT_STREQ(ZelDataTypeName(13), "Unknown ZelDataType");
    EXPECT_STREQ(ZelDataTypeName(0xFF), "Unknown ZelDataType");
}

TEST(ZelStream, NullOrEmptyStreamsHaveNothingToRead) {
    ZelRecord record;
    // A null pointer must win over the claimed length of 10, or the reader would dereference it.
    EXPECT_EQ(ZelStreamReader(nullptr, 10).Next(record), ZelReadResult::End);
    const std::uint8_t one = SerialPurge;
    EXPECT_EQ(ZelStreamReader(&one, 0).Next(record), ZelReadResult::End);
    // Starts nonzero so that the 0 checked below proves DecodeRecord wrote it.
    std::size_t size = 7;
    EXPECT_EQ(DecodeRecord({}, record, size), ZelReadResult::End);
    EXPECT_EQ(size, 0u);
}

TEST(ZelStream, SerialDataIsCutIntoRecordsThatRejoinEqual) {
    struct Case {
        std::size_t length;
        std::size_t maxChunk;
        std::vector<std::size_t> counts;
    };
    // The default chunk is 1085 bytes, so 1086 is the shortest input that needs two records, and
    // 3000 splits into 1085 + 1085 + 830. Empty input gives no record at all, not an empty one.
    const Case cases[] = {
        {0, kMaxSerialDataChunk, {}},
        {1, kMaxSerialDataChunk, {1}},
        {1085, kMaxSerialDataChunk, {1085}},
        {1086, kMaxSerialDataChunk, {1085, 1}},
        {3000, kMaxSerialDataChunk, {1085, 1085, 830}},
        {3000, 1086, {1086, 1086, 828}},
        {3, 0, {1, 1, 1}},                       // a chunk of 0 is taken as 1
        {70000, 100000, {65535, 70000 - 65535}}  // no chunk above a u16 count
    };
    for (const auto& c : cases) {
        Bytes data(c.length);
        // The values wrap after 255. As 1085 is not a multiple of 256, neighbouring full chunks
        // start with different bytes and swapped chunks would be noticed.
        std::iota(data.begin(), data.end(), std::uint8_t{0});
        const auto records = SplitSerialData(data, c.maxChunk);
        ASSERT_EQ(records.size(), c.counts.size()) << c.length;
        Bytes joined;
        Bytes stream;
        for (std::size_t i = 0; i < records.size(); ++i) {
            ASSERT_EQ(records[i].size(), c.counts[i] + kSerialDataHeaderSize);
            // The capacity bound goes with the default chunk; a larger maxChunk can give records
            // of up to 65535 + 3 bytes.
            if (c.maxChunk == kMaxSerialDataChunk) {
                EXPECT_LE(records[i].size(), kZelPayloadCapacity);
            }
            ZelRecord record;
            std::size_t size = 0;
            ASSERT_EQ(DecodeRecord(records[i], record, size), ZelReadResult::Record);
            EXPECT_EQ(size, records[i].size());
            EXPECT_EQ(record.bytes.size(), c.counts[i]);
            joined.insert(joined.end(), record.bytes.begin(), record.bytes.end());
            stream.insert(stream.end(), records[i].begin(), records[i].end());
        }
        EXPECT_EQ(joined, data) << c.length;
        Bytes appended;
        // Appending directly must give the same bytes as joining the split records.
        AppendSerialData(appended, data, c.maxChunk);
        EXPECT_EQ(appended, stream) << c.length;
    }
}

TEST(ZelStream, LineControlByteDecodesAsA16550Register) {
    struct Case {
        std::uint8_t byte;
        std::uint32_t breakOn, dataBits;
        // Empty when the parity enable bit is clear but a parity select bit is set, which is
        // distinct from 0, where all three bits are clear.
        std::optional<std::uint32_t> parity;
        std::uint32_t stopBits;
    };
    // Bits 0-1 hold the data bits less 5, bit 2 the stop bits, bits 3-5 parity and bit 6 break.
    // 0x1F has 3 in the low bits, so 8 data bits; bit 2 set, so stop code 2; and 011 in bits 3-5,
    // so parity 2. With 5 data bits, as in 0x04, a set bit 2 means stop code 1 instead.
    const Case cases[] = {
        {0x1F, 0, 8, 2, 2},  {0x04, 0, 5, 0, 1}, {0x43, 1, 8, 0, 0}, {0x13, 0, 8, {}, 0},
        {0x0A, 0, 7, 1, 0},  {0x29, 0, 6, 3, 0}, {0x3B, 0, 8, 4, 0}, {0x20, 0, 5, {}, 0},
        {0x30, 0, 5, {}, 0}, {0x83, 0, 8, 0, 0},  // bit 7 is ignored
    };
    for (const auto& c : cases) {
        const auto fields = DecodeLineControl(c.byte);
        EXPECT_EQ(fields.breakOn, c.breakOn) << int(c.byte);
        EXPECT_EQ(fields.dataBits, c.dataBits) << int(c.byte);
        EXPECT_EQ(fields.parity, c.parity) << int(c.byte);
        EXPECT_EQ(fields.stopBits, c.stopBits) << int(c.byte);
    }
}

TEST(ZelStream, LineControlEncodingRoundTripsAndRefusesOutOfRange) {
    for (std::uint32_t dataBits = 5; dataBits <= 8; ++dataBits) {
        for (std::uint32_t parity = 0; parity <= 4; ++parity) {
            // The register has one stop bit flag, whose set state means code 1 with 5 data bits
            // and code 2 otherwise, so only these pairs can round-trip.
            for (std::uint32_t stop : {0u, dataBits == 5 ? 1u : 2u}) {
                for (std::uint32_t brk : {0u, 1u}) {
                    const LineControlFields fields{brk, dataBits, parity, stop};
                    const auto byte = EncodeLineControl(fields);
                    ASSERT_TRUE(byte.has_value());
                    const auto back = DecodeLineControl(*byte);
                    EXPECT_EQ(back.breakOn, brk);
                    EXPECT_EQ(back.dataBits, dataBits);
                    EXPECT_EQ(back.parity, parity);
                    EXPECT_EQ(back.stopBits, stop);
                }
            }
        }
    }
    // Each call puts a single field just outside its range, in the order break, data bits, parity,
    // stop bits.
    EXPECT_FALSE(EncodeLineControl({0, 4, 0, 0}).has_value());
    EXPECT_FALSE(EncodeLineControl({0, 9, 0, 0}).has_value());
    EXPECT_FALSE(EncodeLineControl({0, 8, 5, 0}).has_value());
    EXPECT_FALSE(EncodeLineControl({0, 8, 0, 3}).has_value());
}

}  // namespace
}  // namespace serlib
