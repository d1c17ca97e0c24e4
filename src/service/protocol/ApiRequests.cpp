#include "src/service/protocol/ApiRequests.h"

#include "src/service/protocol/ApiCommands.h"

namespace tandemix::protocol {

namespace {

ApiPacket NewRequest(std::uint8_t code, std::size_t size, std::uint32_t dataLength) {
    ApiPacket packet(size);
    ApiPacketHeader header;
    header.size = static_cast<std::uint32_t>(size);
    header.code = code;
    header.dataLength = dataLength;
    packet.SetHeader(header);
    return packet;
}

}  // namespace

ApiPacket BuildRequest(std::uint8_t code) {
    return NewRequest(code, kFixedPartSize, 0);
}

ApiPacket BuildEnablePortsRequest(std::uint32_t value) {
    ApiPacket packet = NewRequest(ZelkServiceApi::nServiceEnablePorts, kFixedPartSize, 0);
    packet.SetWord(kArgumentOffset, value);
    return packet;
}

ApiPacket BuildAddPairRequest(const QmZelkPair& pair) {
    ApiPacket packet =
        NewRequest(ZelkServiceApi::nServiceAddPair, kExtendedPacketSize, QmZelkPair::kSize);
    packet.Put(kExtensionOffset, pair);
    return packet;
}

ApiPacket BuildRemovePairRequest(std::uint32_t port1, std::uint32_t port2) {
    ApiPacket packet = NewRequest(ZelkServiceApi::nServiceRemovePair, kExtendedPacketSize, 8);
    packet.SetWord(kArgumentOffset, port1);
    packet.SetWord(kExtensionOffset, port2);
    return packet;
}

ApiPacket BuildInformApiVersionRequest(const QmZelkVersion& version) {
    ApiPacket packet = NewRequest(ZelkServiceApi::nServiceInformApiVersion, kExtendedPacketSize,
                                  QmZelkVersion::kSize);
    packet.Put(kExtensionOffset, version);
    return packet;
}

ApiPacket BuildSetCheckUpdateRequest(std::uint32_t value) {
    ApiPacket packet = NewRequest(nSetCheckUpdate, kFixedPartSize, 0);
    packet.SetWord(kArgumentOffset, value);
    return packet;
}

PacketResult ApiRequest::Read(const std::uint8_t* data, std::size_t size, ApiRequest* request) {
    if (data == nullptr || size < kHeaderSize) {
        return PacketResult::eTooShort;
    }
    request->packet_ = ApiPacket::FromBytes(data, size, kExtendedPacketSize);
    request->received_ = size;
    return PacketResult::eOk;
}

}  // namespace tandemix::protocol
