/*
 * Keeps a message as a byte vector and moves header and body fields in and out of it at fixed
 * offsets. The constructor and Resize never make the vector shorter than the 20-byte header, which
 * is what lets Code and SetHeader index it unchecked. Body readers fetch their bytes through
 * CopyOut, which puts zeros in place of bytes past the end, and then decode that local copy. Body
 * writers ask Fits first, so a field is written whole or not at all.
 */
#include "src/service/protocol/ApiPacket.h"

#include <algorithm>
#include <cstring>

#include "src/service/protocol/LittleEndian.h"

namespace tandemix::protocol {

const char* PacketResultText(PacketResult result) {
    switch (result) {
        case PacketResult::eOk:
            return "ok";
        case PacketResult::eTooShort:
            return "too short";
        case PacketResult::eRecordsOverrun:
            return "record count beyond the packet";
        case PacketResult::eWrongCode:
            return "unexpected code";
    }
    return "unknown result";
}

PacketResult ReadHeader(const std::uint8_t* data, std::size_t size, ApiPacketHeader* header) {
    // On eTooShort the caller's header is left untouched, so ApiPacket::Header would return the
    // zero defaults.
    if (data == nullptr || size < kHeaderSize) {
        return PacketResult::eTooShort;
    }
    // The fields are taken as they stand: the size word is not compared with the number of bytes
    // received.
    header->size = LoadLe32(data + kSizeOffset);
    header->requestId = LoadLe32(data + kRequestIdOffset);
    header->status = LoadLe32(data + kStatusOffset);
    header->code = data[kCodeOffset];
    header->dataLength = LoadLe32(data + kDataLengthOffset);
    return PacketResult::eOk;
}

ApiPacket::ApiPacket(std::size_t size) : bytes_(std::max(size, kHeaderSize), 0) {}

ApiPacket ApiPacket::WithHeader(std::uint8_t code, std::size_t size, std::uint32_t dataLength) {
    ApiPacket packet(size);
    ApiPacketHeader header;
    header.size = static_cast<std::uint32_t>(size);
    header.code = code;
    header.dataLength = dataLength;
    packet.SetHeader(header);
    return packet;
}

ApiPacket ApiPacket::FromBytes(const std::uint8_t* data, std::size_t size, std::size_t minimum) {
    ApiPacket packet(std::max(size, minimum));
    // memcpy must not be given a null pointer even for zero bytes, so empty input skips the copy
    // and leaves a zero-filled packet.
    if (size != 0) {
        std::memcpy(packet.bytes_.data(), data, size);
    }
    return packet;
}

void ApiPacket::Resize(std::size_t size) {
    bytes_.resize(std::max(size, kHeaderSize), 0);
}

ApiPacketHeader ApiPacket::Header() const {
    ApiPacketHeader header;
    ReadHeader(bytes_.data(), bytes_.size(), &header);
    return header;
}

void ApiPacket::SetHeader(const ApiPacketHeader& header) {
    // The results of SetWord can be ignored here: the last header word ends at 16 + 4 = 20, the
    // least size a packet is given.
    SetWord(kSizeOffset, header.size);
    SetWord(kRequestIdOffset, header.requestId);
    SetWord(kStatusOffset, header.status);
    bytes_[kCodeOffset] = header.code;
    // A received request answered in place may hold other values in these three bytes, so they are
    // cleared explicitly.
    std::fill_n(bytes_.begin() + kCodeOffset + 1, 3, 0);
    SetWord(kDataLengthOffset, header.dataLength);
}

void ApiPacket::CopyOut(std::size_t offset, std::size_t length, std::uint8_t* out) const {
    std::memset(out, 0, length);
    // This test also keeps the subtraction below from wrapping around.
    if (offset >= bytes_.size()) {
        return;
    }
    // In a 672-byte packet, Word(670) copies two bytes here and takes zeros for its upper two.
    std::memcpy(out, bytes_.data() + offset, std::min(length, bytes_.size() - offset));
}

std::uint32_t ApiPacket::Word(std::size_t offset) const {
    std::uint8_t word[4];
    CopyOut(offset, sizeof word, word);
    return LoadLe32(word);
}

QmZelkPair ApiPacket::PairAt(std::size_t offset) const {
    std::uint8_t image[QmZelkPair::kSize];
    CopyOut(offset, sizeof image, image);
    return DecodePair(image);
}

QmZelkVersion ApiPacket::VersionAt(std::size_t offset) const {
    std::uint8_t image[QmZelkVersion::kSize];
    CopyOut(offset, sizeof image, image);
    return DecodeVersion(image);
}

bool ApiPacket::SetWord(std::size_t offset, std::uint32_t value) {
    // In a 672-byte packet the last word that fits starts at 668; a write at 672 changes nothing
    // and returns false.
    if (!Fits(offset, 4)) {
        return false;
    }
    StoreLe32(bytes_.data() + offset, value);
    return true;
}

bool ApiPacket::Put(std::size_t offset, const QmZelkPair& pair) {
    if (!Fits(offset, QmZelkPair::kSize)) {
        return false;
    }
    Encode(pair, bytes_.data() + offset);
    return true;
}

bool ApiPacket::Put(std::size_t offset, const QmZelkPortRecord& record) {
    if (!Fits(offset, QmZelkPortRecord::kSize)) {
        return false;
    }
    Encode(record, bytes_.data() + offset);
    return true;
}

bool ApiPacket::Put(std::size_t offset, const QmZelkVersion& version) {
    if (!Fits(offset, QmZelkVersion::kSize)) {
        return false;
    }
    Encode(version, bytes_.data() + offset);
    return true;
}

bool ApiPacket::Put(std::size_t offset, const QmZelkServiceVersion& version) {
    if (!Fits(offset, QmZelkServiceVersion::kSize)) {
        return false;
    }
    Encode(version, bytes_.data() + offset);
    return true;
}

}  // namespace tandemix::protocol
