/*
 * Turns a caller's key path into components and vets value names before the store looks them up.
 * Both checks measure length in UTF-16 units through one helper, and nothing here touches the
 * database.
 */
#include "platform/registry/KeyPath.h"

#include "platform/errors.h"
#include "platform/registry/Registry.h"

namespace platform::registry {

namespace {

// UTF-16 code units of a UTF-8 text: one per sequence, two for four-byte sequences.
std::size_t Utf16Units(std::string_view text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Continuation bytes (10xxxxxx) add nothing, so C3 A9 counts one unit and F0 9F 98 80
        // counts two.
        if ((byte & 0xC0) != 0x80) {
            units += byte >= 0xF0 ? 2 : 1;
        }
    }
    return units;
}

}  // namespace

std::uint32_t SplitKeyPath(std::string_view path, std::vector<std::string_view>* components) {
    components->clear();
    // Only one backslash is dropped: "a\\" still ends in an empty component and is refused, while
    // "\" alone becomes the empty path.
    if (!path.empty() && path.back() == '\\') {
        path.remove_suffix(1);
    }
    if (path.empty()) {
        return ERROR_SUCCESS;
    }
    if (path.find('\0') != std::string_view::npos) {
        return ERROR_INVALID_PARAMETER;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('\\', start);
        const std::string_view part =
            path.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || Utf16Units(part) > kMaxKeyNameUnits) {
            components->clear();
            return ERROR_INVALID_PARAMETER;
        }
        // The views point into the caller's text, which must outlive them.
        components->push_back(part);
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    // Limits this path alone; CreateMissing adds the parent's depth.
    if (components->size() > kMaxKeyDepth) {
        components->clear();
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

std::uint32_t CheckValueName(std::string_view name) {
    if (name.find('\0') != std::string_view::npos || Utf16Units(name) > kMaxValueNameUnits) {
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

}  // namespace platform::registry
