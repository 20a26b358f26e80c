/*
 * Splits Unix seconds into local date and week time with localtime_r; when that fails, the result
 * keeps its type's defaults.
 */
#include <time.h>

#include "platform/local_time.hpp"

namespace velotrix::platform {

LocalDate local_date(std::int64_t unix_seconds) {
    const time_t t = static_cast<time_t>(unix_seconds);
    struct tm parts {};
    if (!::localtime_r(&t, &parts)) return {};
    // tm_year counts from 1900 and tm_mon from 0: 126 and 5 give June 2026.
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday};
}

LocalWeekTime local_week_time(std::int64_t unix_seconds) {
    const time_t t = static_cast<time_t>(unix_seconds);
    struct tm parts {};
    if (!::localtime_r(&t, &parts)) return {};
    // tm_wday counts from Sunday.
    return {(parts.tm_wday + 6) % 7, parts.tm_hour * 60 + parts.tm_min};
}

}  // namespace velotrix::platform
