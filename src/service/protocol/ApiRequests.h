// Requests: the client builds them, the service reads them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/service/protocol/ApiPacket.h"

namespace tandemix::protocol {

// Client side. Each request is zero-filled, its size word the byte count sent, status 0; the
// sender gives it its request id (ApiPacket::SetRequestId).
//
// A request without arguments: nServiceGetVersion, nServiceGetErrorState,
// nServiceGetProgramState, nServiceGetPorts, nServiceRemoveAll (672 bytes).
ApiPacket BuildRequest(std::uint8_t code);
// nServiceEnablePorts: 0 disables all ports, any other value enables them.
ApiPacket BuildEnablePortsRequest(std::uint32_t value);
// nServiceAddPair: the pair at offset 672 (equal numbers ask for a loopback).
ApiPacket BuildAddPairRequest(const QmZelkPair& pair);
// nServiceRemovePair: port 1 at offset 20, port 2 (0, or port 1, for a loopback) at 672.
ApiPacket BuildRemovePairRequest(std::uint32_t port1, std::uint32_t port2);
// nServiceInformApiVersion: the client's version at offset 672.
ApiPacket BuildInformApiVersionRequest(const QmZelkVersion& version);
// nSetCheckUpdate: 0 turns the update check off, any other value on.
ApiPacket BuildSetCheckUpdateRequest(std::uint32_t value);

// Service side: a received request. Any message of at least the header's 20 bytes is a request;
// its arguments are read as if the received bytes were followed by zeros up to offset 708, and
// the service never reads the size word. A request cut off before an argument its code needs is
// not complete (HasArguments): it is refused rather than read with zeros in the argument's place.
class ApiRequest {
public:
    ApiRequest() : packet_(kExtendedPacketSize) {}

    // eTooShort for a message shorter than the header: it is dropped and never answered.
    static PacketResult Read(const std::uint8_t* data, std::size_t size, ApiRequest* request);

    std::size_t ReceivedSize() const noexcept { return received_; }
    // Whether every argument the code reads arrived. nServiceRemovePair needs its port 1 only:
    // without the extension port 2 reads as 0, a loopback.
    bool HasArguments() const noexcept;
    std::uint8_t Code() const noexcept { return packet_.Code(); }
    std::uint32_t RequestId() const { return packet_.Word(kRequestIdOffset); }

    // The word at offset 20: nServiceEnablePorts' value, nServiceRemovePair's port 1,
    // nSetCheckUpdate's value.
    std::uint32_t Value() const { return packet_.Word(kArgumentOffset); }
    // nServiceAddPair's pair at offset 672.
    QmZelkPair Pair() const { return packet_.PairAt(kExtensionOffset); }
    // nServiceRemovePair's port 2 at offset 672.
    std::uint32_t SecondPort() const { return packet_.Word(kExtensionOffset); }
    // nServiceInformApiVersion's client version at offset 672.
    QmZelkVersion ClientVersion() const { return packet_.VersionAt(kExtensionOffset); }

    // The working packet (the message, then zeros up to 708 bytes), into which the answer is
    // written (ApiAnswers.h).
    ApiPacket& Packet() noexcept { return packet_; }
    const ApiPacket& Packet() const noexcept { return packet_; }

private:
    ApiPacket packet_;
    std::size_t received_ = 0;
};

}  // namespace tandemix::protocol
