// A 128-bit identifier of an interface, a class or a type library, written and read in the
// registry form "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace automation {

class Guid {
public:
    constexpr Guid() = default;
    // The registry form, with or without braces; a malformed text gives the empty identifier.
    static constexpr Guid Parse(std::string_view text) {
        Guid guid;
        if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
            text = text.substr(1, 36);
        }
        if (text.size() != 36) {
            return {};
        }
        std::size_t byte = 0;
        for (std::size_t i = 0; i < text.size();) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                if (text[i] != '-') {
                    return {};
                }
                ++i;
                continue;
            }
            const int high = Nibble(text[i]);
            const int low = Nibble(text[i + 1]);
            if (high < 0 || low < 0) {
                return {};
            }
            guid.m_bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
            i += 2;
        }
        return guid;
    }

    constexpr bool Empty() const { return *this == Guid{}; }
    std::string Text() const;  // "{...}" in upper case

    friend constexpr bool operator==(const Guid&, const Guid&) = default;

private:
    static constexpr int Nibble(char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    }

    std::array<std::uint8_t, 16> m_bytes{};
};

// The interfaces every object of the layer knows.
namespace iid {
constexpr Guid kUnknown = Guid::Parse("{00000000-0000-0000-C000-000000000046}");
constexpr Guid kDispatch = Guid::Parse("{00020400-0000-0000-C000-000000000046}");
}  // namespace iid

}  // namespace automation
