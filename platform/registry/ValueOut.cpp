/*
 * Copies a key name or a value into a string or vector that grows to fit, or into a raw buffer
 * whose capacity is checked first, and answers with a Windows error code.
 */
#include "platform/registry/ValueOut.h"

#include <cstring>

#include "platform/errors.h"

namespace platform::registry {

std::uint32_t DeliverName(std::string_view name, const NameOut& out) {
    if (out.text != nullptr) {
        out.text->assign(name);
        return ERROR_SUCCESS;
    }
    // The NUL counts toward the capacity but not toward the size reported: "Run" needs a capacity
    // of 4 and reports 3.
    if (name.size() + 1 > *out.size) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(out.buffer, name.data(), name.size());
    out.buffer[name.size()] = '\0';
    *out.size = static_cast<std::uint32_t>(name.size());
    return ERROR_SUCCESS;
}

std::uint32_t DeliverValue(std::uint32_t type, const std::uint8_t* bytes, std::size_t size,
                           const ValueOut& out) {
    if (out.type != nullptr) {
        *out.type = type;
    }
    if (out.bytes != nullptr) {
        out.bytes->assign(bytes, bytes + size);
        return ERROR_SUCCESS;
    }
    if (out.dataSize == nullptr) {
        return ERROR_SUCCESS;
    }
    // The capacity must be read first, because the next line overwrites it with the size needed.
    const std::uint32_t capacity = *out.dataSize;
    *out.dataSize = static_cast<std::uint32_t>(size);
    if (out.data == nullptr) {
        return ERROR_SUCCESS;
    }
    if (size > capacity) {
        return ERROR_MORE_DATA;
    }
    if (size != 0) {
        std::memcpy(out.data, bytes, size);
    }
    return ERROR_SUCCESS;
}

}  // namespace platform::registry
