/*
 * Serves GPU offers from a fixed in-memory table, by id or through a filtered search that answers
 * in JSON. A search turns the request into filters, walks the table once to split the fitting
 * offers by region, reduces each model to its cheapest offer and sorts the result so that its
 * first entry can be pre-selected. The table is built on first use and not changed afterwards, so
 * calls share no other state and can come in any order. Bad input comes back as an error text in
 * `std::expected`.
 */
#include "offers.hpp"

#include <algorithm>
#include <map>

#include "common/json_fields.hpp"

namespace velotrix::devmarket::offers {

// Each row is filled by position, so its values must follow the field order of `Offer`; a field
// added in the middle of the struct shifts every value after it. The table is a function-local
// static, so the returned reference stays valid across calls.
const std::vector<Offer>& catalogue() {
    static const std::vector<Offer> all = {
        {"offer-5090-fra", "RTX_5090", "NVIDIA GeForce RTX 5090", 1, 32768, 32, "AMD EPYC 9354", 131072,
         "Frankfurt, DE", "DE", "europe", 0.69, 0.995, 210, "12.8", 2000, 1000, 500},
        {"offer-4090-fra", "RTX_4090", "NVIDIA GeForce RTX 4090", 1, 24564, 16, "AMD Ryzen 9 7950X", 65536,
         "Frankfurt, DE", "DE", "europe", 0.42, 0.992, 160, "12.4", 1000, 800, 250},
        {"offer-4090-ams", "RTX_4090", "NVIDIA GeForce RTX 4090", 2, 24564, 32, "AMD EPYC 7443P", 131072,
         "Amsterdam, NL", "NL", "europe", 0.81, 0.985, 310, "12.4", 2500, 2500, 1000},
        {"offer-4080s-waw", "RTX_4080S", "NVIDIA GeForce RTX 4080 SUPER", 1, 16376, 12, "Intel Core i7-13700K", 65536,
         "Warsaw, PL", "PL", "europe", 0.31, 0.97, 120, "12.4", 900, 400, 200},
        {"offer-4070-bom", "RTX_4070", "NVIDIA GeForce RTX 4070", 1, 12282, 8, "Intel Core i5-13600K", 32768,
         "Mumbai, IN", "IN", "asia", 0.18, 0.96, 82, "12.2", 500, 300, 100},
        {"offer-4090-blr", "RTX_4090", "NVIDIA GeForce RTX 4090", 1, 24564, 16, "AMD Ryzen 9 7950X", 65536,
         "Bengaluru, IN", "IN", "asia", 0.39, 0.99, 158, "12.4", 1000, 600, 250},
        {"offer-3090-sgp", "RTX_3090", "NVIDIA GeForce RTX 3090", 1, 24576, 16, "AMD Ryzen 9 5950X", 65536,
         "Singapore, SG", "SG", "asia", 0.22, 0.95, 96, "12.2", 800, 800, 200},
        {"offer-a100-iad", "A100_SXM4", "NVIDIA A100-SXM4-80GB", 1, 81920, 32, "AMD EPYC 7742", 262144, "Ashburn, US",
         "US", "americas", 1.29, 0.999, 240, "12.2", 5000, 5000, 1000},
        {"offer-h100-iad", "H100_SXM", "NVIDIA H100 80GB HBM3", 1, 81559, 26, "Intel Xeon Platinum 8480+", 245760,
         "Ashburn, US", "US", "americas", 2.49, 0.999, 420, "12.4", 10000, 10000, 2048},
        {"offer-4060ti-gru", "RTX_4060_Ti", "NVIDIA GeForce RTX 4060 Ti", 1, 16380, 8, "AMD Ryzen 7 5700X", 32768,
         "Sao Paulo, BR", "BR", "americas", 0.14, 0.93, 64, "12.2", 400, 200, 100},
        {no_capacity_offer, "RTX_3060", "NVIDIA GeForce RTX 3060 (never free)", 1, 12288, 6, "Intel Core i5-12400",
         16384, "Chicago, US", "US", "americas", 0.09, 0.9, 40, "12.0", 300, 100, 50},
        {fails_to_boot_offer, "RTX_3060", "NVIDIA GeForce RTX 3060 (fails to boot)", 1, 12288, 6, "Intel Core i5-12400",
         16384, "Dallas, US", "US", "americas", 0.08, 0.5, 40, "12.0", 300, 100, 50},
        {burns_credits_offer, "RTX_5090", "NVIDIA GeForce RTX 5090 (burns credits)", 1, 32768, 32, "AMD EPYC 9354",
         131072, "Chicago, US", "US", "americas", 3600.0, 0.99, 210, "12.8", 2000, 1000, 500},
    };
    return all;
}

// Scans the table in order and returns a copy of the first offer with this id, or `nullopt` when
// none has it.
std::optional<Offer> find(const std::string& offer_id) {
    for (const auto& o : catalogue())
        if (o.offerId == offer_id) return o;
    return std::nullopt;
}

// `region` appears twice with different meanings: the top-level one is the display text, such as
// "Frankfurt, DE", while the one in `offerSelection` is the country code "DE", a form that
// `in_region` accepts as a filter.
Json to_json(const Offer& o) {
    return {{"offerId", o.offerId},
            {"gpu", o.gpu},
            {"gpuModel", o.model},
            {"numGpus", o.numGpus},
            {"vramMb", o.vramMb},
            {"cpuCores", o.cpuCores},
            {"cpuName", o.cpuName},
            {"ramMb", o.ramMb},
            {"region", o.region},
            {"buyerPerHrUsd", o.buyerPerHrUsd},
            {"reliability", o.reliability},
            {"dlperf", o.dlperf},
            {"cudaMax", o.cudaMax},
            {"netDownMbps", o.netDownMbps},
            {"netUpMbps", o.netUpMbps},
            {"diskGb", o.diskGb},
            {"offerSelection", {{"offerId", o.offerId}, {"model", o.model}, {"region", o.country}}}};
}

namespace {

// An absent or null member means "no filter" and yields the fallback, while a value of another
// type, even a numeric string such as "24", is an error that names the key.
std::expected<double, std::string> number(const Json& f, const char* key, double fallback) {
    const Json* v = velotrix::json::member(f, key);
    if (!v || v->is_null()) return fallback;
    if (!v->is_number()) return std::unexpected(std::string(key) + " must be a number");
    return v->get<double>();
}

// Ranks offers in the sort below. A new failure id must be added here too, or it is sorted by
// price among the working offers.
bool plays_a_failure(const Offer& o) {
    return o.offerId == no_capacity_offer || o.offerId == fails_to_boot_offer || o.offerId == burns_credits_offer;
}

// The three group names are matched against `regionGroup`, and other text is compared exactly with
// the country code. "Europe" with a capital therefore matches no offer, and a search for it fills
// only the alternatives.
bool in_region(const Offer& o, const std::string& region) {
    if (region.empty() || region == "any") return true;
    if (region == "asia" || region == "europe" || region == "americas") return o.regionGroup == region;
    return o.country == region;
}

}  // namespace

std::expected<Json, std::string> search(const Json& f) {
    if (!f.is_object()) return std::unexpected("the request body must be a JSON object");
    // Stays empty when `gpuName` is absent, null or an empty list, and `fits` then accepts every
    // model.
    std::vector<std::string> models;
    if (const Json* v = velotrix::json::member(f, "gpuName"); v && !v->is_null()) {
        if (v->is_string()) {
            models.push_back(v->get<std::string>());
        } else if (v->is_array()) {
            for (const auto& m : *v) {
                if (!m.is_string()) return std::unexpected("gpuName must hold model names");
                models.push_back(m.get<std::string>());
            }
        } else {
            return std::unexpected("gpuName must be a model name or a list of them");
        }
    }
    std::string region;
    if (const Json* v = velotrix::json::member(f, "region"); v && !v->is_null()) {
        if (!v->is_string()) return std::unexpected("region must be a string");
        region = v->get<std::string>();
    }
    auto min_vram = number(f, "minVramMb", 0);
    auto min_cores = number(f, "minCpuCores", 0);
    auto min_ram = number(f, "minRamMb", 0);
    // The fallback is far above any price in the table, so a missing `maxPrice` excludes nothing,
    // just as 0 does for the minimums.
    auto max_price = number(f, "maxPrice", 1e18);
    auto min_rel = number(f, "minReliability", 0);
    auto min_disk = number(f, "minDiskGb", 0);
    // Must run before `fits`, which dereferences all six results without checking them. The first
    // bad one in this order supplies the error.
    for (const auto* r : {&min_vram, &min_cores, &min_ram, &max_price, &min_rel, &min_disk})
        if (!*r) return std::unexpected(r->error());

    // Bounds are inclusive and use the exact table values: a `minVramMb` of 24576 keeps the
    // RTX_3090 (24576) but drops the RTX_4090 (24564).
    auto fits = [&](const Offer& o) {
        bool model_ok = models.empty() || std::find(models.begin(), models.end(), o.model) != models.end();
        return model_ok && o.vramMb >= *min_vram && o.cpuCores >= *min_cores && o.ramMb >= *min_ram &&
               o.buyerPerHrUsd <= *max_price && o.reliability >= *min_rel && o.diskGb >= *min_disk;
    };
    auto cheapest_per_model = [](const std::vector<Offer>& list) {
        std::map<std::string, Offer> best;
        for (const auto& o : list) {
            auto it = best.find(o.model);
            // Compares the price of the whole offer, not per GPU: for RTX_4090 in Europe, 0.42 for
            // one card beats 0.81 for two. On equal prices the earlier row stays. Failure offers
            // compete here as well, so one priced below a working offer of the same model would
            // replace it before the sort could move it back.
            if (it == best.end() || o.buyerPerHrUsd < it->second.buyerPerHrUsd) best[o.model] = o;
        }
        std::vector<Offer> out;
        for (auto& [_, o] : best) out.push_back(o);
        // The offers that play a failure stay on offer for the tests that pick them by name, but
        // after every working one: the first candidate is the one a search pre-selects.
        std::stable_sort(out.begin(), out.end(), [](const Offer& a, const Offer& b) {
            // False sorts before true, so price only decides within each group. For "americas" the
            // order is 0.14, 1.29, 2.49, then the failure offers at 0.08 and 3600.
            return std::pair(plays_a_failure(a), a.buyerPerHrUsd) < std::pair(plays_a_failure(b), b.buyerPerHrUsd);
        });
        Json arr = Json::array();
        for (const auto& o : out) arr.push_back(to_json(o));
        return arr;
    };

    // Only region separates the two lists; an offer that misses another filter lands in neither.
    std::vector<Offer> matches, elsewhere;
    for (const auto& o : catalogue()) {
        if (!fits(o)) continue;
        (in_region(o, region) ? matches : elsewhere).push_back(o);
    }
    Json candidates = cheapest_per_model(matches);
    // Counts offers before the reduction per model, so it can exceed the number of candidates:
    // "europe" alone gives 4 matches but 3 candidates, as two of them are RTX_4090.
    Json answer = {{"matches", matches.size()},
                   {"matchesCapped", false},
                   {"available", !matches.empty()},
                   {"candidates", candidates},
                   {"instance", candidates.empty() ? Json(nullptr) : candidates.front()},
                   {"regionAlternatives", matches.empty() ? cheapest_per_model(elsewhere) : Json::array()}};
    return answer;
}

}  // namespace velotrix::devmarket::offers
