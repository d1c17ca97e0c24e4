/*
 * Checks the conversion of a time to local fields and the ids and ticks of the running process.
 * The time cases switch the process's zone through FixedZone, which puts the old one back.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

namespace platform {
namespace {

// Changes TZ for the whole process while it lives, so no other thread may use the environment or
// local time meanwhile.
class FixedZone {
public:
    explicit FixedZone(const char* zone) {
        const char* old = std::getenv("TZ");
        hadOld_ = old != nullptr;
        if (hadOld_) {
            // Copied, because the setenv below may invalidate the pointer from getenv.
            old_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~FixedZone() {
        if (hadOld_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool hadOld_ = false;
    std::string old_;
};

TEST(LocalTime, OffsetAndFieldsComeFromOneReading) {
    // 2026-03-01 12:34:56.789 UTC
    const std::int64_t seconds = 1772368496;
    // POSIX zone strings count westward, so the sign is reversed: "IST-5:30" lies east, and 12:34
    // plus 330 minutes is 18:04; "NST3:30" gives 9:04.
    const struct {
        const char* zone;
        int offsetMinutes;
        int hour;
        int minute;
    } cases[] = {
        {"UTC0", 0, 12, 34},
        {"IST-5:30", 330, 18, 4},
        {"NST3:30", -210, 9, 4},
    };
    for (const auto& c : cases) {
        FixedZone zone(c.zone);
        const LocalTime t = LocalTimeAt(seconds, 789000000);
        EXPECT_EQ(t.utcOffsetMinutes, c.offsetMinutes) << c.zone;
        EXPECT_EQ(t.hour, c.hour) << c.zone;
        EXPECT_EQ(t.minute, c.minute) << c.zone;
        EXPECT_EQ(t.second, 56);
        EXPECT_EQ(t.millisecond, 789);
        EXPECT_EQ(t.year, 2026);
        EXPECT_EQ(t.month, 3);
        EXPECT_EQ(t.day, 1);
    }
}

TEST(LocalTime, NowIsInTheZone) {
    FixedZone zone("IST-5:30");
    EXPECT_EQ(LocalTimeNow().utcOffsetMinutes, 330);
}

TEST(ProcessFacts, IdsAndTicks) {
    EXPECT_NE(ProcessId(), 0u);
    // On Linux the first thread's id equals the process id.
    EXPECT_EQ(ThreadId(), ProcessId());  // the test's main thread
    std::uint32_t other = 0;
    std::thread([&] { other = ThreadId(); }).join();
    EXPECT_NE(other, ThreadId());
    const std::uint64_t a = TickCount64();
    const std::uint64_t b = TickCount64();
    EXPECT_LE(a, b);
    // Session 0 is real when the session leader lives outside our pid namespace; only a
    // failed call is wrong.
    EXPECT_NE(SessionId(), static_cast<std::uint32_t>(-1));
}

}  // namespace
}  // namespace platform
