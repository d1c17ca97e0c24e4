// Hands a name or a value to a caller's buffers with the registry's size rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

// A caller's char buffer (capacity in *size, NUL included) or a string.
struct NameOut {
    char* buffer = nullptr;
    std::uint32_t* size = nullptr;
    std::string* text = nullptr;
};

// A caller's type, data buffer and size (each optional), or a vector that takes all bytes.
struct ValueOut {
    std::uint32_t* type = nullptr;
    std::uint8_t* data = nullptr;
    std::uint32_t* dataSize = nullptr;
    std::vector<std::uint8_t>* bytes = nullptr;
};

// ERROR_MORE_DATA when the name and its NUL do not fit; the size is then left as it was.
std::uint32_t DeliverName(std::string_view name, const NameOut& out);
// ERROR_MORE_DATA with the size needed when the buffer is too small.
std::uint32_t DeliverValue(std::uint32_t type, const std::uint8_t* bytes, std::size_t size,
                           const ValueOut& out);

}  // namespace platform::registry
