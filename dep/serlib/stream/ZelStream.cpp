/*
 * Turns single records into bytes and back, and cuts long serial data into pieces that fit a
 * record. EncodedSize is the gate for writing: EncodeRecord and AppendRecord take its 0 as a
 * refusal before they change a byte. DecodeRecord reads one record without copying its payload,
 * and the reader's Next calls it at its current offset, then moves on by the reported size. The
 * line-control pair converts one payload byte to and from separate settings and touches no stream.
 * Only the reader keeps state between calls, in its two offsets.
 */
#include "dep/serlib/stream/ZelStream.h"

#include <algorithm>
#include <cstring>

#include "dep/serlib/stream/LittleEndian.h"

namespace serlib {

namespace {

// Indexed by the kind value, so the order must follow the enum. The array length is fixed by
// kZelDataTypeCount, so a name left off the end would be a null pointer.
constexpr const char* kKindNames[kZelDataTypeCount] = {"SerialData",
                                                       "SerialLineStatus",
                                                       "SerialModemStatus",
                                                       "SerialBaudRate",
                                                       "SerialHandFlow",
                                                       "SerialPurge",
                                                       "SerialLineControl",
                                                       "SerialModemControl",
                                                       "SerialTimeouts",
                                                       "SerialSpecialChars",
                                                       "SerialEscape",
                                                       "SerialWriteLength",
                                                       "SerialWriteUnexpectedEnd"};

// Block kinds carry their payload in bytes and word kinds in value. What remains after both tests
// is told apart by FixedPayloadSize, so a new kind with a longer payload must be added to one of
// them.
bool IsBlockKind(std::uint8_t kind) noexcept {
    return kind == SerialHandFlow || kind == SerialTimeouts || kind == SerialSpecialChars;
}

bool IsWordKind(std::uint8_t kind) noexcept {
    return kind == SerialBaudRate || kind == SerialWriteLength;
}

// Parity values 0 .. 4 in bits 3-5 of the line-control byte.
constexpr std::uint8_t kParityBits[] = {0x00, 0x08, 0x18, 0x28, 0x38};
constexpr std::uint8_t kParityMask = 0x38;
constexpr std::uint8_t kStopBitsBit = 0x04;
constexpr std::uint8_t kBreakBit = 0x40;
constexpr std::uint8_t kWordLengthMask = 0x03;

}  // namespace

const char* ZelDataTypeName(std::uint8_t kind) noexcept {
    return IsKnownZelDataType(kind) ? kKindNames[kind] : "Unknown ZelDataType";
}

ZelRecord ZelRecord::Data(std::span<const std::uint8_t> data) noexcept {
    return ZelRecord{SerialData, 0, data};
}

// Encoding goes by the kind, not by the factory used: a word kind passed here would take four
// payload bytes.
ZelRecord ZelRecord::Byte(ZelDataType kind, std::uint8_t value) noexcept {
    return ZelRecord{kind, value, {}};
}

ZelRecord ZelRecord::Word(ZelDataType kind, std::uint32_t value) noexcept {
    return ZelRecord{kind, value, {}};
}

ZelRecord ZelRecord::HandFlow(const HandFlowBytes& payload) noexcept {
    return ZelRecord{SerialHandFlow, 0, payload};
}

ZelRecord ZelRecord::Timeouts(const TimeoutsBytes& payload) noexcept {
    return ZelRecord{SerialTimeouts, 0, payload};
}

ZelRecord ZelRecord::SpecialChars(const SpecialCharsBytes& payload) noexcept {
    return ZelRecord{SerialSpecialChars, 0, payload};
}

ZelRecord ZelRecord::WriteUnexpectedEnd() noexcept {
    return ZelRecord{SerialWriteUnexpectedEnd, 0, {}};
}

std::size_t EncodedSize(const ZelRecord& record) noexcept {
    if (!IsKnownZelDataType(record.kind)) {
        return 0;
    }
    if (record.kind == SerialData) {
        // The count field is a u16; without this limit 65536 bytes would be written with a count
        // of 0.
        if (record.bytes.size() > kMaxSerialDataCount) {
            return 0;
        }
        return kSerialDataHeaderSize + record.bytes.size();
    }
    // EncodeRecord copies bytes.size() bytes for these kinds, so the size must match exactly here.
    if (IsBlockKind(record.kind) && record.bytes.size() != FixedPayloadSize(record.kind)) {
        return 0;
    }
    return FixedRecordSize(record.kind);
}

std::size_t EncodeRecord(const ZelRecord& record, std::span<std::uint8_t> out) noexcept {
    const std::size_t size = EncodedSize(record);
    // 0 is free to mean refusal because even a record without payload takes 1 byte.
    if (size == 0 || size > out.size()) {
        return 0;
    }
    std::uint8_t* at = out.data();
    at[0] = record.kind;
    if (record.kind == SerialData) {
        StoreLe16(at + 1, static_cast<std::uint16_t>(record.bytes.size()));
        // An empty span may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!record.bytes.empty()) {
            std::memcpy(at + kSerialDataHeaderSize, record.bytes.data(), record.bytes.size());
        }
    } else if (IsBlockKind(record.kind)) {
        std::memcpy(at + 1, record.bytes.data(), record.bytes.size());
    } else if (IsWordKind(record.kind)) {
        StoreLe32(at + 1, record.value);
    } else if (FixedPayloadSize(record.kind) == 1) {
        // Only the low 8 bits are written. SerialWriteUnexpectedEnd matches no branch and ends
        // after its kind byte.
        at[1] = static_cast<std::uint8_t>(record.value);
    }
    return size;
}

bool AppendRecord(std::vector<std::uint8_t>& stream, const ZelRecord& record) {
    const std::size_t size = EncodedSize(record);
    if (size == 0) {
        return false;
    }
    const std::size_t start = stream.size();
    // Growing the vector may move its storage, so record.bytes must not point into this same
    // stream. The new tail has exactly the checked size, so the encoding below fits.
    stream.resize(start + size);
    EncodeRecord(record, std::span<std::uint8_t>(stream).subspan(start));
    return true;
}

const char* ZelReadResultName(ZelReadResult result) noexcept {
    switch (result) {
        case ZelReadResult::Record:
            return "record";
        case ZelReadResult::End:
            return "end of stream";
        case ZelReadResult::UnknownKind:
            return "unknown kind";
        case ZelReadResult::Truncated:
            return "truncated record";
    }
    return "?";
}

ZelReadResult DecodeRecord(std::span<const std::uint8_t> at, ZelRecord& record,
                           std::size_t& size) noexcept {
    size = 0;
    if (at.empty()) {
        return ZelReadResult::End;
    }
    // Set before the checks so that the kind is known for unknown and truncated records too, and
    // nothing is left over from an earlier decode. At the end of the stream the record stays
    // untouched.
    record = ZelRecord{at[0], 0, {}};
    if (!IsKnownZelDataType(record.kind)) {
        size = 1;
        return ZelReadResult::UnknownKind;
    }
    if (record.kind == SerialData) {
        // The count cannot be read yet, so the header size is reported as the least the record
        // needs.
        if (at.size() < kSerialDataHeaderSize) {
            size = kSerialDataHeaderSize;
            return ZelReadResult::Truncated;
        }
        const std::size_t count = LoadLe16(at.data() + 1);
        // Bytes 00 05 00 41 42 claim 3 + 5 = 8 bytes but only 5 are there, so the record is
        // truncated.
        size = kSerialDataHeaderSize + count;
        if (at.size() < size) {
            return ZelReadResult::Truncated;
        }
        record.bytes = at.subspan(kSerialDataHeaderSize, count);
        return ZelReadResult::Record;
    }
    size = FixedRecordSize(record.kind);
    if (at.size() < size) {
        return ZelReadResult::Truncated;
    }
    const std::uint8_t* payload = at.data() + 1;
    if (IsBlockKind(record.kind)) {
        record.bytes = at.subspan(1, FixedPayloadSize(record.kind));
    } else if (IsWordKind(record.kind)) {
        record.value = LoadLe32(payload);
    } else if (FixedPayloadSize(record.kind) == 1) {
        record.value = payload[0];
    }
    return ZelReadResult::Record;
}

ZelReadResult ZelStreamReader::Next(ZelRecord& record) noexcept {
    m_recordOffset = m_offset;
    if (AtEnd()) {
        return ZelReadResult::End;
    }
    std::size_t size = 0;
    const ZelReadResult result = DecodeRecord(m_stream.subspan(m_offset), record, size);
    // A truncated record's size points past the end, so the offset is set to the end instead. An
    // unknown kind advances by 1, and the next byte is then tried as a kind. Every call before the
    // end moves forward, so a read loop finishes.
    m_offset = result == ZelReadResult::Truncated ? m_stream.size() : m_offset + size;
    return result;
}

std::vector<std::vector<std::uint8_t>> SplitSerialData(std::span<const std::uint8_t> data,
                                                       std::size_t maxChunk) {
    // A chunk of 0 would divide by zero below and never advance the loop; one above 65535 would be
    // refused by AppendRecord.
    maxChunk = std::clamp<std::size_t>(maxChunk, 1, kMaxSerialDataCount);
    std::vector<std::vector<std::uint8_t>> records;
    // Rounds up: 2500 bytes at 1085 each give 3584 / 1085 = 3 records, with 1085, 1085 and 330
    // data bytes.
    records.reserve((data.size() + maxChunk - 1) / maxChunk);
    for (std::size_t offset = 0; offset < data.size(); offset += maxChunk) {
        const auto chunk = data.subspan(offset, std::min(maxChunk, data.size() - offset));
        std::vector<std::uint8_t> record;
        AppendRecord(record, ZelRecord::Data(chunk));
        records.push_back(std::move(record));
    }
    return records;
}

void AppendSerialData(std::vector<std::uint8_t>& stream, std::span<const std::uint8_t> data,
                      std::size_t maxChunk) {
    maxChunk = std::clamp<std::size_t>(maxChunk, 1, kMaxSerialDataCount);
    const std::size_t chunks = (data.size() + maxChunk - 1) / maxChunk;
    // Room for all data and headers at once, for 2500 bytes in 3 chunks 2509 more. The data must
    // not lie in the stream itself, since this may move it.
    stream.reserve(stream.size() + data.size() + chunks * kSerialDataHeaderSize);
    for (std::size_t offset = 0; offset < data.size(); offset += maxChunk) {
        AppendRecord(stream, ZelRecord::Data(
                                 data.subspan(offset, std::min(maxChunk, data.size() - offset))));
    }
}

LineControlFields DecodeLineControl(std::uint8_t byte) noexcept {
    LineControlFields fields;
    fields.breakOn = (byte & kBreakBit) != 0 ? 1 : 0;
    fields.dataBits = 5 + (byte & kWordLengthMask);
    const std::uint8_t parityBits = byte & kParityMask;
    // The index of the matching pattern is the parity value: 0x1B masks to 0x18, which is index 2,
    // even. A pattern without a match leaves parity empty.
    for (std::uint32_t parity = 0; parity < std::size(kParityBits); ++parity) {
        if (kParityBits[parity] == parityBits) {
            fields.parity = parity;
        }
    }
    if ((byte & kStopBitsBit) == 0) {
        fields.stopBits = 0;
    } else {
        // Needs dataBits from above: 0x04 means 5 data bits and gives 1, while 0x07 means 8 data
        // bits and gives 2.
        fields.stopBits = fields.dataBits == 5 ? 1 : 2;
    }
    return fields;
}

std::optional<std::uint8_t> EncodeLineControl(const LineControlFields& fields) noexcept {
    if (fields.dataBits < 5 || fields.dataBits > 8 || fields.stopBits > 2) {
        return std::nullopt;
    }
    // Empty parity is written as none, so a byte with an unnamed pattern does not survive a round
    // trip: 0x13 decodes to 8 data bits without a parity and encodes as 0x03.
    const std::uint32_t parity = fields.parity.value_or(0);
    if (parity >= std::size(kParityBits)) {
        return std::nullopt;
    }
    // For 7 data bits, even parity and 2 stop bits: 0x02, then 0x1A, then 0x1E; with break on,
    // 0x5E.
    std::uint8_t byte = static_cast<std::uint8_t>(fields.dataBits - 5);
    byte |= kParityBits[parity];
    if (fields.stopBits != 0) {
        byte |= kStopBitsBit;
    }
    if (fields.breakOn != 0) {
        byte |= kBreakBit;
    }
    return byte;
}

}  // namespace serlib
