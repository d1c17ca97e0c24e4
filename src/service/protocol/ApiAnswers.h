// Answers: the service writes them into the request it answers, the client reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/service/protocol/ApiPacket.h"

namespace tandemix::protocol {

// Service side. Each writer turns the request's working packet (ApiRequest::Packet) into the
// answer and cuts it to the bytes that are sent: the request id, the code and the three bytes
// after it stay as received, and so do the body bytes that the answer does not name.

// nServiceGetVersion: status 0, the service's version block at offset 20, data length 48; 672
// bytes with the size word as received.
void AnswerServiceVersion(ApiPacket& packet);
// nServiceGetErrorState: status E_NOTIMPL; 672 bytes with the size word as received.
void AnswerErrorState(ApiPacket& packet);
// nServiceGetProgramState with an engine: status 0, the enabled flag at 20, 0 at 24, data length
// 8; 672 bytes with the size word as received.
void AnswerProgramState(ApiPacket& packet, std::uint32_t enabled);
// nServiceGetProgramState before the engine is attached: status 1359, data length 0.
void AnswerProgramStateUnavailable(ApiPacket& packet);
// The short answer of codes 101 to 104 and 200: size 672, the status, data length 0; 672 bytes.
void AnswerShort(ApiPacket& packet, std::uint32_t status);
// nServiceGetPorts when the list was not obtained (1359) or its answer not allocated (8): size
// 708, the status, data length 0; 708 bytes.
void AnswerPortListFailure(ApiPacket& packet, std::uint32_t status);
// nServiceInformApiVersion: status 0, compatible (0/1) at 20, the service's version at 672, data
// length 40; 708 bytes.
void AnswerInformApiVersion(ApiPacket& packet, bool compatible);

// nServiceGetPorts: a new packet of 676 + 48n bytes that begins with the request's header, with
// size 676 + 48n, status 0, data length 48n + 4, n at 672 and the records from 676 in order.
// Raises std::length_error for a list whose size does not fit the size word.
ApiPacket BuildPortListAnswer(const ApiPacket& request,
                              const std::vector<QmZelkPortRecord>& records);

// Where the port list answer keeps its count and records.
inline constexpr std::size_t kPortCountOffset = 672;
inline constexpr std::size_t kPortRecordsOffset = 676;
// The most records a port list holds: a physical and a virtual port for every COM number from
// COM1 to COM65535 (an overlapped virtual port shares its number with a physical one).
inline constexpr std::size_t kMostPortRecords = 2 * 65535;
// The largest packet the service sends to a client: the port list with kMostPortRecords records
// (about 6 MiB). Every other answer and notification is a few hundred bytes.
inline constexpr std::uint32_t kLargestAnswerSize =
    kPortRecordsOffset + QmZelkPortRecord::kSize * kMostPortRecords;

// Client side. Each reader checks the code and that the fields it reads lie within the received
// bytes (the frame's length, not the size word, is what counts); the status is the caller's to
// look at (ReadHeader).
PacketResult ReadServiceVersionAnswer(const std::uint8_t* data, std::size_t size,
                                      QmZelkServiceVersion* version);
PacketResult ReadProgramStateAnswer(const std::uint8_t* data, std::size_t size,
                                    std::uint32_t* enabled, std::uint32_t* reserved);
// The n records of a port list answer. A count that names records beyond the received bytes is
// eRecordsOverrun, and nothing is taken.
PacketResult ReadPortListAnswer(const std::uint8_t* data, std::size_t size,
                                std::vector<QmZelkPortRecord>* records);
PacketResult ReadInformApiVersionAnswer(const std::uint8_t* data, std::size_t size,
                                        std::uint32_t* compatible, QmZelkVersion* version);

}  // namespace tandemix::protocol
