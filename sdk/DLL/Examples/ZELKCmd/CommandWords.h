// The words of zelkcmd's command line: command and option words compared without regard to ASCII
// letter case, COM port numbers, option values and pinout names.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelkcmd {

// The highest COM number a port can have: the driver layer names its ports COM1 to COM65535.
inline constexpr std::uint32_t kHighestComNumber = 65535;

// True when the word is the expected word, letters compared without regard to case.
bool WordIs(std::string_view word, std::string_view expected) noexcept;

// A COM port number (5 for COM5), read as a decimal number the way "%d" reads it: leading blanks
// and a sign are taken, reading stops at the first other character ("5abc" is 5). Valid only when
// a number was read, it fits an int and it is at least 1.
bool ParsePortNumber(std::string_view word, std::uint32_t* port) noexcept;

// An option value 1|0, read the way "%u" reads it; false when no number could be read. The value
// becomes 1 for any non-zero number and 0 for zero.
bool ParseSwitchValue(std::string_view word, std::uint32_t* value) noexcept;

// The pinout named by a "/pinout" value: "full" 0, "partial1" 2, "partial2" 1, "loopback" 3.
bool ParsePinoutWord(std::string_view word, std::uint32_t* pinout) noexcept;

}  // namespace zelkcmd
