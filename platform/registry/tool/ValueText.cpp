/*
 * Translates between command-line text and what the registry calls take: key paths to a root and
 * subkey, type words to type numbers, and data arguments to byte images and back. ParseTypeWord
 * comes before ParseData, which needs the type to choose how to read the arguments. DataText goes
 * the other way and falls back to hex digits for bytes it has no better form for. The parsers
 * report bad input by returning false, and ParseData adds a reason fit to show the user.
 */
#include "platform/registry/tool/ValueText.h"

#include <cerrno>
#include <cstdlib>

#include "platform/errors.h"
#include "platform/registry/Registry.h"
#include "platform/text.h"

namespace platform::registry::tool {

namespace {

// Accepts a number up to and including `limit`, and leaves `value` alone on failure. The leading
// minus has to be refused here because strtoull would accept it and wrap: "-1" would become
// 18446744073709551615.
bool ParseUnsigned(const std::string& text, std::uint64_t limit, std::uint64_t* value) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return false;
    }
    // The base follows from the prefix alone, so "010" is ten and not an octal eight.
    const bool hex = StartsWithNoCase(text, "0x");
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // make a good number fail.
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed =
        std::strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    // In order: the number overflows 64 bits, there are no digits (as in a bare "0x"), something
    // follows the digits (as in "12ab"), or the number is above the limit.
    if (errno != 0 || end == text.c_str() + (hex ? 2 : 0) || *end != '\0' || parsed > limit) {
        return false;
    }
    *value = parsed;
    return true;
}

int HexDigit(char c) {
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

// Appends to `bytes`, so the caller empties it first; after a bad digit the pairs before it remain
// there. "0a1b" gives the bytes 10 and 27, and an empty text gives none and succeeds.
bool ParseHex(const std::string& text, std::vector<std::uint8_t>* bytes) {
    if (text.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigit(text[i]);
        // In range because the length is even.
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes->push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return true;
}

std::string HexText(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        // Two digits per byte keep the leading zero, so the bytes 7, 0, 0 become "070000" and
        // ParseHex can read the text back.
        text += Format("%02x", byte);
    }
    return text;
}

}  // namespace

// Splits at the first backslash only: "HKLM\SOFTWARE\X" gives the root HKLM and the subkey
// "SOFTWARE\X". Without a backslash the whole text is the root name. The outputs are written only
// when the root is known.
bool ParseKeyName(std::string_view text, HKEY* root, std::string* subkey) {
    const std::size_t slash = text.find('\\');
    const std::string_view rootName = text.substr(0, slash);
    const struct {
        const char* shortName;
        const char* longName;
        HKEY root;
    } roots[] = {
        {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKU", "HKEY_USERS", HKEY_USERS},
        {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    };
    for (const auto& known : roots) {
        if (EqualsNoCase(rootName, known.shortName) || EqualsNoCase(rootName, known.longName)) {
            *root = known.root;
            // "HKLM" and "HKLM\" both leave the subkey empty, which stands for the root itself.
            subkey->assign(slash == std::string_view::npos ? std::string_view()
                                                           : text.substr(slash + 1));
            return true;
        }
    }
    return false;
}

bool ParseTypeWord(std::string_view word, std::uint32_t* type) {
    const struct {
        const char* word;
        std::uint32_t type;
    } types[] = {
        {"dword", REG_DWORD},       {"qword", REG_QWORD},   {"sz", REG_SZ},
        {"multi_sz", REG_MULTI_SZ}, {"binary", REG_BINARY},
    };
    for (const auto& known : types) {
        if (EqualsNoCase(word, known.word)) {
            *type = known.type;
            return true;
        }
    }
    return false;
}

bool ParseData(std::uint32_t type, const std::vector<std::string>& args,
               std::vector<std::uint8_t>* bytes, std::string* reason) {
    // Comes before the check for a single argument because each argument is one string here, and
    // none at all makes an empty list.
    if (type == REG_MULTI_SZ) {
        *bytes = EncodeMultiString(args);
        return true;
    }
    if (args.size() != 1) {
        *reason = "this type takes exactly one data argument";
        return false;
    }
    const std::string& arg = args[0];
    std::uint64_t number = 0;
    switch (type) {
        case REG_DWORD:
            // The limit refuses 4294967296, which the cast below would otherwise turn into 0.
            if (!ParseUnsigned(arg, 0xFFFFFFFFu, &number)) {
                *reason = "a dword is a number from 0 to 4294967295 (decimal or 0x hex)";
                return false;
            }
            *bytes = EncodeDword(static_cast<std::uint32_t>(number));
            return true;
        case REG_QWORD:
            // No parsed value can exceed this limit, so a number that is too large is caught by
            // the overflow check in ParseUnsigned.
            if (!ParseUnsigned(arg, ~std::uint64_t{0}, &number)) {
                *reason = "a qword is a number from 0 to 18446744073709551615 (decimal or 0x hex)";
                return false;
            }
            *bytes = EncodeQword(number);
            return true;
        case REG_SZ:
            *bytes = EncodeString(arg);
            return true;
        case REG_BINARY:
            // ParseHex appends, so bytes the caller left here would end up in front of the new
            // data.
            bytes->clear();
            if (!ParseHex(arg, bytes)) {
                *reason = "binary data is an even number of hex digits, such as 0a1b2c";
                return false;
            }
            return true;
        default:
            *reason = "unknown type";
            return false;
    }
}

// Stored data need not fit its type, so a number that does not decode is shown as hex instead of
// failing: a REG_DWORD of five bytes 1 to 5 prints as "0102030405", while the three bytes 7, 0, 0
// still decode and print as "7".
std::string DataText(std::uint32_t type, const std::vector<std::uint8_t>& bytes,
                     std::string_view separator) {
    std::uint32_t dword = 0;
    std::uint64_t qword = 0;
    switch (type) {
        case REG_DWORD:
            if (DecodeDword(bytes.data(), bytes.size(), &dword)) {
                return std::to_string(dword);
            }
            break;
        case REG_QWORD:
            if (DecodeQword(bytes.data(), bytes.size(), &qword)) {
                return std::to_string(qword);
            }
            break;
        case REG_SZ:
        // Printed as stored; variable references in the text are not expanded.
        case REG_EXPAND_SZ:
            return DecodeString(bytes.data(), bytes.size());
        case REG_MULTI_SZ: {
            std::string text;
            for (const std::string& item : DecodeMultiString(bytes.data(), bytes.size())) {
                text += text.empty() ? "" : std::string(separator);
                text += item;
            }
            return text;
        }
        default:
            break;
    }
    return HexText(bytes);
}

// The number is kept beside the text, as in "access denied (error 5)"; an error outside the table
// gives the number alone.
std::string ErrorText(std::uint32_t error) {
    const struct {
        std::uint32_t error;
        const char* text;
    } texts[] = {
        {ERROR_FILE_NOT_FOUND, "not found"},
        {ERROR_ACCESS_DENIED, "access denied"},
        {ERROR_INVALID_HANDLE, "invalid handle"},
        {ERROR_NOT_ENOUGH_MEMORY, "out of memory"},
        {ERROR_NOT_SUPPORTED, "this root is not kept on this system"},
        {ERROR_INVALID_PARAMETER, "invalid name or parameter"},
        {ERROR_DISK_FULL, "the disk is full"},
        {ERROR_BUSY, "the store is busy"},
        {ERROR_BADDB, "the store cannot be used"},
        {ERROR_CANTOPEN, "the store cannot be opened"},
        {ERROR_REGISTRY_CORRUPT, "the store is damaged"},
        {ERROR_REGISTRY_IO_FAILED, "the store could not be read or written"},
        {ERROR_KEY_DELETED, "the key was deleted"},
        {ERROR_CHILD_MUST_BE_VOLATILE, "a key below a volatile key must be volatile"},
    };
    for (const auto& known : texts) {
        if (known.error == error) {
            return Format("%s (error %u)", known.text, error);
        }
    }
    return Format("error %u", error);
}

}  // namespace platform::registry::tool
