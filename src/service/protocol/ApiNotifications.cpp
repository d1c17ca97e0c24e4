/*
 * Builds the packets that the service sends unasked and reads them on the client. Builders start
 * from a fresh packet with a header and then fill in words at fixed offsets; the device
 * notification also appends port records. Readers check length, request id and kind before they
 * touch the output, and they go by the number of bytes received, not by the lengths in the header.
 * The connection refusal has its own check, because its status sets it apart and not its code.
 */
#include "src/service/protocol/ApiNotifications.h"

#include <limits>
#include <stdexcept>

#include "src/service/protocol/ApiCommands.h"
#include "src/service/protocol/LittleEndian.h"

namespace tandemix::protocol {

namespace {

PacketResult CheckNotification(const std::uint8_t* data, std::size_t size, std::uint8_t kind,
                               std::size_t needed) {
    if (data == nullptr || size < kHeaderSize) {
        return PacketResult::eTooShort;
    }
    // The kind alone is not enough, since command answers use the same small numbers. An answer
    // with code 0 and request id 7 is not a general notification.
    if (LoadLe32(data + kRequestIdOffset) != 0 || data[kCodeOffset] != kind) {
        return PacketResult::eWrongCode;
    }
    return size < needed ? PacketResult::eTooShort : PacketResult::eOk;
}

}  // namespace

ApiPacket BuildGeneralNotification(std::uint32_t subtype) {
    ApiPacket packet = ApiPacket::WithHeader(eQmZelkEventGeneral, kFixedPartSize, 0);
    packet.SetWord(kArgumentOffset, subtype);
    return packet;
}

ApiPacket BuildConnectionRefusal(bool userLimit) {
    // Shares code and request id with the general notification, so the status set below is what
    // tells them apart.
    ApiPacket packet = ApiPacket::WithHeader(eQmZelkEventGeneral, kConnectionRefusalSize, 4);
    packet.SetStatus(kConnectionRefused);
    packet.SetWord(kArgumentOffset, userLimit ? 1 : 0);
    return packet;
}

// Call this before ReadGeneralNotification where either packet may arrive: that reader ignores the
// status and would take a refusal for a general notification of subtype 0 or 1.
PacketResult ReadConnectionRefusal(const std::uint8_t* data, std::size_t size, bool* userLimit) {
    // These 24 bytes cover each word read below, up to the limit flag at 20.
    if (data == nullptr || size < kConnectionRefusalSize) {
        return PacketResult::eTooShort;
    }
    if (LoadLe32(data + kRequestIdOffset) != 0 ||
        LoadLe32(data + kStatusOffset) != kConnectionRefused) {
        return PacketResult::eWrongCode;
    }
    *userLimit = LoadLe32(data + kArgumentOffset) != 0;
    return PacketResult::eOk;
}

ApiPacket BuildDeviceNotification(std::uint32_t port, bool arrived, bool physical,
                                  const std::vector<QmZelkPortRecord>& records) {
    constexpr std::size_t kMostRecords =
        (std::numeric_limits<std::uint32_t>::max() - kDeviceRecordsOffset) /
        QmZelkPortRecord::kSize;
    // Guards the 32-bit size and length values below against being cut off.
    if (records.size() > kMostRecords) {
        throw std::length_error("device notification too long for one packet");
    }
    const std::size_t size = kDeviceRecordsOffset + QmZelkPortRecord::kSize * records.size();
    // The data length counts from the record count at 680, so port, arrived and physical are left
    // out. One record gives a size of 684 + 48 = 732 and a data length of 52.
    ApiPacket packet = ApiPacket::WithHeader(eQmZelkDeviceAddRemove, size,
                                             static_cast<std::uint32_t>(size - kDeviceCountOffset));
    packet.SetWord(kArgumentOffset, port);
    packet.SetWord(kDeviceArrivedOffset, arrived ? 1 : 0);
    packet.SetWord(kDevicePhysicalOffset, physical ? 1 : 0);
    packet.SetWord(kDeviceCountOffset, static_cast<std::uint32_t>(records.size()));
    std::size_t offset = kDeviceRecordsOffset;
    for (const QmZelkPortRecord& record : records) {
        packet.Put(offset, record);
        offset += QmZelkPortRecord::kSize;
    }
    return packet;
}

ApiPacket BuildEnableStateNotification(std::uint32_t enabled, std::uint32_t reserved) {
    // The data length of 8 stands for the two words written below.
    ApiPacket packet = ApiPacket::WithHeader(eQmZelkEnableDisableStateChanged, kFixedPartSize, 8);
    packet.SetWord(kArgumentOffset, enabled);
    packet.SetWord(kSecondArgumentOffset, reserved);
    return packet;
}

PacketResult ReadGeneralNotification(const std::uint8_t* data, std::size_t size,
                                     std::uint32_t* subtype) {
    const PacketResult result =
        CheckNotification(data, size, eQmZelkEventGeneral, kArgumentOffset + 4);
    if (result == PacketResult::eOk) {
        *subtype = LoadLe32(data + kArgumentOffset);
    }
    return result;
}

PacketResult ReadDeviceNotification(const std::uint8_t* data, std::size_t size,
                                    DeviceNotification* notification) {
    const PacketResult result =
        CheckNotification(data, size, eQmZelkDeviceAddRemove, kDeviceRecordsOffset);
    if (result != PacketResult::eOk) {
        return result;
    }
    const std::uint64_t count = LoadLe32(data + kDeviceCountOffset);
    // The check above guarantees 684 bytes, so the subtraction cannot wrap. With 780 bytes, (780 -
    // 684) / 48 allows two records, and a count of 3 is refused before anything is stored.
    if (count > (size - kDeviceRecordsOffset) / QmZelkPortRecord::kSize) {
        return PacketResult::eRecordsOverrun;
    }
    // From here on nothing is refused, so the caller's structure is not left half filled by a
    // malformed packet.
    notification->port = LoadLe32(data + kArgumentOffset);
    notification->arrived = LoadLe32(data + kDeviceArrivedOffset);
    notification->physical = LoadLe32(data + kDevicePhysicalOffset);
    // Needed when the caller reuses a structure, as the new records would otherwise follow the old
    // ones.
    notification->records.clear();
    notification->records.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        notification->records.push_back(
            DecodePortRecord(data + kDeviceRecordsOffset + QmZelkPortRecord::kSize * i));
    }
    return PacketResult::eOk;
}

PacketResult ReadEnableStateNotification(const std::uint8_t* data, std::size_t size,
                                         std::uint32_t* enabled, std::uint32_t* reserved) {
    const PacketResult result =
        CheckNotification(data, size, eQmZelkEnableDisableStateChanged, kSecondArgumentOffset + 4);
    if (result == PacketResult::eOk) {
        *enabled = LoadLe32(data + kArgumentOffset);
        *reserved = LoadLe32(data + kSecondArgumentOffset);
    }
    return result;
}

}  // namespace tandemix::protocol
