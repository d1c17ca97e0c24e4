// The work area of one log text: 4096 bytes with the terminator, so that a longer text is cut to
// 4095 bytes, always at a character boundary.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string_view>

class CLogText {
public:
    static constexpr std::size_t kLimit = 4095;

    // Appends formatted text (glibc printf rules). False when the format could not be applied;
    // the area then keeps what it held before.
    bool AppendV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    bool Append(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void AppendText(std::string_view text);
    // `count` blanks.
    void AppendBlanks(std::size_t count);

    void Clear() noexcept;
    bool Empty() const noexcept { return m_length == 0; }
    std::size_t Size() const noexcept { return m_length; }
    const char* CStr() const noexcept { return m_data; }
    std::string_view View() const noexcept { return {m_data, m_length}; }
    // Whether anything had to be cut at the limit.
    bool WasCut() const noexcept { return m_cut; }
    // Characters (not bytes) held, for lining texts up in columns.
    std::size_t Characters() const noexcept;

private:
    // Room past the limit, so that the character at the limit is seen whole before the cut.
    static constexpr std::size_t kSlack = 8;
    void CutAtLimit(std::size_t produced) noexcept;

    char m_data[kLimit + 1 + kSlack] = {};
    std::size_t m_length = 0;
    bool m_cut = false;
};
