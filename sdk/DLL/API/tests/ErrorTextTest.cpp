// The error-code names and texts, and their copies into callers' buffers: no library state
// needed, the last error never touched.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "sdk/DLL/API/ApiErrors.h"
#include "sdk/DLL/API/qmzelkapi.h"

namespace {

// One row of the size table. result is the call's return value, not the number of characters
// copied: 38 when the 38-character text fits, 39 (text plus terminator) when it is cut.
struct WideCase {
    std::uint32_t code;
    std::size_t size;
    std::size_t result;
    const wchar_t* buffer;  // what the buffer holds afterwards; null: untouched
};

TEST(ErrorText, WideCopiesFollowTheTable) {
    const WideCase cases[] = {
        {202, 100, 38, L"There is no such port (or ports pair)."},
        {202, 10, 39, L"There is no"},
        {202, 38, 39, L"There is no such port (or ports pair)"},
        {202, 39, 38, L"There is no such port (or ports pair)."},
        {0, 100, 37, L"The operation completed successfully."},
        {6, 100, 0, nullptr},
        {300, 100, 0, nullptr},
        {4, 0, 0, nullptr},
    };
    for (const WideCase& c : cases) {
        wchar_t buffer[128];
        // Filled with a marker so that a call which must leave the buffer alone can be told from
        // one that writes an empty string.
        std::wmemset(buffer, L'#', 128);
        EXPECT_EQ(QmZelkGetErrorMessageW(c.code, buffer, c.size), c.result)
            << c.code << "/" << c.size;
        if (c.buffer == nullptr) {
            EXPECT_EQ(buffer[0], L'#');
        } else if (c.size == 10) {
            // A size of 10 leaves room for nine characters and the terminator, so only the first
            // nine of the row's eleven are compared.
            EXPECT_EQ(std::wstring(buffer), std::wstring(c.buffer, 9));
        } else {
            EXPECT_EQ(std::wstring(buffer), std::wstring(c.buffer));
        }
    }
    EXPECT_EQ(QmZelkGetErrorMessageW(202, nullptr, 100), 0u);
}

TEST(ErrorText, NarrowCopiesFollowTheTable) {
    char buffer[256];
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(QmZelkGetErrorMessageA(1, buffer, 200), 104u);
    EXPECT_STREQ(buffer,
                 "Critical error! Service is not available.\nIt seems it has not been started "
                 "successfully or been stopped.");
    EXPECT_EQ(QmZelkGetErrorMessageA(2, buffer, 200), 39u);
    // The text is longer than the buffer, so the return is the size needed with the terminator,
    // while the buffer gets nine characters and a terminator.
    EXPECT_EQ(QmZelkGetErrorMessageA(203, buffer, 10), 73u);
    EXPECT_STREQ(buffer, "API DLL v");
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(QmZelkGetErrorMessageA(300, buffer, 100), 0u);
    EXPECT_EQ(QmZelkGetErrorMessageA(202, buffer, 0), 0u);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(QmZelkGetErrorMessageA(202, nullptr, 10), 0u);
}

// A size of 0x80000000 is refused with 0, but unlike size 0 it still writes a terminator into the
// first element. The second element keeps its marker, so nothing more was written.
TEST(ErrorText, SizesBeyondAnyBufferClearTheFirstCharacter) {
    char narrow[4] = {'#', '#', '#', '#'};
    wchar_t wide[4] = {L'#', L'#', L'#', L'#'};
    EXPECT_EQ(QmZelkGetErrorMessageA(202, narrow, 0x80000000u), 0u);
    EXPECT_EQ(QmZelkGetErrorMessageW(202, wide, 0x80000000u), 0u);
    EXPECT_EQ(narrow[0], 0);
    EXPECT_EQ(wide[0], 0);
    EXPECT_EQ(narrow[1], '#');
}

TEST(ErrorText, NamesOfTheCodes) {
    EXPECT_STREQ(zelkapi::QmZelkErrorCodeName(202), "qmzelkErrorNoSuchPort");
    EXPECT_STREQ(zelkapi::QmZelkErrorCodeName(3), "qmzelkErrorApiInternalError");
    // An unknown code still has a printable name, whereas its text is null, so callers must check
    // the text before using it.
    EXPECT_STREQ(zelkapi::QmZelkErrorCodeName(6), "QmPrux_ErrorCode::Unknown");
    EXPECT_EQ(zelkapi::QmZelkErrorMessageText(6), nullptr);
    EXPECT_EQ(std::wcslen(zelkapi::QmZelkErrorMessageText(5)), 27u);
}

}  // namespace
