// Text as the system keeps it: UTF-8 in std::string, UTF-16LE where a byte image says so, and
// wchar_t only at the client API's wide-text call.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Conversions. Ill-formed input is never fatal: every invalid sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// ASCII letters compared without regard to case; other bytes compared as they are.
int CompareNoCase(std::string_view a, std::string_view b) noexcept;
bool EqualsNoCase(std::string_view a, std::string_view b) noexcept;
bool StartsWithNoCase(std::string_view text, std::string_view prefix) noexcept;
std::string ToUpperAscii(std::string_view text);

// Cuts a zero-terminated text to at most maxBytes bytes without splitting a UTF-8 sequence.
void TruncateUtf8InPlace(char* text, std::size_t maxBytes) noexcept;
// The longest prefix of text of at most maxBytes bytes that ends on a character boundary.
std::string_view Utf8Prefix(std::string_view text, std::size_t maxBytes) noexcept;

// printf-style formatting with glibc's rules into a string of any length.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// A pointer as the system's texts show it after "0x": 16 upper-case hexadecimal digits.
std::string PointerText(const void* pointer);

}  // namespace platform
