// The packet a port device hands back for each completed read: which port, what happened, and
// its data. Encoded and decoded byte by byte, little-endian, never by casting a buffer.
//
//   offset size  field
//   0      4     port index (the driver index of the port)
//   4      68    port name, UTF-16LE, zero-terminated within the field
//   72     4     type (PortDataType)
//   76     4     length of the data
//   80     ...   data: the opener's process id (u32) for the open types, the serial data stream
//                for Data, nothing for Close and ReadAllowed
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform::driver {

enum PortDataType : std::uint32_t {
    PortDataType_Open = 0,
    PortDataType_OpeningError = 1,
    PortDataType_OpeningCancel = 2,
    PortDataType_Close = 3,
    PortDataType_Data = 4,
    PortDataType_ReadAllowed = 5,
};

inline constexpr std::size_t kPacketReadSize = 1168;
inline constexpr std::size_t kPacketHeaderSize = 80;
inline constexpr std::size_t kPacketNameBytes = 68;
inline constexpr std::size_t kPacketDataCapacity = kPacketReadSize - kPacketHeaderSize;
static_assert(kPacketHeaderSize == 4 + kPacketNameBytes + 4 + 4);
static_assert(kPacketDataCapacity == 1088);

struct DriverPacket {
    std::uint32_t portIndex = 0;
    std::string portName;  // UTF-8; at most 33 UTF-16 units reach the packet
    std::uint32_t type = PortDataType_Data;
    std::vector<std::uint8_t> data;
};

// Writes the packet at the start of out and answers the bytes written (header and data), or 0
// when out is shorter than the header or the data does not fit out or the data area.
std::size_t EncodePacket(const DriverPacket& packet, std::span<std::uint8_t> out);

// Reads a packet of `image.size()` received bytes. False when the header is incomplete or the
// length field claims more data than was received or than a packet carries.
bool DecodePacket(std::span<const std::uint8_t> image, DriverPacket& packet);

}  // namespace platform::driver
