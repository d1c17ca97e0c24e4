// What zelkcmd prints: every text goes to standard output as UTF-8, each one written whole, from
// the main thread and from the library's threads (the event callback) alike.
#pragma once

#include <cstdint>
#include <string>

namespace zelkcmd {

// Writes the text whole and flushes it.
void Print(const std::string& text);

// The line that an API event prints; empty for an event that prints nothing.
std::string EventText(std::uint32_t type, const void* data);

// The API's event callback: prints the event's line, cut to 255 characters.
void OnApiEvent(std::uint32_t type, const void* data, std::uint64_t context);

// Prints "Error <code>: <text>" for the calling thread's last API error; returns -1.
int ReportApiError();
// The same for a code already taken from QmZelkGetLastError.
int ReportApiError(std::uint32_t code);

}  // namespace zelkcmd
