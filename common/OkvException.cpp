/*
 * Creates error objects and carries them through a record of fixed arrays: Capture converts the
 * texts to UTF-16 and cuts them, Rethrow converts them back and throws a new heap object, which
 * the catcher must delete. Error and Line pass unchanged.
 */
#include "common/OkvException.h"

#include "platform/errors.h"
#include "platform/text.h"

namespace okvlib {

namespace {

// Copies text into a zero-terminated UTF-16 array, cut to capacity - 1 units without splitting a
// surrogate pair.
template <std::size_t N>
void CopyCut(const std::string& text, char16_t (&target)[N]) {
    const std::u16string wide = platform::Utf8ToUtf16(text);
    std::size_t length = wide.size() < N - 1 ? wide.size() : N - 1;
    // With N = 100 and a longer text, length is 99; if unit 98 is a high surrogate, its partner
    // would be cut off, so only 98 units stay.
    if (length < wide.size() && length > 0 && wide[length - 1] >= 0xD800 &&
        wide[length - 1] <= 0xDBFF) {
        --length;
    }
    wide.copy(target, length);
    target[length] = u'\0';
}

template <std::size_t N>
std::string FromUnits(const char16_t (&source)[N]) {
    std::size_t length = 0;
    // The bound on N ends the scan even when the array holds no terminator.
    while (length < N && source[length] != u'\0') {
        ++length;
    }
    return platform::Utf16ToUtf8(std::u16string_view(source, length));
}

}  // namespace

COkvException::COkvException(std::uint32_t error, std::string module, std::uint32_t line,
                             std::string desc)
    : Error(error), Line(line), Module(std::move(module)), Desc(std::move(desc)) {}

// Error is declared first in the class, so the last error is read before the strings are moved.
COkvException::COkvException(std::string module, std::uint32_t line, std::string desc)
    : Error(platform::GetLastError()),
      Line(line),
      Module(std::move(module)),
      Desc(std::move(desc)) {}

COkvException::COkvException(const COkvException& other)
    : Error(other.Error), Line(other.Line), Module(other.Module), Desc(other.Desc) {}

void COkvExceptionRecord::Capture(const COkvException& error) {
    Error = error.Error;
    Line = error.Line;
    CopyCut(error.Module, Module);
    CopyCut(error.Desc, Desc);
}

void COkvExceptionRecord::Rethrow() const {
    throw new COkvException(Error, FromUnits(Module), Line, FromUnits(Desc));
}

}  // namespace okvlib
