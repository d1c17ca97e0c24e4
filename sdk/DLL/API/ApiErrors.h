// The API error codes' names and texts, and the copies of a text into a caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelkapi {

// The name of an API error code ("qmzelkErrorNoSuchPort"); "QmPrux_ErrorCode::Unknown" for a
// code outside the table. A static string.
const char* QmZelkErrorCodeName(std::uint32_t code);
// The text of an API error code; null for a code outside the table. A static string.
const wchar_t* QmZelkErrorMessageText(std::uint32_t code);

// The text of `code` copied into buffer (size characters with the terminating 0). The length of
// the text when it fitted, its length + 1 when it was cut, 0 when there is nothing to copy.
std::size_t CopyErrorMessageW(std::uint32_t code, wchar_t* buffer, std::size_t size);
// The same, the text in narrow characters.
std::size_t CopyErrorMessageA(std::uint32_t code, char* buffer, std::size_t size);

}  // namespace zelkapi
