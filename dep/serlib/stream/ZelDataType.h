// The record kinds of the serial data stream and the fixed facts about each: what follows the
// kind byte and how many bytes a record takes. A stream is a plain concatenation of records with
// no header, no padding and no alignment; multi-byte values are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace serlib {

enum ZelDataType : std::uint8_t {
    SerialData = 0,                // u16 count n, then n data bytes
    SerialLineStatus = 1,          // u8
    SerialModemStatus = 2,         // u8
    SerialBaudRate = 3,            // u32
    SerialHandFlow = 4,            // 16 bytes, kept whole
    SerialPurge = 5,               // u8
    SerialLineControl = 6,         // u8, the layout of a 16550 line-control register
    SerialModemControl = 7,        // u8
    SerialTimeouts = 8,            // 20 bytes, kept whole
    SerialSpecialChars = 9,        // 6 bytes, kept whole
    SerialEscape = 10,             // u8
    SerialWriteLength = 11,        // u32
    SerialWriteUnexpectedEnd = 12  // no payload
};

// One more than the highest known kind; every kind value from here up is unknown.
inline constexpr std::uint8_t kZelDataTypeCount = 13;

// The opaque payloads that the service copies, caches and passes on without looking inside.
using HandFlowBytes = std::array<std::uint8_t, 16>;
using TimeoutsBytes = std::array<std::uint8_t, 20>;
using SpecialCharsBytes = std::array<std::uint8_t, 6>;
static_assert(sizeof(HandFlowBytes) == 16);
static_assert(sizeof(TimeoutsBytes) == 20);
static_assert(sizeof(SpecialCharsBytes) == 6);

// The data area of one driver data packet, and so the largest stream one packet carries.
inline constexpr std::size_t kZelPayloadCapacity = 1088;
// A SerialData record's header: the kind byte and the u16 count.
inline constexpr std::size_t kSerialDataHeaderSize = 3;
// The most data bytes one SerialData record carries when the whole record, kind byte included,
// must fit one packet's data area.
inline constexpr std::size_t kMaxSerialDataChunk = kZelPayloadCapacity - kSerialDataHeaderSize;
static_assert(kMaxSerialDataChunk == 1085);
// The largest count the u16 field of a SerialData record can hold.
inline constexpr std::size_t kMaxSerialDataCount = 0xFFFF;

// The buffer for one record: the kind byte and room for the largest payload one packet carries.
// A SerialData record built in it carries at most kZelStructMaxSerialData bytes.
struct ZELDataStruct {
    std::uint8_t kind;
    std::uint8_t payload[kZelPayloadCapacity];
};
static_assert(sizeof(ZELDataStruct) == 1 + kZelPayloadCapacity);
inline constexpr std::size_t kZelStructMaxSerialData = kZelPayloadCapacity - 2;
static_assert(kZelStructMaxSerialData == 1086);

// Whether the value names a kind of this stream.
constexpr bool IsKnownZelDataType(std::uint8_t kind) noexcept {
    return kind < kZelDataTypeCount;
}

// The payload size of a record of a known kind other than SerialData (whose payload is its
// count field plus the data); 0 for SerialData and for unknown kinds.
constexpr std::size_t FixedPayloadSize(std::uint8_t kind) noexcept {
    switch (kind) {
        case SerialLineStatus:
        case SerialModemStatus:
        case SerialPurge:
        case SerialLineControl:
        case SerialModemControl:
        case SerialEscape:
            return 1;
        case SerialBaudRate:
        case SerialWriteLength:
            return 4;
        case SerialHandFlow:
            return sizeof(HandFlowBytes);
        case SerialTimeouts:
            return sizeof(TimeoutsBytes);
        case SerialSpecialChars:
            return sizeof(SpecialCharsBytes);
        default:
            return 0;
    }
}

// The whole size of a record of a known kind other than SerialData, kind byte included.
constexpr std::size_t FixedRecordSize(std::uint8_t kind) noexcept {
    return 1 + FixedPayloadSize(kind);
}

static_assert(FixedRecordSize(SerialLineStatus) == 2);
static_assert(FixedRecordSize(SerialModemStatus) == 2);
static_assert(FixedRecordSize(SerialBaudRate) == 5);
static_assert(FixedRecordSize(SerialHandFlow) == 17);
static_assert(FixedRecordSize(SerialPurge) == 2);
static_assert(FixedRecordSize(SerialLineControl) == 2);
static_assert(FixedRecordSize(SerialModemControl) == 2);
static_assert(FixedRecordSize(SerialTimeouts) == 21);
static_assert(FixedRecordSize(SerialSpecialChars) == 7);
static_assert(FixedRecordSize(SerialEscape) == 2);
static_assert(FixedRecordSize(SerialWriteLength) == 5);
static_assert(FixedRecordSize(SerialWriteUnexpectedEnd) == 1);

// The kind's name as log lines show it, "Unknown ZelDataType" for any other value.
const char* ZelDataTypeName(std::uint8_t kind) noexcept;

}  // namespace serlib

using serlib::ZELDataStruct;
using serlib::ZelDataType;
