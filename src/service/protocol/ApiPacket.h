// One message of the service protocol: a 20-byte header, a fixed body up to offset 672 and, in
// longer packets, an extension area from offset 672. Requests carry the client's request id and
// are answered on the same connection with that id; notifications carry request id 0.
//
// Packets are built and read byte by byte in little-endian order; nothing here casts a buffer to
// a structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/service/protocol/ApiRecords.h"

namespace tandemix::protocol {

// Sizes and offsets shared by every layout.
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kFixedPartSize = 672;
inline constexpr std::size_t kExtensionOffset = 672;
// The size of every request that carries an extension record: the fixed part and 36 bytes.
inline constexpr std::size_t kExtendedPacketSize = kFixedPartSize + QmZelkVersion::kSize;
// The argument words of the fixed body.
inline constexpr std::size_t kArgumentOffset = 20;
inline constexpr std::size_t kSecondArgumentOffset = 24;
static_assert(kExtendedPacketSize == 708);

// Where the header's fields lie.
inline constexpr std::size_t kSizeOffset = 0;
inline constexpr std::size_t kRequestIdOffset = 4;
inline constexpr std::size_t kStatusOffset = 8;
inline constexpr std::size_t kCodeOffset = 12;  // one byte, then three zero bytes
inline constexpr std::size_t kDataLengthOffset = 16;

struct ApiPacketHeader {
    static constexpr std::size_t kSize = kHeaderSize;

    std::uint32_t size = 0;        // byte count of the packet as its writer built it
    std::uint32_t requestId = 0;   // 0 in notifications
    std::uint32_t status = 0;      // answers: a Windows error code or an HRESULT
    std::uint8_t code = 0;         // command code or notification kind
    std::uint32_t dataLength = 0;  // meaningful payload bytes; informational

    friend bool operator==(const ApiPacketHeader&, const ApiPacketHeader&) = default;
};
static_assert(ApiPacketHeader::kSize == 4 * sizeof(std::uint32_t) + 4);
static_assert(kDataLengthOffset + 4 == ApiPacketHeader::kSize);

// The outcome of reading a received packet. Anything but eOk means the bytes are not the packet
// the reader was asked for; nothing was read beyond them.
enum class PacketResult : std::uint8_t {
    eOk,
    eTooShort,        // fewer bytes than the layout's fields need
    eRecordsOverrun,  // the record count names records beyond the received bytes
    eWrongCode,       // another command code or notification kind, or not a notification
};

// "too short" and the like, for log lines.
const char* PacketResultText(PacketResult result);

// Reads the header of a received message of at least kHeaderSize bytes; the three bytes after
// the code are not looked at.
PacketResult ReadHeader(const std::uint8_t* data, std::size_t size, ApiPacketHeader* header);

// A packet being built, or a received request being answered in place.
class ApiPacket {
public:
    // A zero-filled packet of `size` bytes, and never less than the header.
    explicit ApiPacket(std::size_t size = kFixedPartSize);
    // A copy of received bytes followed by zeros up to `minimum` bytes (and the header's size).
    static ApiPacket FromBytes(const std::uint8_t* data, std::size_t size, std::size_t minimum = 0);
    // A new request or notification: zero-filled `size` bytes whose header gives that size, the
    // code and the data length (request id and status 0).
    static ApiPacket WithHeader(std::uint8_t code, std::size_t size, std::uint32_t dataLength);

    std::size_t Size() const noexcept { return bytes_.size(); }
    const std::uint8_t* Data() const noexcept { return bytes_.data(); }
    const std::vector<std::uint8_t>& Bytes() const noexcept { return bytes_; }
    // Keeps the first `size` bytes, or adds zeros up to it (never below the header).
    void Resize(std::size_t size);

    ApiPacketHeader Header() const;
    // Writes every header field, and zeros into the three bytes after the code.
    void SetHeader(const ApiPacketHeader& header);
    std::uint8_t Code() const noexcept { return bytes_[kCodeOffset]; }
    void SetSizeWord(std::uint32_t size) { SetWord(kSizeOffset, size); }
    void SetRequestId(std::uint32_t id) { SetWord(kRequestIdOffset, id); }
    void SetStatus(std::uint32_t status) { SetWord(kStatusOffset, status); }
    void SetDataLength(std::uint32_t length) { SetWord(kDataLengthOffset, length); }

    // Readers of the body. Bytes past the end read as zeros, as if the packet were followed by
    // zeros; no read leaves the packet.
    std::uint32_t Word(std::size_t offset) const;
    QmZelkPair PairAt(std::size_t offset) const;
    QmZelkVersion VersionAt(std::size_t offset) const;

    // Writers of the body. A field that does not lie wholly within the packet is not written,
    // and false is returned.
    bool SetWord(std::size_t offset, std::uint32_t value);
    bool Put(std::size_t offset, const QmZelkPair& pair);
    bool Put(std::size_t offset, const QmZelkPortRecord& record);
    bool Put(std::size_t offset, const QmZelkVersion& version);
    bool Put(std::size_t offset, const QmZelkServiceVersion& version);

private:
    bool Fits(std::size_t offset, std::size_t length) const noexcept {
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }
    // The `length` bytes at `offset`, zero-extended past the end, into `out`.
    void CopyOut(std::size_t offset, std::size_t length, std::uint8_t* out) const;

    std::vector<std::uint8_t> bytes_;
};

}  // namespace tandemix::protocol
