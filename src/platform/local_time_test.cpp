#include "platform/local_time.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

namespace velotrix::platform {
namespace {

// The time of the week in a fixed zone, so that the answer does not depend on the machine's.
TEST(LocalTime, WeekdayFromMondayAndMinuteOfTheDay) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    struct Case {
        std::int64_t unix_seconds;
        int weekday;
        int minute;
    };
    const Case cases[] = {
        {0, 3, 0},                                   // 1970-01-01 was a Thursday
        {3 * 86400 + 23 * 3600 + 59 * 60, 6, 1439},  // Sunday 23:59
        {4 * 86400, 0, 0},                           // Monday midnight
        {1'781'000'000, 1, 10 * 60 + 13},            // 2026-06-09, a Tuesday, 10:13:20
    };
    for (const auto& c : cases) {
        const auto t = local_week_time(c.unix_seconds);
        EXPECT_EQ(t.weekday, c.weekday) << c.unix_seconds;
        EXPECT_EQ(t.minuteOfDay, c.minute) << c.unix_seconds;
    }
    ::setenv("TZ", "UTC-2", 1);  // two hours east: Sunday 23:00 is Monday 01:00 there
    ::tzset();
    const auto east = local_week_time(3 * 86400 + 23 * 3600);
    EXPECT_EQ(east.weekday, 0);
    EXPECT_EQ(east.minuteOfDay, 60);
    ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace velotrix::platform
