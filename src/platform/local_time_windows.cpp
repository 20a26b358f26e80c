/*
 * Breaks Unix seconds into a calendar date in the machine's time zone; a failed conversion gives a
 * default LocalDate.
 */
#include <time.h>

#include "platform/local_time.hpp"

namespace velotrix::platform {

LocalDate local_date(std::int64_t unix_seconds) {
    const __time64_t t = unix_seconds;
    struct tm parts {};
    if (_localtime64_s(&parts, &t) != 0) return {};
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday};
}

}  // namespace velotrix::platform
