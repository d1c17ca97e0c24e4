/*
 * Builds each request as a zero-filled packet with a finished header, then writes its arguments at
 * offset 20, in the extension at 672, or both. On the receiving side, Read pads the bytes with
 * zeros and remembers how many really came. HasArguments compares that count with what the code
 * needs, and has to be asked before the argument getters are relied on, since they cannot tell
 * padding from data.
 */
#include "src/service/protocol/ApiRequests.h"

#include "src/service/protocol/ApiCommands.h"

namespace tandemix::protocol {

ApiPacket BuildRequest(std::uint8_t code) {
    return ApiPacket::WithHeader(code, kFixedPartSize, 0);
}

ApiPacket BuildEnablePortsRequest(std::uint32_t value) {
    ApiPacket packet =
        ApiPacket::WithHeader(ZelkServiceApi::nServiceEnablePorts, kFixedPartSize, 0);
    packet.SetWord(kArgumentOffset, value);
    return packet;
}

ApiPacket BuildAddPairRequest(const QmZelkPair& pair) {
    ApiPacket packet = ApiPacket::WithHeader(ZelkServiceApi::nServiceAddPair, kExtendedPacketSize,
                                             QmZelkPair::kSize);
    packet.Put(kExtensionOffset, pair);
    return packet;
}

ApiPacket BuildRemovePairRequest(std::uint32_t port1, std::uint32_t port2) {
    // The data length of 8 counts the two port words, although they lie apart at offsets 20 and
    // 672.
    ApiPacket packet =
        ApiPacket::WithHeader(ZelkServiceApi::nServiceRemovePair, kExtendedPacketSize, 8);
    packet.SetWord(kArgumentOffset, port1);
    packet.SetWord(kExtensionOffset, port2);
    return packet;
}

ApiPacket BuildInformApiVersionRequest(const QmZelkVersion& version) {
    ApiPacket packet = ApiPacket::WithHeader(ZelkServiceApi::nServiceInformApiVersion,
                                             kExtendedPacketSize, QmZelkVersion::kSize);
    packet.Put(kExtensionOffset, version);
    return packet;
}

ApiPacket BuildSetCheckUpdateRequest(std::uint32_t value) {
    ApiPacket packet = ApiPacket::WithHeader(nSetCheckUpdate, kFixedPartSize, 0);
    packet.SetWord(kArgumentOffset, value);
    return packet;
}

namespace {

// The bytes a request of the code must hold for the arguments it is read with.
std::size_t ArgumentsEnd(std::uint8_t code) {
    switch (code) {
        case ZelkServiceApi::nServiceEnablePorts:
        case ZelkServiceApi::nServiceRemovePair:
        case nSetCheckUpdate:
            return kArgumentOffset + sizeof(std::uint32_t);
        case ZelkServiceApi::nServiceAddPair:
            // This comes to 672 + 24 = 696, so an add request may arrive without the last 12 of
            // the 708 bytes the client sends.
            return kExtensionOffset + QmZelkPair::kSize;
        case ZelkServiceApi::nServiceInformApiVersion:
            return kExtensionOffset + QmZelkVersion::kSize;
        // Codes without arguments, and unknown codes, need the header alone.
        default:
            return kHeaderSize;
    }
}

}  // namespace

bool ApiRequest::HasArguments() const noexcept {
    // The packet's own size would not do here, because Read pads it to at least 708 bytes.
    return received_ >= ArgumentsEnd(Code());
}

PacketResult ApiRequest::Read(const std::uint8_t* data, std::size_t size, ApiRequest* request) {
    if (data == nullptr || size < kHeaderSize) {
        return PacketResult::eTooShort;
    }
    // A message longer than 708 bytes is kept whole; the minimum only adds bytes.
    request->packet_ = ApiPacket::FromBytes(data, size, kExtendedPacketSize);
    request->received_ = size;
    return PacketResult::eOk;
}

}  // namespace tandemix::protocol
