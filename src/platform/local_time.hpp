#pragma once
// The calendar date and the time of the week in the user's own time zone, for tallies "today" and
// "this month" and for the hours a host shares the machine.

#include <cstdint>

namespace velotrix::platform {

struct LocalDate {
    int year = 1970;
    int month = 1;  // 1 to 12
    int day = 1;    // 1 to 31
};

LocalDate local_date(std::int64_t unix_seconds);

struct LocalWeekTime {
    int weekday = 0;      // 0 Monday to 6 Sunday
    int minuteOfDay = 0;  // 0 to 1439
};

LocalWeekTime local_week_time(std::int64_t unix_seconds);

}  // namespace velotrix::platform
