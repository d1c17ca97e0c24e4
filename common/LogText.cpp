/*
 * Builds one log text in a fixed area. The append methods write behind m_length, into the slack if
 * need be, and leave the new length, the terminator and the cut mark to CutAtLimit.
 */
#include "common/LogText.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/text.h"

bool CLogText::AppendV(const char* format, va_list args) {
    const std::size_t room = sizeof(m_data) - m_length;
    if (room <= 1) {
        return true;
    }
    const int produced = std::vsnprintf(m_data + m_length, room, format, args);
    if (produced < 0) {
        // A failed vsnprintf may have left part of its output; ending the string at the old length
        // hides it.
        m_data[m_length] = '\0';
        return false;
    }
    // vsnprintf returns the length the whole text would have had, so CutAtLimit can tell that
    // something was lost.
    CutAtLimit(static_cast<std::size_t>(produced));
    return true;
}

bool CLogText::Append(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const bool done = AppendV(format, args);
    va_end(args);
    return done;
}

void CLogText::AppendText(std::string_view text) {
    const std::size_t room = sizeof(m_data) - 1 - m_length;
    const std::size_t copied = std::min(room, text.size());
    std::memcpy(m_data + m_length, text.data(), copied);
    CutAtLimit(text.size());
}

void CLogText::AppendBlanks(std::size_t count) {
    const std::size_t room = sizeof(m_data) - 1 - m_length;
    std::memset(m_data + m_length, ' ', std::min(room, count));
    CutAtLimit(count);
}

void CLogText::Clear() noexcept {
    m_length = 0;
    m_cut = false;
    m_data[0] = '\0';
}

std::size_t CLogText::Characters() const noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < m_length; ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character.
        if ((static_cast<unsigned char>(m_data[i]) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

void CLogText::CutAtLimit(std::size_t produced) noexcept {
    // What fitted of the new text: everything, or up to the end of the area.
    const std::size_t held = std::min(m_length + produced, sizeof(m_data) - 1);
    if (m_length + produced > kLimit) {
        m_cut = true;
    }
    // A three-byte character at offset 4094 would end at 4097: the slack holds it whole, and the
    // cut drops it whole, leaving 4094 bytes.
    m_length = platform::Utf8Prefix(std::string_view(m_data, held), kLimit).size();
    m_data[m_length] = '\0';
}
