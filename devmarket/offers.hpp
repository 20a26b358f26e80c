#pragma once
// The seeded catalogue of rentable GPU offers behind POST /gpu/search, and the search itself.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace velotrix::devmarket::offers {

using velotrix::json::Json;

struct Offer {
    std::string offerId;
    std::string model;  // the search's model value, e.g. "RTX_4090"
    std::string gpu;
    int numGpus = 1;
    int vramMb = 0;
    int cpuCores = 0;
    std::string cpuName;
    int ramMb = 0;
    std::string region;       // "City, CC"
    std::string country;      // "CC"
    std::string regionGroup;  // "asia", "europe", "americas"
    double buyerPerHrUsd = 0;
    double reliability = 0;
    double dlperf = 0;
    std::string cudaMax;
    int netDownMbps = 0;
    int netUpMbps = 0;
    int diskGb = 0;
};

// Offers whose ids make a rental misbehave on purpose, for trying the failure paths:
inline constexpr const char* no_capacity_offer = "offer-no-capacity";      // start answers 503
inline constexpr const char* fails_to_boot_offer = "offer-fails-to-boot";  // provisioning ends "failed"
inline constexpr const char* burns_credits_offer = "offer-burns-credits";  // 3600 dollars an hour

const std::vector<Offer>& catalogue();
std::optional<Offer> find(const std::string& offer_id);
Json to_json(const Offer& offer);

// Answers the search's members: matches, matchesCapped, candidates (cheapest offer per model),
// available, instance, regionAlternatives. A malformed filter gives an error text.
std::expected<Json, std::string> search(const Json& filters);

}  // namespace velotrix::devmarket::offers
