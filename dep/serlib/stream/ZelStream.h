// Encoding and decoding of serial data stream records. Encoders never write past the buffer
// they are given; the reader never reads past the stream's length and reports a record that would
// run past it as truncated instead of delivering it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dep/serlib/stream/ZelDataType.h"

namespace serlib {

// One record. `kind` is the kind byte as read (an unknown value after a decode of an unknown
// kind); `value` holds the u8 or u32 payload of the scalar kinds; `bytes` holds the data of a
// SerialData record or the whole payload of a handflow, time-outs or special-characters record.
// A decoded record's `bytes` point into the stream it was read from; a record built by a factory
// refers to the bytes it was given, which must outlive it.
struct ZelRecord {
    std::uint8_t kind = SerialData;
    std::uint32_t value = 0;
    std::span<const std::uint8_t> bytes;

    static ZelRecord Data(std::span<const std::uint8_t> data) noexcept;
    // A record with a u8 payload: line status, modem status, purge, line control, modem
    // control, escape.
    static ZelRecord Byte(ZelDataType kind, std::uint8_t value) noexcept;
    // A record with a u32 payload: baud rate, write length.
    static ZelRecord Word(ZelDataType kind, std::uint32_t value) noexcept;
    static ZelRecord HandFlow(const HandFlowBytes& payload) noexcept;
    static ZelRecord Timeouts(const TimeoutsBytes& payload) noexcept;
    static ZelRecord SpecialChars(const SpecialCharsBytes& payload) noexcept;
    static ZelRecord WriteUnexpectedEnd() noexcept;
};

// The bytes the record takes in a stream, kind byte included; 0 when it cannot be encoded (an
// unknown kind, a payload of the wrong size, or more than 65535 data bytes).
std::size_t EncodedSize(const ZelRecord& record) noexcept;

// Writes the record at the start of out and answers the bytes written; 0 (and nothing written)
// when it cannot be encoded or does not fit.
std::size_t EncodeRecord(const ZelRecord& record, std::span<std::uint8_t> out) noexcept;

// Appends the encoded record to the stream; false (and the stream unchanged) when it cannot be
// encoded.
bool AppendRecord(std::vector<std::uint8_t>& stream, const ZelRecord& record);

// The result of reading one record.
enum class ZelReadResult {
    Record,       // a whole record of a known kind
    End,          // nothing left to read
    UnknownKind,  // the kind byte names no kind; only that byte is consumed
    Truncated     // a known kind whose record runs past the end of the stream; not delivered
};

const char* ZelReadResultName(ZelReadResult result) noexcept;

// Decodes the record at the start of `at`. On Record, `record` is filled and `size` is its
// length; on UnknownKind `record.kind` is the byte read and `size` is 1; on Truncated
// `record.kind` is the kind read, and `size` is the length the record claims (past the end); on
// End nothing is read.
ZelReadResult DecodeRecord(std::span<const std::uint8_t> at, ZelRecord& record,
                           std::size_t& size) noexcept;

// Walks a stream record by record. After Truncated the rest of the stream is consumed: the size
// of what follows cannot be known, so nothing more is read.
class ZelStreamReader {
public:
    explicit ZelStreamReader(std::span<const std::uint8_t> stream) noexcept : m_stream(stream) {}
    ZelStreamReader(const std::uint8_t* data, std::size_t length) noexcept
        : m_stream(data, data != nullptr ? length : 0) {}

    ZelReadResult Next(ZelRecord& record) noexcept;

    // Where the record that Next handed out last began.
    std::size_t RecordOffset() const noexcept { return m_recordOffset; }
    // Where the next record begins.
    std::size_t Offset() const noexcept { return m_offset; }
    std::size_t Length() const noexcept { return m_stream.size(); }
    bool AtEnd() const noexcept { return m_offset >= m_stream.size(); }

private:
    std::span<const std::uint8_t> m_stream;
    std::size_t m_offset = 0;
    std::size_t m_recordOffset = 0;
};

// Cuts serial data into SerialData records of at most maxChunk data bytes each (clamped to 1 ..
// 65535), in order, each record encoded on its own; empty data gives no record. With the default
// every record fits one driver packet's data area.
std::vector<std::vector<std::uint8_t>> SplitSerialData(std::span<const std::uint8_t> data,
                                                       std::size_t maxChunk = kMaxSerialDataChunk);

// The same records appended one after the other to one stream.
void AppendSerialData(std::vector<std::uint8_t>& stream, std::span<const std::uint8_t> data,
                      std::size_t maxChunk = kMaxSerialDataChunk);

// The line-control byte in the layout of a 16550 line-control register: bits 0-1 word length,
// bit 2 stop bits, bits 3-5 parity, bit 6 break; bit 7 is ignored.
struct LineControlFields {
    std::uint32_t breakOn = 0;   // 1 on, 0 off
    std::uint32_t dataBits = 8;  // 5 .. 8
    // 0 none, 1 odd, 2 even, 3 mark, 4 space; empty for the parity bit patterns 0x10, 0x20 and
    // 0x30, which name no parity.
    std::optional<std::uint32_t> parity;
    std::uint32_t stopBits = 0;  // 0 one, 1 one and a half, 2 two
};

LineControlFields DecodeLineControl(std::uint8_t byte) noexcept;

// The byte for the given settings; empty when a value is out of range (data bits outside 5 .. 8,
// parity above 4, stop bits above 2). Stop bits 1 and 2 both set bit 2, which the register reads
// as one and a half with 5 data bits and as two otherwise.
std::optional<std::uint8_t> EncodeLineControl(const LineControlFields& fields) noexcept;

}  // namespace serlib

using serlib::ZelRecord;
