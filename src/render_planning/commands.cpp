/*
 * Connects the planning library to the command table, supplying the clock and the marketplace
 * sellers that the library takes as arguments.
 */
#include "render_planning/commands.hpp"

#include "marketplace/marketplace.hpp"
#include "dispatch/command_table.hpp"

namespace velotrix::render_planning {

using namespace matching;

std::vector<AvailableSeller> fetch_available_sellers(std::string_view apiBase, std::string_view token,
                                                     std::chrono::milliseconds limit) {
    if (apiBase.empty()) return {};
    auto response = marketplace::request("GET", apiBase, "/sellers/available", token, nullptr, limit);
    if (!response || !response->ok()) return {};
    auto body = json::parse(response->body);
    if (!body) return {};
    auto decoded = AvailableResponse::from_json(*body);
    // A body that parses as JSON but has the wrong shape ends as an empty list too, so callers
    // cannot tell a failure from a market without sellers.
    if (!decoded) return {};
    return std::move(decoded->sellers);
}

std::uint64_t unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0 instead of a negative count wrapped to a huge one.
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

JobPlan plan_job_command(JobInput input) {
    // Uses the default limit, so planning may wait up to ten seconds for the list.
    MarketplaceSellers sellers;
    return plan_job(input, sellers, unix_seconds_now());
}

SplitPreview preview_split_command(JobInput input, std::uint64_t parallelism) {
    return preview_split(input, parallelism, unix_seconds_now());
}

MergeReport merge_output_command(JobInput input, std::vector<RenderedFrame> frames) {
    return merge_output(input, std::move(frames));
}

void register_commands(dispatch::CommandTable& table) {
    using dispatch::Kind;
    table.add<&plan_job_command>("plan_job", Kind::Sync, {"input"});
    // The keys stand in the order of the function's parameters.
    table.add<&preview_split_command>("preview_split", Kind::Sync, {"input", "parallelism"});
    table.add<&merge_output_command>("merge_output", Kind::Sync, {"input", "frames"});
}

}  // namespace velotrix::render_planning
