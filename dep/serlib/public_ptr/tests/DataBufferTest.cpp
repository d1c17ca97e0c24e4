/*
 * Checks the packet image that CDataBuffer builds and the way long data is spread over several
 * buffers. Size covers an 8-byte header plus the record area and stays at 1096, while Length,
 * stored in the header, tells how many record bytes are in use. The factories' output is compared
 * byte for byte with records written out by hand: a type byte, then the value, low byte first. The
 * last test cuts data of several sizes and joins the pieces again.
 */
#include "dep/serlib/public_ptr/DataBuffer.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the record view into an owning vector, which compares by value with the expected bytes.
Bytes RecordsOf(const CDataBuffer& buffer) {
    const auto records = buffer.Records();
    return Bytes(records.begin(), records.end());
}

TEST(CDataBuffer, AFreshBufferOffersItsWholeCapacity) {
    CDataBuffer buffer;
    EXPECT_EQ(buffer.Length(), 1088u);
    EXPECT_EQ(buffer.Size(), 1096u);
    EXPECT_EQ(buffer.Image().size(), 1096u);
    EXPECT_EQ(buffer.PacketType(), 0u);
    EXPECT_EQ(buffer.RefCount(), 1u);
    const auto image = buffer.Image();
    EXPECT_EQ(Bytes(image.begin() + 4, image.begin() + 8), (Bytes{0x40, 0x04, 0, 0}));  // 1088 LE
    // A purge record is a type byte and a value byte, so Length falls to 2; Reset must bring back
    // the full 1088.
    auto built = CDataBuffer::MakePurge(1);
    EXPECT_EQ(built->Length(), 2u);
    built->Reset();
    EXPECT_EQ(built->Length(), 1088u);
    EXPECT_EQ(built->Size(), 1096u);
}

TEST(CDataBuffer, EachFactoryWritesOneRecord) {
    // The bytes within each block are all different, so a swapped, dropped or repeated one shows
    // up in the comparison.
    const serlib::HandFlowBytes handFlow = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const serlib::TimeoutsBytes timeouts = {20, 19, 18, 17, 16, 15, 14, 13, 12, 11,
                                            10, 9,  8,  7,  6,  5,  4,  3,  2,  1};
    const serlib::SpecialCharsBytes specialChars = {0x11, 0x13, 0x1A, 0x00, 0x7E, 0xFF};
    Bytes handFlowRecord = {4};
    handFlowRecord.insert(handFlowRecord.end(), handFlow.begin(), handFlow.end());
    Bytes timeoutsRecord = {8};
    timeoutsRecord.insert(timeoutsRecord.end(), timeouts.begin(), timeouts.end());
    Bytes specialCharsRecord = {9};
    specialCharsRecord.insert(specialCharsRecord.end(), specialChars.begin(), specialChars.end());
    // 115200 is 0x0001C200, so its record holds 00 C2 01 00 after the type byte. The three block
    // records are 17, 21 and 7 bytes long: the type byte and then the block unchanged.
    const std::pair<DataBufferPtr, Bytes> cases[] = {
        {CDataBuffer::MakeLineStatus(0x10), Bytes{1, 0x10}},
        {CDataBuffer::MakeModemStatus(0xB0), Bytes{2, 0xB0}},
        {CDataBuffer::MakeBaudRate(115200), Bytes{3, 0x00, 0xC2, 0x01, 0x00}},
        {CDataBuffer::MakeHandFlow(handFlow), handFlowRecord},
        {CDataBuffer::MakePurge(0x0F), Bytes{5, 0x0F}},
        {CDataBuffer::MakeLineControl(0x1B), Bytes{6, 0x1B}},
        {CDataBuffer::MakeModemControl(0x03), Bytes{7, 0x03}},
        {CDataBuffer::MakeTimeouts(timeouts), timeoutsRecord},
        {CDataBuffer::MakeSpecialChars(specialChars), specialCharsRecord},
        {CDataBuffer::MakeEscape(0x07), Bytes{10, 0x07}},
    };
    for (const auto& [buffer, record] : cases) {
        EXPECT_EQ(buffer->Length(), record.size()) << int(record[0]);
        EXPECT_EQ(RecordsOf(*buffer), record) << int(record[0]);
        EXPECT_EQ(buffer->PacketType(), 0u);
        EXPECT_EQ(buffer->Size(), 1096u);
    }
}

TEST(CDataBuffer, SerialDataIsCutIntoBuffersThatRejoinEqual) {
    // Each buffer has room for 1085 data bytes, 1088 less a 3-byte record head. So 1086 spills one
    // byte into a second buffer, and 3000 gives 1085 + 1085 + 830.
    const std::pair<std::size_t, std::vector<std::size_t>> cases[] = {
        {0, {}}, {1, {1}}, {1085, {1085}}, {1086, {1085, 1}}, {3000, {1085, 1085, 830}}};
    for (const auto& [size, counts] : cases) {
        Bytes data(size);
        // The pattern wraps every 256 bytes, and 1085 is no multiple of 256, so full pieces joined
        // in the wrong order would not match.
        std::iota(data.begin(), data.end(), std::uint8_t{3});
        DataBufferList buffers;
        buffers.push_back(CDataBuffer::MakeEscape(1));  // appended after what is there
        CDataBuffer::MakeSerialData(data.data(), size, buffers);
        ASSERT_EQ(buffers.size(), counts.size() + 1) << size;
        buffers.pop_front();
        Bytes joined;
        std::size_t i = 0;
        for (const auto& buffer : buffers) {
            const Bytes records = RecordsOf(*buffer);
            // The 3 is the type byte and a two-byte count, low byte first: 1085 is 0x043D, stored
            // as 3D 04.
            ASSERT_EQ(buffer->Length(), counts[i] + 3) << size;
            ASSERT_EQ(records[0], serlib::SerialData);
            EXPECT_EQ(std::size_t(records[1] | (records[2] << 8)), counts[i]) << size;
            joined.insert(joined.end(), records.begin() + 3, records.end());
            ++i;
        }
        EXPECT_EQ(joined, data) << size;
    }
    DataBufferList none;
    // Null data adds no buffer, even with a length of 10.
    CDataBuffer::MakeSerialData(nullptr, 10, none);
    EXPECT_TRUE(none.empty());
    DataBufferList full;
    Bytes data(1085, 0xAA);
    CDataBuffer::MakeSerialData(data.data(), data.size(), full);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full.front()->Length(), 1088u);  // the whole capacity
}

}  // namespace
