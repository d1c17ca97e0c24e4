/*
 * Encodes one serial event into a fixed-size block of its own, so the buffer does not depend on
 * the data it was made from. Each typed factory wraps its value in a record and passes it to
 * MakeRecord, which encodes straight into the record area of a new buffer and stores the encoded
 * size in the length word. Readers go by that word through Records(), while Image() gives the full
 * block regardless of it.
 */
#include "dep/serlib/public_ptr/DataBuffer.h"

#include <algorithm>

#include "dep/serlib/stream/LittleEndian.h"
#include "dep/serlib/stream/ZelStream.h"

CDataBuffer::CDataBuffer() {
    std::fill(std::begin(m_pObject->bytes), std::end(m_pObject->bytes), std::uint8_t{0});
    Reset();
}

// Touches only the length word and m_size. The type word and the record bytes keep their contents,
// so after a reset Records() spans the full 1088 bytes, whatever they hold.
void CDataBuffer::Reset() {
    SetLength(static_cast<std::uint32_t>(serlib::kZelPayloadCapacity));
    m_size = sizeof(ZEL_DATA_BUFFER);
}

void CDataBuffer::SetLength(std::uint32_t length) {
    serlib::StoreLe32(m_pObject->bytes + ZEL_DATA_BUFFER::kLengthOffset, length);
}

std::uint32_t CDataBuffer::PacketType() const {
    return serlib::LoadLe32(m_pObject->bytes + ZEL_DATA_BUFFER::kTypeOffset);
}

std::uint32_t CDataBuffer::Length() const {
    return serlib::LoadLe32(m_pObject->bytes + ZEL_DATA_BUFFER::kLengthOffset);
}

std::span<const std::uint8_t> CDataBuffer::Records() const {
    // The length word is plain data in the block, so it is capped here: a word of 5000 still gives
    // a span of 1088 bytes and not one that runs past the array. The span points into this buffer
    // and must not outlive it.
    const std::size_t length = std::min<std::size_t>(Length(), serlib::kZelPayloadCapacity);
    return {m_pObject->bytes + ZEL_DATA_BUFFER::kRecordsOffset, length};
}

std::span<const std::uint8_t> CDataBuffer::Image() const {
    return {m_pObject->bytes, sizeof(ZEL_DATA_BUFFER)};
}

DataBufferPtr CDataBuffer::MakeRecord(const serlib::ZelRecord& record) {
    auto buffer = std::make_unique<CDataBuffer>();
    const std::span<std::uint8_t> records(
        buffer->m_pObject->bytes + ZEL_DATA_BUFFER::kRecordsOffset, serlib::kZelPayloadCapacity);
    // The encoded size replaces the 1088 set by the constructor; without this, Records() would
    // also show the zero bytes behind the record.
    buffer->SetLength(static_cast<std::uint32_t>(serlib::EncodeRecord(record, records)));
    return buffer;
}

DataBufferPtr CDataBuffer::MakeLineStatus(std::uint8_t value) {
    return MakeRecord(serlib::ZelRecord::Byte(serlib::SerialLineStatus, value));
}

DataBufferPtr CDataBuffer::MakeModemStatus(std::uint8_t value) {
    return MakeRecord(serlib::ZelRecord::Byte(serlib::SerialModemStatus, value));
}

DataBufferPtr CDataBuffer::MakeBaudRate(std::uint32_t value) {
    return MakeRecord(serlib::ZelRecord::Word(serlib::SerialBaudRate, value));
}

DataBufferPtr CDataBuffer::MakeHandFlow(const serlib::HandFlowBytes& value) {
    return MakeRecord(serlib::ZelRecord::HandFlow(value));
}

DataBufferPtr CDataBuffer::MakePurge(std::uint8_t value) {
    return MakeRecord(serlib::ZelRecord::Byte(serlib::SerialPurge, value));
}

DataBufferPtr CDataBuffer::MakeLineControl(std::uint8_t value) {
    return MakeRecord(serlib::ZelRecord::Byte(serlib::SerialLineControl, value));
}

DataBufferPtr CDataBuffer::MakeModemControl(std::uint8_t value) {
    return MakeRecord(serlib::ZelRecord::Byte(serlib::SerialModemControl, value));
}

DataBufferPtr CDataBuffer::MakeTimeouts(const serlib::TimeoutsBytes& value) {
    return MakeRecord(serlib::ZelRecord::Timeouts(value));
}

DataBufferPtr CDataBuffer::MakeSpecialChars(const serlib::SpecialCharsBytes& value) {
    return MakeRecord(serlib::ZelRecord::SpecialChars(value));
}

DataBufferPtr CDataBuffer::MakeEscape(std::uint8_t value) {
    return MakeRecord(serlib::ZelRecord::Byte(serlib::SerialEscape, value));
}

void CDataBuffer::MakeSerialData(const std::uint8_t* data, std::uint64_t size,
                                 DataBufferList& buffers) {
    if (data == nullptr) {
        return;
    }
    // For 3000 bytes the offsets are 0, 1085 and 2170, with chunks of 1085, 1085 and 830. The
    // minimum is taken in 64 bits, so the narrowing cast sees at most one chunk.
    for (std::uint64_t offset = 0; offset < size;) {
        const auto count = static_cast<std::size_t>(
            std::min<std::uint64_t>(serlib::kMaxSerialDataChunk, size - offset));
        buffers.push_back(MakeRecord(serlib::ZelRecord::Data({data + offset, count})));
        offset += count;
    }
}
