// Clock and process facts.
#pragma once

#include <cstdint>

namespace platform {

// Local wall-clock time with milliseconds and the offset from UTC, all from one clock reading.
struct LocalTime {
    int year = 0;
    int month = 0;  // 1..12
    int day = 0;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int dayOfWeek = 0;         // 0 = Sunday
    int utcOffsetMinutes = 0;  // local time minus UTC
};

LocalTime LocalTimeNow();
// Breaks down a given instant (seconds and nanoseconds since the epoch) the same way.
LocalTime LocalTimeAt(std::int64_t seconds, std::int64_t nanoseconds);

// Milliseconds since an arbitrary start, monotonic; the 32-bit form wraps as GetTickCount does.
std::uint64_t TickCount64();
std::uint32_t TickCount();

std::uint32_t ProcessId();
std::uint32_t ThreadId();
// The login session of the process (its session id on Linux).
std::uint32_t SessionId();

}  // namespace platform
