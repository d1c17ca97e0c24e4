/*
 * Converts the records to and from their byte images, word by word, so the layout depends on the
 * order of the words here and not on how the compiler lays out a structure. A port record begins
 * with the image of its pair, so its functions call those of the pair and then handle six more
 * words. The version records put their words first and the 32-byte text after them. Encode and its
 * matching Decode must list the fields in the same order, or values come back in the wrong
 * members.
 */
#include "src/service/protocol/ApiRecords.h"

#include <algorithm>
#include <cstring>

#include "src/service/protocol/LittleEndian.h"

namespace tandemix::protocol {

namespace {

void EncodeWords(const std::uint32_t* words, std::size_t count, std::uint8_t* out) {
    for (std::size_t i = 0; i < count; ++i) {
        StoreLe32(out + 4 * i, words[i]);
    }
}

void DecodeWords(const std::uint8_t* in, std::size_t count, std::uint32_t* words) {
    for (std::size_t i = 0; i < count; ++i) {
        words[i] = LoadLe32(in + 4 * i);
    }
}

}  // namespace

VersionText MakeVersionText(std::string_view text) {
    // Zeroing the whole field supplies the NUL and keeps stray bytes out of the packet image.
    VersionText field{};
    // At most 31 characters are kept; a longer text is cut without an error.
    const std::size_t length = std::min(text.size(), field.size() - 1);
    std::copy_n(text.begin(), length, field.begin());
    return field;
}

std::string VersionTextString(const VersionText& text) {
    // The search stops at the end of the array, so a text of 32 non-NUL bytes yields a
    // 32-character string.
    const auto end = std::find(text.begin(), text.end(), '\0');
    return std::string(text.begin(), end);
}

QmZelkVersion QmZelkVersion::ThisProgram() {
    return {kProgramVersion, MakeVersionText(kProgramVersionText)};
}

QmZelkServiceVersion QmZelkServiceVersion::ThisService() {
    QmZelkServiceVersion version;
    version.Versions.fill(kProgramVersion);
    version.Text = MakeVersionText(kProgramVersionText);
    return version;
}

void Encode(const QmZelkPair& pair, std::uint8_t* out) {
    const std::uint32_t words[] = {pair.PortNo1, pair.PortNo2,  pair.BitrateEmulation,
                                   pair.Pinout,  pair.DtrToDcd, pair.DtrToRi};
    // Adding a field to the list without changing kSize fails here, before a packet could be laid
    // out wrongly.
    static_assert(sizeof(words) == QmZelkPair::kSize);
    EncodeWords(words, 6, out);
}

void Encode(const QmZelkPortRecord& record, std::uint8_t* out) {
    Encode(record.Pair, out);
    const std::uint32_t words[] = {record.Physical,   record.PhysicalInfo, record.Enabled,
                                   record.PortOpened, record.Pid,          record.Overlapped};
    static_assert(sizeof(words) + QmZelkPair::kSize == QmZelkPortRecord::kSize);
    // The state words take bytes 24 to 47 of the record, directly after the pair.
    EncodeWords(words, 6, out + QmZelkPair::kSize);
}

void Encode(const QmZelkVersion& version, std::uint8_t* out) {
    StoreLe32(out, version.Version);
    // All 32 bytes are copied, including those after the NUL.
    std::memcpy(out + 4, version.Text.data(), version.Text.size());
}

void Encode(const QmZelkServiceVersion& version, std::uint8_t* out) {
    EncodeWords(version.Versions.data(), version.Versions.size(), out);
    std::memcpy(out + 16, version.Text.data(), version.Text.size());
}

QmZelkPair DecodePair(const std::uint8_t* in) {
    std::uint32_t words[6];
    DecodeWords(in, 6, words);
    // The values go into the members by position, so reordering the members of QmZelkPair would
    // silently change the layout.
    return {words[0], words[1], words[2], words[3], words[4], words[5]};
}

QmZelkPortRecord DecodePortRecord(const std::uint8_t* in) {
    QmZelkPortRecord record;
    record.Pair = DecodePair(in);
    std::uint32_t words[6];
    DecodeWords(in + QmZelkPair::kSize, 6, words);
    record.Physical = words[0];
    record.PhysicalInfo = words[1];
    record.Enabled = words[2];
    record.PortOpened = words[3];
    record.Pid = words[4];
    record.Overlapped = words[5];
    return record;
}

QmZelkVersion DecodeVersion(const std::uint8_t* in) {
    QmZelkVersion version;
    version.Version = LoadLe32(in);
    std::memcpy(version.Text.data(), in + 4, version.Text.size());
    return version;
}

QmZelkServiceVersion DecodeServiceVersion(const std::uint8_t* in) {
    QmZelkServiceVersion version;
    DecodeWords(in, version.Versions.size(), version.Versions.data());
    // The text starts at 16, after four words of 4 bytes each.
    std::memcpy(version.Text.data(), in + 16, version.Text.size());
    return version;
}

}  // namespace tandemix::protocol
