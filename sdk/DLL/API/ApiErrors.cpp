/*
 * Turns an API error code into its name or text and copies the text into a caller's buffer. Both
 * lookups go through Find over one constant table, and both copies share CopyBounded, so the wide
 * and narrow versions return the same lengths. No shared state is written.
 */
#include "sdk/DLL/API/ApiErrors.h"

#include <cwchar>

#include "sdk/DLL/API/qmzelkapi.h"

namespace zelkapi {

namespace {

struct ErrorEntry {
    std::uint32_t code;
    const char* name;
    const wchar_t* text;
};

// A code without an entry here gets the unknown name, a null text and a copy result of 0. Texts
// must stay ASCII, as the narrow copy casts each character.
constexpr ErrorEntry kErrors[] = {
    {qmzelkErrorOk, "qmzelkErrorOk", L"The operation completed successfully."},
    {qmzelkErrorServiceUnavailable, "qmzelkErrorServiceUnavailable",
     L"Critical error! Service is not available.\nIt seems it has not been started successfully "
     L"or been stopped."},
    {qmzelkErrorServiceInternalError, "qmzelkErrorServiceInternalError",
     L"Critical error! Internal service error."},
    {qmzelkErrorApiInternalError, "qmzelkErrorApiInternalError",
     L"Critical error! Internal API error."},
    {qmzelkErrorInvalidParameter, "qmzelkErrorInvalidParameter", L"Invalid parameter."},
    {qmzelkErrorAlreadyInitialized, "qmzelkErrorAlreadyInitialized",
     L"API DLL already initialized"},
    {qmzelkErrorNoMoreItems, "qmzelkErrorNoMoreItems",
     L"There is no item (possible reason: index is too high)."},
    {qmzelkErrorPortAlreadyExists, "qmzelkErrorPortAlreadyExists",
     L"This port (or ports pair) is already exists."},
    {qmzelkErrorNoSuchPort, "qmzelkErrorNoSuchPort", L"There is no such port (or ports pair)."},
    {qmzelkErrorIncompatibleApiVersion, "qmzelkErrorIncompatibleApiVersion",
     L"API DLL version is not compatible with the version that requiers service"},
};

// Sizes above this many characters are refused, as a size that cannot be a buffer's.
constexpr std::size_t kLargestSize = 0x7FFFFFFF;

const ErrorEntry* Find(std::uint32_t code) {
    for (const ErrorEntry& entry : kErrors) {
        if (entry.code == code) {
            return &entry;
        }
    }
    return nullptr;
}

// Copies at most size - 1 characters and a 0; the text's length, or its length + 1 when cut.
template <typename Char>
std::size_t CopyBounded(const wchar_t* text, Char* buffer, std::size_t size) {
    // size must be at least 1, or size - 1 wraps round; both callers refuse 0 first. "Invalid
    // parameter." has 18 characters: a size of 19 copies it whole and returns 18, while a size of
    // 10 copies 9 characters and the 0 and returns 19.
    const std::size_t length = std::wcslen(text);
    const std::size_t copied = length < size - 1 ? length : size - 1;
    for (std::size_t i = 0; i < copied; ++i) {
        buffer[i] = static_cast<Char>(text[i]);  // every text is plain ASCII
    }
    buffer[copied] = 0;
    return copied == length ? length : length + 1;
}

}  // namespace

const char* QmZelkErrorCodeName(std::uint32_t code) {
    const ErrorEntry* entry = Find(code);
    return entry != nullptr ? entry->name : "QmPrux_ErrorCode::Unknown";
}

const wchar_t* QmZelkErrorMessageText(std::uint32_t code) {
    const ErrorEntry* entry = Find(code);
    return entry != nullptr ? entry->text : nullptr;
}

std::size_t CopyErrorMessageW(std::uint32_t code, wchar_t* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    const wchar_t* text = QmZelkErrorMessageText(code);
    if (text == nullptr) {
        return 0;
    }
    // Known code but impossible size: the caller gets an empty string and 0. For an unknown code
    // the buffer is left untouched.
    if (size > kLargestSize) {
        buffer[0] = 0;
        return 0;
    }
    return CopyBounded(text, buffer, size);
}

std::size_t CopyErrorMessageA(std::uint32_t code, char* buffer, std::size_t size) {
    if (buffer == nullptr) {
        return 0;
    }
    const wchar_t* text = QmZelkErrorMessageText(code);
    // Tested before the size limit below, because that branch writes buffer[0] and so needs room
    // for one character.
    if (text == nullptr || size == 0) {
        return 0;
    }
    if (size > kLargestSize) {
        buffer[0] = 0;
        return 0;
    }
    return CopyBounded(text, buffer, size);
}

}  // namespace zelkapi
