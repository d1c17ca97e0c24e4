/*
 * Writes the service's answers to commands and reads them back on the client. Most writers reuse
 * the request's packet: FinishAnswer cuts it and sets status and data length, then the writer
 * places its own fields. The port list varies in length, so it gets a new packet that takes over
 * only the request's header. Each reader first passes the bytes through CheckAnswer and writes to
 * its output only when the result is eOk.
 */
#include "src/service/protocol/ApiAnswers.h"

#include <limits>
#include <stdexcept>

#include "platform/errors.h"
#include "src/service/protocol/ApiCommands.h"
#include "src/service/protocol/LittleEndian.h"

namespace tandemix::protocol {

namespace {

// The received bytes hold a packet of `code` with at least `needed` bytes.
PacketResult CheckAnswer(const std::uint8_t* data, std::size_t size, std::uint8_t code,
                         std::size_t needed) {
    // Must come first, since the code byte may be read only once a whole header is known to be
    // there.
    if (data == nullptr || size < kHeaderSize) {
        return PacketResult::eTooShort;
    }
    // Tested before the full length, so a short packet of another command gives eWrongCode, not
    // eTooShort.
    if (data[kCodeOffset] != code) {
        return PacketResult::eWrongCode;
    }
    return size < needed ? PacketResult::eTooShort : PacketResult::eOk;
}

// Leaves the size word alone, so a writer whose answer must state its own size sets it afterwards.
// The data length is taken as given and not derived from the bytes sent: the program state answer
// sends 672 bytes with a data length of 8.
void FinishAnswer(ApiPacket& packet, std::uint32_t status, std::uint32_t dataLength,
                  std::size_t sent) {
    packet.Resize(sent);
    packet.SetStatus(status);
    packet.SetDataLength(dataLength);
}

}  // namespace

void AnswerServiceVersion(ApiPacket& packet) {
    FinishAnswer(packet, platform::ERROR_SUCCESS, QmZelkServiceVersion::kSize, kFixedPartSize);
    packet.Put(kArgumentOffset, QmZelkServiceVersion::ThisService());
}

void AnswerErrorState(ApiPacket& packet) {
    FinishAnswer(packet, platform::E_NOTIMPL, 0, kFixedPartSize);
}

void AnswerProgramState(ApiPacket& packet, std::uint32_t enabled) {
    FinishAnswer(packet, platform::ERROR_SUCCESS, 8, kFixedPartSize);
    packet.SetWord(kArgumentOffset, enabled);
    // Written explicitly because the packet still holds the request's body bytes.
    packet.SetWord(kSecondArgumentOffset, 0);
}

void AnswerProgramStateUnavailable(ApiPacket& packet) {
    FinishAnswer(packet, platform::ERROR_INTERNAL_ERROR, 0, kFixedPartSize);
}

void AnswerShort(ApiPacket& packet, std::uint32_t status) {
    FinishAnswer(packet, status, 0, kFixedPartSize);
    packet.SetSizeWord(kFixedPartSize);
}

void AnswerPortListFailure(ApiPacket& packet, std::uint32_t status) {
    FinishAnswer(packet, status, 0, kExtendedPacketSize);
    packet.SetSizeWord(kExtendedPacketSize);
}

void AnswerInformApiVersion(ApiPacket& packet, bool compatible) {
    // The data length adds up two separate fields, the 4-byte flag at 20 and the 36-byte version
    // at 672, which gives 40. It does not describe one unbroken range.
    FinishAnswer(packet, platform::ERROR_SUCCESS, 4 + QmZelkVersion::kSize, kExtendedPacketSize);
    packet.SetSizeWord(kExtendedPacketSize);
    packet.SetWord(kArgumentOffset, compatible ? 1 : 0);
    packet.Put(kExtensionOffset, QmZelkVersion::ThisProgram());
}

ApiPacket BuildPortListAnswer(const ApiPacket& request,
                              const std::vector<QmZelkPortRecord>& records) {
    constexpr std::size_t kMostRecords =
        (std::numeric_limits<std::uint32_t>::max() - kPortRecordsOffset) / QmZelkPortRecord::kSize;
    // Checked before the size is computed, so that the 32-bit casts below cannot cut it off.
    if (records.size() > kMostRecords) {
        throw std::length_error("port list too long for one packet");
    }
    // Two records give 676 + 96 = 772 bytes. The data length then runs from the count at 672 to
    // the end: 772 - 672 = 100, the 4-byte count and 96 bytes of records.
    const std::size_t size = kPortRecordsOffset + QmZelkPortRecord::kSize * records.size();
    ApiPacket answer = ApiPacket::FromBytes(request.Data(), kHeaderSize, size);
    answer.SetSizeWord(static_cast<std::uint32_t>(size));
    answer.SetStatus(platform::ERROR_SUCCESS);
    answer.SetDataLength(static_cast<std::uint32_t>(size - kPortCountOffset));
    answer.SetWord(kPortCountOffset, static_cast<std::uint32_t>(records.size()));
    std::size_t offset = kPortRecordsOffset;
    for (const QmZelkPortRecord& record : records) {
        answer.Put(offset, record);
        offset += QmZelkPortRecord::kSize;
    }
    return answer;
}

PacketResult ReadServiceVersionAnswer(const std::uint8_t* data, std::size_t size,
                                      QmZelkServiceVersion* version) {
    const PacketResult result = CheckAnswer(data, size, QmServiceApi::nServiceGetVersion,
                                            kArgumentOffset + QmZelkServiceVersion::kSize);
    if (result == PacketResult::eOk) {
        *version = DecodeServiceVersion(data + kArgumentOffset);
    }
    return result;
}

PacketResult ReadProgramStateAnswer(const std::uint8_t* data, std::size_t size,
                                    std::uint32_t* enabled, std::uint32_t* reserved) {
    // The second word starts at 24, so at least 28 bytes must have arrived.
    const PacketResult result =
        CheckAnswer(data, size, QmServiceApi::nServiceGetProgramState, kSecondArgumentOffset + 4);
    if (result == PacketResult::eOk) {
        *enabled = LoadLe32(data + kArgumentOffset);
        *reserved = LoadLe32(data + kSecondArgumentOffset);
    }
    return result;
}

PacketResult ReadPortListAnswer(const std::uint8_t* data, std::size_t size,
                                std::vector<QmZelkPortRecord>* records) {
    const PacketResult result =
        CheckAnswer(data, size, ZelkServiceApi::nServiceGetPorts, kPortRecordsOffset);
    if (result != PacketResult::eOk) {
        return result;
    }
    const std::uint64_t count = LoadLe32(data + kPortCountOffset);
    // CheckAnswer has made sure of 676 bytes, so the subtraction cannot wrap, and dividing avoids
    // a product that might overflow. With 772 bytes there is room for two records: a count of 3 is
    // refused, while a count of 1 is accepted and the rest ignored.
    if (count > (size - kPortRecordsOffset) / QmZelkPortRecord::kSize) {
        return PacketResult::eRecordsOverrun;
    }
    // Earlier contents are dropped only after every check has passed, so a failed read leaves the
    // caller's list as it was.
    records->clear();
    records->reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        records->push_back(
            DecodePortRecord(data + kPortRecordsOffset + QmZelkPortRecord::kSize * i));
    }
    return PacketResult::eOk;
}

PacketResult ReadInformApiVersionAnswer(const std::uint8_t* data, std::size_t size,
                                        std::uint32_t* compatible, QmZelkVersion* version) {
    // The version fills the end of the packet, so the whole extended size is needed.
    const PacketResult result =
        CheckAnswer(data, size, ZelkServiceApi::nServiceInformApiVersion, kExtendedPacketSize);
    if (result == PacketResult::eOk) {
        *compatible = LoadLe32(data + kArgumentOffset);
        *version = DecodeVersion(data + kExtensionOffset);
    }
    return result;
}

}  // namespace tandemix::protocol
