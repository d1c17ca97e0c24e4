/*
 * Converts text between UTF-8, UTF-16 and wchar_t, compares it without regard to ASCII case, cuts
 * it at character boundaries and formats it. The conversions go one code point at a time: a
 * decoder advances the caller's position by at least one unit, so the loops end on any input, and
 * a bad sequence turns into U+FFFD before it reaches an encoder. The functions keep no state
 * between calls.
 */
#include "platform/text.h"

#include <cstdio>
#include <vector>

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point from UTF-8 at text[pos], advancing pos; invalid input yields U+FFFD and
// consumes one byte.
char32_t DecodeUtf8(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    char32_t code = 0;
    // The smallest code point that needs this length; a smaller result is an overlong form.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        ++pos;
        return kReplacement;
    }
    // Only the lead byte is consumed, so the bytes after it are decoded afresh: E2 82 at the end
    // of the text gives two U+FFFD, one for each byte.
    if (pos + length > text.size()) {
        ++pos;
        return kReplacement;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) {
            ++pos;
            return kReplacement;
        }
        code = (code << 6) | (next & 0x3F);
    }
    pos += length;
    // The position is already past the whole sequence, so a complete but forbidden form gives a
    // single U+FFFD: C0 80 decodes to 0, below 0x80, and ED A0 80 to the surrogate 0xD800. Four
    // bytes can encode up to 0x1FFFFF, hence the upper limit.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return kReplacement;
    }
    return code;
}

// Does not check its input: callers pass no surrogates and nothing above 0x10FFFF. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
void EncodeUtf8(char32_t code, std::string& out) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Decodes one code point from UTF-16 at text[pos]; a lone surrogate yields U+FFFD.
char32_t DecodeUtf16(std::u16string_view text, std::size_t& pos) {
    const char32_t unit = text[pos++];
    if (unit < 0xD800 || unit > 0xDFFF) {
        return unit;
    }
    if (unit <= 0xDBFF && pos < text.size()) {
        const char32_t low = text[pos];
        if (low >= 0xDC00 && low <= 0xDFFF) {
            ++pos;
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A unit that is no low surrogate
            // is left in place for the next call.
            return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    return kReplacement;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Enough for any input: a code point never takes more UTF-16 units than it had UTF-8 bytes.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t code = DecodeUtf8(text, pos);
        if (code >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        EncodeUtf8(DecodeUtf16(text, pos), out);
    }
    return out;
}

std::wstring Utf8ToWide(std::string_view text) {
    static_assert(sizeof(wchar_t) == 4, "wchar_t holds one code point");
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        out.push_back(static_cast<wchar_t>(DecodeUtf8(text, pos)));
    }
    return out;
}

std::string WideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (const wchar_t wc : text) {
        const auto code = static_cast<char32_t>(wc);
        // A negative wchar_t becomes a huge unsigned value in the cast, so the upper limit catches
        // it too.
        const bool valid = code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        EncodeUtf8(valid ? code : kReplacement, out);
    }
    return out;
}

int CompareNoCase(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
        // Compared as unsigned, so that bytes from 0x80 up sort after ASCII whether or not char is
        // signed.
        const auto ca = static_cast<unsigned char>(AsciiLower(a[i]));
        const auto cb = static_cast<unsigned char>(AsciiLower(b[i]));
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) noexcept {
    // The size check comes first because substr would shorten silently; an empty prefix matches
    // any text.
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string ToUpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

std::string_view Utf8Prefix(std::string_view text, std::size_t maxBytes) noexcept {
    if (text.size() <= maxBytes) {
        return text;
    }
    // The text is longer than the limit here, so text[end] can be read. The result is a view into
    // the caller's storage.
    std::size_t end = maxBytes;
    // Step back over continuation bytes to the start of the character that did not fit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

void TruncateUtf8InPlace(char* text, std::size_t maxBytes) noexcept {
    const std::string_view whole(text);
    // The prefix is never longer than the text, so the zero lands on or before the existing
    // terminator.
    text[Utf8Prefix(whole, maxBytes).size()] = '\0';
}

std::string FormatV(const char* format, va_list args) {
    char small[512];
    va_list copy;
    // The first pass uses up the list it is given, so it gets a copy and args stays fresh for the
    // second.
    va_copy(copy, args);
    const int needed = std::vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (needed < 0) {
        return {};
    }
    // The count leaves out the terminator: 511 characters still fit, 512 need the larger buffer.
    if (static_cast<std::size_t>(needed) < sizeof(small)) {
        return std::string(small, static_cast<std::size_t>(needed));
    }
    std::vector<char> large(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(large.data(), large.size(), format, args);
    return std::string(large.data(), static_cast<std::size_t>(needed));
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = FormatV(format, args);
    va_end(args);
    return out;
}

std::string PointerText(const void* pointer) {
    // The digits are fixed at 16 for null as well, where glibc's %p would print "(nil)".
    return Format("%016llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
}

}  // namespace platform
