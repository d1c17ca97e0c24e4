// Byte images of registry values.
#include "platform/registry/Registry.h"
#include "platform/text.h"

namespace platform::registry {

namespace {

// Splits each unit by shifts, low byte first, so the image is the same on a host of any byte
// order: 'A' becomes 41 00.
void AppendUnits(std::vector<std::uint8_t>* bytes, std::u16string_view units) {
    for (const char16_t unit : units) {
        bytes->push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes->push_back(static_cast<std::uint8_t>(unit >> 8));
    }
}

// An odd last byte is dropped: 5 bytes give 2 units. Joining bytes by hand also spares the data
// any need for alignment.
std::u16string UnitsOf(const std::uint8_t* data, std::size_t size) {
    std::u16string units(size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    return units;
}

template <typename T>
std::vector<std::uint8_t> LittleEndian(T value) {
    std::vector<std::uint8_t> bytes(sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return bytes;
}

// Takes images shorter than T and fills the upper bytes with zeros: 34 12 reads as 0x1234, and no
// bytes at all as 0. A longer image is refused and leaves *value as it was.
template <typename T>
bool FromLittleEndian(const std::uint8_t* data, std::size_t size, T* value) {
    if (size > sizeof(T)) {
        return false;
    }
    T result = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Widened before the shift: as an int, the byte could not be moved by 32 bits or more for
        // a 64-bit T.
        result |= static_cast<T>(data[i]) << (8 * i);
    }
    *value = result;
    return true;
}

}  // namespace

std::vector<std::uint8_t> EncodeString(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    AppendUnits(&bytes, Utf8ToUtf16(text));
    // The length is given because a view made from the bare literal would stop at its null and
    // append nothing. Empty text thus still yields two zero bytes.
    AppendUnits(&bytes, std::u16string_view(u"\0", 1));
    return bytes;
}

// Each item ends in a null and one more ends the list, so no items give two zero bytes. An empty
// item looks like that end: "a", "", "b" reads back as "a" alone.
std::vector<std::uint8_t> EncodeMultiString(const std::vector<std::string>& items) {
    std::vector<std::uint8_t> bytes;
    for (const std::string& item : items) {
        AppendUnits(&bytes, Utf8ToUtf16(item));
        AppendUnits(&bytes, std::u16string_view(u"\0", 1));
    }
    AppendUnits(&bytes, std::u16string_view(u"\0", 1));
    return bytes;
}

std::vector<std::uint8_t> EncodeDword(std::uint32_t value) {
    return LittleEndian(value);
}

std::vector<std::uint8_t> EncodeQword(std::uint64_t value) {
    return LittleEndian(value);
}

std::string DecodeString(const std::uint8_t* data, std::size_t size) {
    const std::u16string units = UnitsOf(data, size);
    // Text stops at the first null; without one, find gives npos and substr keeps all the units.
    return Utf16ToUtf8(std::u16string_view(units).substr(0, units.find(u'\0')));
}

std::vector<std::string> DecodeMultiString(const std::uint8_t* data, std::size_t size) {
    const std::u16string units = UnitsOf(data, size);
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start < units.size()) {
        std::size_t end = units.find(u'\0', start);
        if (end == std::u16string::npos) {
            // A last item without its null still counts and runs to the end of the data.
            end = units.size();
        }
        if (end == start) {
            break;  // the empty string that ends the list
        }
        items.push_back(Utf16ToUtf8(std::u16string_view(units).substr(start, end - start)));
        start = end + 1;
    }
    return items;
}

bool DecodeDword(const std::uint8_t* data, std::size_t size, std::uint32_t* value) {
    return FromLittleEndian(data, size, value);
}

bool DecodeQword(const std::uint8_t* data, std::size_t size, std::uint64_t* value) {
    return FromLittleEndian(data, size, value);
}

const char* ValueTypeName(std::uint32_t type) {
    static const char* const kNames[] = {
        "REG_NONE",
        "REG_SZ",
        "REG_EXPAND_SZ",
        "REG_BINARY",
        "REG_DWORD",
        "REG_DWORD_BIG_ENDIAN",
        "REG_LINK",
        "REG_MULTI_SZ",
        "REG_RESOURCE_LIST",
        "REG_FULL_RESOURCE_DESCRIPTOR",
        "REG_RESOURCE_REQUIREMENTS_LIST",
        "REG_QWORD",
    };
    // The type number is the index, so the order of the names is fixed: REG_QWORD, 11, is the
    // last, and 12 or more is "Unknown".
    return type < std::size(kNames) ? kNames[type] : "Unknown";
}

}  // namespace platform::registry
