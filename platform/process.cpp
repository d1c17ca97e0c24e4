/*
 * Reads the system's clocks and identifiers and converts them to plain integers. LocalTimeNow
 * passes one clock reading to LocalTimeAt, so all its fields describe the same instant.
 */
#include "platform/process.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace platform {

LocalTime LocalTimeAt(std::int64_t seconds, std::int64_t nanoseconds) {
    const time_t when = static_cast<time_t>(seconds);
    struct tm parts {};
    localtime_r(&when, &parts);
    LocalTime out;
    // tm counts years from 1900 and months from 0, so 125 and 0 become 2025 and 1.
    out.year = parts.tm_year + 1900;
    out.month = parts.tm_mon + 1;
    out.day = parts.tm_mday;
    out.hour = parts.tm_hour;
    out.minute = parts.tm_min;
    out.second = parts.tm_sec;
    out.millisecond = static_cast<int>(nanoseconds / 1000000);
    out.dayOfWeek = parts.tm_wday;
    // tm_gmtoff is in seconds east of UTC: 19800 gives 330 minutes.
    out.utcOffsetMinutes = static_cast<int>(parts.tm_gmtoff / 60);
    return out;
}

LocalTime LocalTimeNow() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return LocalTimeAt(now.tv_sec, now.tv_nsec);
}

std::uint64_t TickCount64() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

// Keeps the low 32 bits, which wrap after about 49.7 days.
std::uint32_t TickCount() { return static_cast<std::uint32_t>(TickCount64()); }

std::uint32_t ProcessId() { return static_cast<std::uint32_t>(getpid()); }

std::uint32_t ThreadId() {
    // The system call runs once per thread; later calls return the stored value.
    thread_local const auto id = static_cast<std::uint32_t>(syscall(SYS_gettid));
    return id;
}

std::uint32_t SessionId() { return static_cast<std::uint32_t>(getsid(0)); }

}  // namespace platform
