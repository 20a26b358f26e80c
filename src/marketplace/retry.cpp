/*
 * Computes the wait before a repeat by doubling up to a cap, then scaling half of the result.
 */
#include "marketplace/retry.hpp"

#include <algorithm>
#include <cstdint>

namespace velotrix::marketplace {

std::chrono::milliseconds retry_delay(int attempt, double unit, std::chrono::milliseconds first,
                                      std::chrono::milliseconds cap) {
    double full = static_cast<double>(first.count());
    // Stopping at the cap keeps a huge attempt from growing the value without end: from 1000 with
    // a cap of 60000 the loop ends at 64000, which min cuts back.
    for (int i = 1; i < attempt && full < static_cast<double>(cap.count()); ++i) full *= 2;
    full = std::min(full, static_cast<double>(cap.count()));
    unit = std::clamp(unit, 0.0, 1.0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(full / 2 + full / 2 * unit));
}

}  // namespace velotrix::marketplace
