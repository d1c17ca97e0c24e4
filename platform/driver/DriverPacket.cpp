/*
 * Converts a port packet between its struct and its little-endian byte image. EncodePacket checks
 * both sizes before it writes a byte, and DecodePacket checks the length field before it changes
 * the output packet, so a refused call leaves the caller's buffer or packet as it was. Both work
 * from the same offsets, which the static_assert ties to the header size.
 */
#include "platform/driver/DriverPacket.h"

#include <algorithm>

#include "platform/text.h"

namespace platform::driver {

namespace {

constexpr std::size_t kIndexOffset = 0;
constexpr std::size_t kNameOffset = 4;
constexpr std::size_t kTypeOffset = kNameOffset + kPacketNameBytes;
constexpr std::size_t kLengthOffset = kTypeOffset + 4;
static_assert(kLengthOffset + 4 == kPacketHeaderSize);

void PutU32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t GetU32(std::span<const std::uint8_t> in, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(in[at + i]) << (8 * i);
    }
    return value;
}

}  // namespace

std::size_t EncodePacket(const DriverPacket& packet, std::span<std::uint8_t> out) {
    const std::size_t size = kPacketHeaderSize + packet.data.size();
    if (packet.data.size() > kPacketDataCapacity || out.size() < size) {
        return 0;
    }
    // Only the name's own units are written below, so this fill supplies the terminating zero and
    // the rest of the name field.
    std::fill(out.begin(), out.begin() + kPacketHeaderSize, std::uint8_t{0});
    PutU32(out, kIndexOffset, packet.portIndex);
    // The name keeps room for its terminating zero.
    std::u16string name = Utf8ToUtf16(packet.portName);
    // 68 / 2 - 1 = 33 units are kept at most; a shorter name keeps its length.
    name.resize(std::min(name.size(), kPacketNameBytes / 2 - 1));
    for (std::size_t i = 0; i < name.size(); ++i) {
        out[kNameOffset + 2 * i] = static_cast<std::uint8_t>(name[i]);
        out[kNameOffset + 2 * i + 1] = static_cast<std::uint8_t>(name[i] >> 8);
    }
    PutU32(out, kTypeOffset, packet.type);
    PutU32(out, kLengthOffset, static_cast<std::uint32_t>(packet.data.size()));
    std::copy(packet.data.begin(), packet.data.end(), out.begin() + kPacketHeaderSize);
    return size;
}

bool DecodePacket(std::span<const std::uint8_t> image, DriverPacket& packet) {
    if (image.size() < kPacketHeaderSize) {
        return false;
    }
    const std::uint32_t length = GetU32(image, kLengthOffset);
    // The header check above keeps the subtraction from wrapping: 100 received bytes allow a
    // length of up to 20.
    if (length > kPacketDataCapacity || length > image.size() - kPacketHeaderSize) {
        return false;
    }
    packet.portIndex = GetU32(image, kIndexOffset);
    std::u16string name;
    // Ends at the first zero or after 34 units, so a field without a terminator is still read
    // within its bounds.
    for (std::size_t i = 0; i < kPacketNameBytes / 2; ++i) {
        const auto unit = static_cast<char16_t>(image[kNameOffset + 2 * i] |
                                                (image[kNameOffset + 2 * i + 1] << 8));
        if (unit == 0) {
            break;
        }
        name.push_back(unit);
    }
    packet.portName = Utf16ToUtf8(name);
    packet.type = GetU32(image, kTypeOffset);
    packet.data.assign(image.begin() + kPacketHeaderSize,
                       image.begin() + kPacketHeaderSize + length);
    return true;
}

}  // namespace platform::driver
