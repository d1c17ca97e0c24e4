// Reading COM numbers out of port names the way the engines do: "COM%u" for a port name and
// "COM%u-%04u" for a port name of the product's own devices that carries an instance number.
#pragma once

#include <cstdint>
#include <string_view>

// The fields read, as sscanf answers them: 0 when the text does not begin with "COM" and a
// digit, 1 with the number, 2 with the number and the instance (up to four digits after '-').
int ScanComName(std::string_view text, std::uint32_t* number, std::uint32_t* instance);
