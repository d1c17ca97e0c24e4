// A data buffer: one block in the layout of the data part of a driver port packet, holding serial
// stream records. The factories build one buffer per record, so that a serial event can be handed
// on as a self-contained block; serial data longer than one buffer is cut into several.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <span>

#include "dep/serlib/public_ptr/AutoObj.h"
#include "dep/serlib/stream/ZelDataType.h"
#include "dep/serlib/stream/ZelStream.h"
#include "platform/sync.h"

// The block image, little-endian: u32 packet type word at 0 (the factories leave it alone), u32
// length of the records at 4 (the capacity, 1088, in a fresh buffer), the records from 8.
struct ZEL_DATA_BUFFER {
    static constexpr std::size_t kTypeOffset = 0;
    static constexpr std::size_t kLengthOffset = 4;
    static constexpr std::size_t kRecordsOffset = 8;
    std::uint8_t bytes[kRecordsOffset + serlib::kZelPayloadCapacity];
};
static_assert(sizeof(ZEL_DATA_BUFFER) == 1096);

class CDataBuffer;
using DataBufferPtr = std::unique_ptr<CDataBuffer>;
using DataBufferList = std::list<DataBufferPtr>;

class CDataBuffer : public CAutoObj<ZEL_DATA_BUFFER> {
public:
    CDataBuffer();
    ~CDataBuffer() override = default;

    // Length word 1088, size 1096.
    void Reset();

    std::uint32_t PacketType() const;
    // The length word: the record bytes from offset 8.
    std::uint32_t Length() const;
    // The record bytes the length word names (never more than the block holds).
    std::span<const std::uint8_t> Records() const;
    // The whole block.
    std::span<const std::uint8_t> Image() const;
    std::uint64_t Size() const noexcept { return m_size; }
    platform::CriticalSection& Section() noexcept { return m_section; }

    static DataBufferPtr MakeLineStatus(std::uint8_t value);
    static DataBufferPtr MakeModemStatus(std::uint8_t value);
    static DataBufferPtr MakeBaudRate(std::uint32_t value);
    static DataBufferPtr MakeHandFlow(const serlib::HandFlowBytes& value);
    static DataBufferPtr MakePurge(std::uint8_t value);
    static DataBufferPtr MakeLineControl(std::uint8_t value);
    static DataBufferPtr MakeModemControl(std::uint8_t value);
    static DataBufferPtr MakeTimeouts(const serlib::TimeoutsBytes& value);
    static DataBufferPtr MakeSpecialChars(const serlib::SpecialCharsBytes& value);
    static DataBufferPtr MakeEscape(std::uint8_t value);
    // Appends to the list, in order, one buffer per at most 1085 bytes, each with one SerialData
    // record; no data appends nothing.
    static void MakeSerialData(const std::uint8_t* data, std::uint64_t size,
                               DataBufferList& buffers);

private:
    static DataBufferPtr MakeRecord(const serlib::ZelRecord& record);
    void SetLength(std::uint32_t length);

    platform::CriticalSection m_section;
    std::uint64_t m_size = sizeof(ZEL_DATA_BUFFER);
};
