// Notifications: the service broadcasts them to every client with request id 0, the client reads
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/service/protocol/ApiPacket.h"

namespace tandemix::protocol {

// Where the device notification keeps its fields.
inline constexpr std::size_t kDeviceArrivedOffset = 672;
inline constexpr std::size_t kDevicePhysicalOffset = 676;
inline constexpr std::size_t kDeviceCountOffset = 680;
inline constexpr std::size_t kDeviceRecordsOffset = 684;

// Service side; each packet is zero-filled with request id 0 and status 0.
//
// eQmZelkEventGeneral: 672 bytes, the subtype at offset 20 (kGeneralRefreshAll, or the command
// code 101 to 104 whose effect changed the state).
ApiPacket BuildGeneralNotification(std::uint32_t subtype);
// eQmZelkDeviceAddRemove: 684 + 48n bytes, the port at 20, arrived (1 added or changed, 0 removed)
// at 672, physical at 676, n at 680 and the records from 684 in order. Raises std::length_error
// for a list whose size does not fit the size word.
ApiPacket BuildDeviceNotification(std::uint32_t port, bool arrived, bool physical,
                                  const std::vector<QmZelkPortRecord>& records);
// eQmZelkEnableDisableStateChanged: 672 bytes, the enabled flag at 20, the reserved word at 24.
ApiPacket BuildEnableStateNotification(std::uint32_t enabled, std::uint32_t reserved);

// The service's word to a client that a connection limit turns away, just before it closes the
// connection: 24 bytes, request id 0 like a notification but status kConnectionRefused, and at
// offset 20 which limit: 1 this user's connections, 0 all connections.
inline constexpr std::uint32_t kConnectionRefused = 71;  // ERROR_REQ_NOT_ACCEP
inline constexpr std::size_t kConnectionRefusalSize = kArgumentOffset + 4;
ApiPacket BuildConnectionRefusal(bool userLimit);

struct DeviceNotification {
    std::uint32_t port = 0;
    std::uint32_t arrived = 0;
    std::uint32_t physical = 0;
    std::vector<QmZelkPortRecord> records;
};

// Client side. Each reader checks that the bytes hold a notification (request id 0) of its kind
// and that the fields it reads lie within the received bytes.
PacketResult ReadGeneralNotification(const std::uint8_t* data, std::size_t size,
                                     std::uint32_t* subtype);
// A count that names records beyond the received bytes is eRecordsOverrun, and nothing is taken.
PacketResult ReadDeviceNotification(const std::uint8_t* data, std::size_t size,
                                    DeviceNotification* notification);
// eWrongCode for anything but the refusal (a notification's status is 0).
PacketResult ReadConnectionRefusal(const std::uint8_t* data, std::size_t size, bool* userLimit);
PacketResult ReadEnableStateNotification(const std::uint8_t* data, std::size_t size,
                                         std::uint32_t* enabled, std::uint32_t* reserved);

}  // namespace tandemix::protocol
