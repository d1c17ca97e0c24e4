// Expected packet bytes written out by hand: a zero-filled image with literal bytes at offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tandemix::protocol::testing {

class PacketImage {
public:
    explicit PacketImage(std::size_t size) : bytes_(size, 0) {}

    PacketImage& At(std::size_t offset, std::initializer_list<std::uint8_t> bytes) {
        for (const std::uint8_t byte : bytes) {
            bytes_.at(offset++) = byte;
        }
        return *this;
    }
    PacketImage& Text(std::size_t offset, const std::string& text) {
        for (const char c : text) {
            bytes_.at(offset++) = static_cast<std::uint8_t>(c);
        }
        return *this;
    }
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// The first offset where two images differ, or -1; with the sizes, enough to find a fault.
inline long FirstDifference(const std::vector<std::uint8_t>& a,
                            const std::vector<std::uint8_t>& b) {
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] != b[i]) {
            return static_cast<long>(i);
        }
    }
    return a.size() == b.size() ? -1 : static_cast<long>(common);
}

}  // namespace tandemix::protocol::testing
