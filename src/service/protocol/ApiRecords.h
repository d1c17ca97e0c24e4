// The fixed-size records that travel in service packets and in the stored pair list, with their
// byte images: every word is an unsigned 32-bit little-endian value, texts are ANSI bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tandemix::protocol {

// This program's version, packed 0x00MMmmpp, and its text.
inline constexpr std::uint32_t kProgramVersion = 0x00050905;
inline constexpr char kProgramVersionText[] = "5.9.5";

// How the modem lines of a pair are wired; handed to the driver unchanged.
enum _QmZelk_SerialPinout : std::uint32_t {
    qmzelkPinoutFull = 0,
    qmzelkPinoutPartialRts = 1,
    qmzelkPinoutPartialDtr = 2,
    qmzelkPinoutLoopback = 3,
};

// The settings of one pair or loopback (PortNo2 0): an element of the stored pair list, the
// argument of the add command and a record of the client API.
struct QmZelkPair {
    static constexpr std::size_t kSize = 24;

    std::uint32_t PortNo1 = 0;
    std::uint32_t PortNo2 = 0;
    std::uint32_t BitrateEmulation = 0;
    std::uint32_t Pinout = 0;
    std::uint32_t DtrToDcd = 0;
    std::uint32_t DtrToRi = 0;

    friend bool operator==(const QmZelkPair&, const QmZelkPair&) = default;
};
static_assert(QmZelkPair::kSize == 6 * sizeof(std::uint32_t));

// One entry of the service's port list: the pair as stored for the port (PortNo1 the port
// described, PortNo2 its partner or 0), then the port's state. An unfilled record is zero except
// Pid.
struct QmZelkPortRecord {
    static constexpr std::size_t kSize = 48;
    static constexpr std::uint32_t kNoProcess = 0xFFFFFFFF;

    QmZelkPair Pair;
    std::uint32_t Physical = 0;      // 1 enumerated serial port, 0 stored virtual port
    std::uint32_t PhysicalInfo = 0;  // physical: found on a device of this system's own bus
    std::uint32_t Enabled = 0;       // virtual: plugged
    std::uint32_t PortOpened = 0;    // virtual: open by an application
    std::uint32_t Pid = kNoProcess;  // virtual: the opener's process id
    std::uint32_t Overlapped = 0;    // virtual: plugged over a physical port of the same number

    friend bool operator==(const QmZelkPortRecord&, const QmZelkPortRecord&) = default;
};
static_assert(QmZelkPortRecord::kSize == QmZelkPair::kSize + 6 * sizeof(std::uint32_t));

// The ANSI text field of the version records: NUL-terminated, the bytes after the NUL zero.
using VersionText = std::array<char, 32>;

// A text field holding `text`, cut to leave room for its NUL.
VersionText MakeVersionText(std::string_view text);
// The text up to its NUL, or all 32 bytes when a peer sent no NUL.
std::string VersionTextString(const VersionText& text);

// A version: the packed number and its text.
struct QmZelkVersion {
    static constexpr std::size_t kSize = 36;

    std::uint32_t Version = 0;
    VersionText Text{};

    // {kProgramVersion, "5.9.5"}.
    static QmZelkVersion ThisProgram();

    friend bool operator==(const QmZelkVersion&, const QmZelkVersion&) = default;
};
static_assert(QmZelkVersion::kSize == sizeof(std::uint32_t) + sizeof(VersionText));

// The service's version block: four version numbers and the version text.
struct QmZelkServiceVersion {
    static constexpr std::size_t kSize = 48;

    std::array<std::uint32_t, 4> Versions{};
    VersionText Text{};

    // Four times kProgramVersion and "5.9.5".
    static QmZelkServiceVersion ThisService();

    friend bool operator==(const QmZelkServiceVersion&, const QmZelkServiceVersion&) = default;
};
static_assert(QmZelkServiceVersion::kSize == 4 * sizeof(std::uint32_t) + sizeof(VersionText));

// Byte images. Each Encode writes exactly kSize bytes at `out`; each Decode reads exactly kSize
// bytes at `in`. Callers check that the bytes are there (ApiPacket does).
void Encode(const QmZelkPair& pair, std::uint8_t* out);
void Encode(const QmZelkPortRecord& record, std::uint8_t* out);
void Encode(const QmZelkVersion& version, std::uint8_t* out);
void Encode(const QmZelkServiceVersion& version, std::uint8_t* out);
QmZelkPair DecodePair(const std::uint8_t* in);
QmZelkPortRecord DecodePortRecord(const std::uint8_t* in);
QmZelkVersion DecodeVersion(const std::uint8_t* in);
QmZelkServiceVersion DecodeServiceVersion(const std::uint8_t* in);

}  // namespace tandemix::protocol
