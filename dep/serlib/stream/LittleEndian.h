// Explicit little-endian loads and stores, independent of the host's byte order and alignment.
#pragma once

#include <cstdint>

namespace serlib {

inline std::uint16_t LoadLe16(const std::uint8_t* bytes) noexcept {
    // Both bytes are promoted to int, so the shift loses nothing: 0x34, 0x12 gives 0x1234.
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline std::uint32_t LoadLe32(const std::uint8_t* bytes) noexcept {
    // Each byte is widened to unsigned before its shift; as an int, 0x80 shifted by 24 would reach
    // the sign bit.
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) |
           (static_cast<std::uint32_t>(bytes[3]) << 24);
}

inline void StoreLe16(std::uint8_t* bytes, std::uint16_t value) noexcept {
    // The cast keeps the low 8 bits, so 0x1234 is stored as 0x34, 0x12.
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void StoreLe32(std::uint8_t* bytes, std::uint32_t value) noexcept {
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
    bytes[2] = static_cast<std::uint8_t>(value >> 16);
    bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

}  // namespace serlib
