/*
 * Turns a card and its host's choices into an hourly rate, a monthly range, a score and a note.
 * Vendors that can't render leave early; for the others the base rate comes from the planner's
 * table or, when no row matches, from a fallback by vendor. Demand and early bird scale that rate,
 * and the hours then turn it into a month.
 */
#include "inventory/estimate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "matching/matcher.hpp"

namespace velotrix::inventory {

namespace {

constexpr const char* kNoteIneligible =
    "This GPU can't run the render path yet \u2014 it needs a discrete NVIDIA/AMD card or Apple Silicon. Join "
    "anyway and we'll tell you when it qualifies.";
constexpr const char* kNoteTable =
    "Estimate based on what idle GPUs earn on similar networks today. Directional, not a guarantee.";
constexpr const char* kNoteAmd =
    "AMD cards earn less because most render jobs prefer NVIDIA. This is a conservative estimate.";
constexpr const char* kNoteFallback =
    "We don't have an exact rate for this card yet, so this is a rough vendor estimate. It'll sharpen once we "
    "benchmark it.";

// The best card's rate: score 100.
constexpr double kTopRate = 0.3;

// Compares the exact word, so "amd" and a capitalised "Intel" both get the last rate.
double vendor_fallback_rate(std::string_view vendor) {
    if (vendor == "nvidia") return 0.08;
    if (vendor == "apple") return 0.06;
    return 0.03;
}

std::string lower(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return s;
}

}  // namespace

json::Json EarningsEstimate::to_json() const {
    json::Json j = json::Json::object();
    j["eligible"] = eligible;
    j["ratePerHr"] = ratePerHr;
    j["monthly"] = monthly;
    j["monthlyLow"] = monthlyLow;
    j["monthlyHigh"] = monthlyHigh;
    j["score"] = score;
    j["note"] = note;
    return j;
}

EarningsEstimate estimate_earnings(std::string vendor, std::string name, double idleHours, std::uint8_t demand,
                                   bool earlyBird) {
    EarningsEstimate e;
    // Returns the defaults: not eligible and every number 0, even when the card's name has a row
    // in the table.
    if (vendor == "intel" || vendor == "unknown") {
        e.note = kNoteIneligible;
        return e;
    }

    // The planner's rows, matched against the name lower-cased in ASCII only (the planner also
    // folds a few non-ASCII letters), with this estimate's own fallback for unknown cards.
    const auto table_rate = matching::gpu_table_rate(lower(std::move(name)));
    double rate = 0;
    if (!table_rate) {
        rate = vendor_fallback_rate(vendor);
        e.note = kNoteFallback;
    } else {
        rate = *table_rate;
        e.note = vendor == "amd" ? kNoteAmd : kNoteTable;
    }

    const int level = std::clamp<int>(demand, 1, 3);
    const double factor = level == 1 ? 0.55 : level == 2 ? 1.0 : 1.45;
    e.ratePerHr = (rate * factor) * (earlyBird ? 1.5 : 1.0);

    // NaN (impossible from JSON, possible from a direct call) counts as the minimum.
    const double hours = std::isnan(idleHours) ? 1.0 : std::clamp(idleHours, 1.0, 24.0);
    const double utilisation = 0.6 + 0.2 * level;
    // At level 2, 8 hours and a rate of 0.2 this is 1.0 * 240 * 0.2 = 48. Regrouping the product
    // can change its last digits, which the JSON answer shows.
    e.monthly = (utilisation * (hours * 30)) * e.ratePerHr;
    e.monthlyLow = 0.65 * e.monthly;
    e.monthlyHigh = 1.35 * e.monthly;

    // Takes the rate before demand and early bird, so the score ranks the card alone: 0.2 / 0.3 *
    // 100 rounds to 67. The lower clamp keeps an eligible card above 0.
    const double score = std::round(rate / kTopRate * 100);
    e.score = static_cast<std::uint32_t>(std::clamp(score, 1.0, 100.0));
    e.eligible = true;
    return e;
}

}  // namespace velotrix::inventory
