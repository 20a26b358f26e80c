#pragma once
// The planning commands and the marketplace-backed seller list. Kept apart from the planning
// library (matching/) so that the library itself stays free of the command table, the network and the clock.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "matching/matcher.hpp"
#include "matching/merge.hpp"
#include "matching/render.hpp"

namespace velotrix::dispatch {
class CommandTable;
}

namespace velotrix::render_planning {

inline constexpr std::chrono::milliseconds seller_list_limit{10000};

// GET <apiBase>/sellers/available with the bearer token. Any failure (no base URL, no answer,
// time limit, status outside 2xx, body that is not a seller list) gives an empty list, silently.
std::vector<matching::AvailableSeller> fetch_available_sellers(std::string_view apiBase, std::string_view token,
                                                               std::chrono::milliseconds limit = seller_list_limit);

class MarketplaceSellers final : public matching::SellerSource {
public:
    explicit MarketplaceSellers(std::chrono::milliseconds limit = seller_list_limit) : limit_(limit) {}
    std::vector<matching::AvailableSeller> available_sellers(std::string_view apiBase,
                                                             std::string_view token) override {
        return fetch_available_sellers(apiBase, token, limit_);
    }

private:
    std::chrono::milliseconds limit_;
};

// Current unix time in whole seconds.
std::uint64_t unix_seconds_now();

matching::JobPlan plan_job_command(matching::JobInput input);
matching::SplitPreview preview_split_command(matching::JobInput input, std::uint64_t parallelism);
matching::MergeReport merge_output_command(matching::JobInput input, std::vector<matching::RenderedFrame> frames);

// plan_job, preview_split, merge_output.
void register_commands(dispatch::CommandTable& table);

}  // namespace velotrix::render_planning
