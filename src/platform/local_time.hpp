#pragma once
// The calendar date in the user's own time zone, for tallies "today" and "this month".

#include <cstdint>

namespace velotrix::platform {

struct LocalDate {
    int year = 1970;
    int month = 1;  // 1 to 12
    int day = 1;    // 1 to 31
};

LocalDate local_date(std::int64_t unix_seconds);

}  // namespace velotrix::platform
