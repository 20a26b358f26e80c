#pragma once
// What one idle graphics card would earn: a pure calculation from the card and the host's choices.

#include <cstdint>
#include <string>

#include "common/json.hpp"

namespace velotrix::inventory {

struct EarningsEstimate {
    bool eligible = false;
    double ratePerHr = 0;
    double monthly = 0;
    double monthlyLow = 0;
    double monthlyHigh = 0;
    std::uint32_t score = 0;
    std::string note;

    json::Json to_json() const;
};

// The `estimate_earnings` command. demand: 1 low, 2 normal, 3 high (0 counts as low, above 3 as high).
EarningsEstimate estimate_earnings(std::string vendor, std::string name, double idleHours, std::uint8_t demand,
                                   bool earlyBird);

}  // namespace velotrix::inventory
