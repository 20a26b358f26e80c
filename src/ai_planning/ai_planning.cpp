/*
 * Plans and prices AI work on the marketplace's sellers by reusing the render planner. Batch and
 * fine-tune requests are recast as a matching::RenderJob, run through matching::plan against a
 * freshly fetched seller pool, and summed up by write_plan. Notebook requests skip the planner:
 * quote_notebook picks one seller by reputation and prices it by the hour, falling back to a
 * reference GPU. Input records decode from JSON, and plans and quotes encode to it.
 */
#include "ai_planning/ai_planning.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "build_config.hpp"
#include "common/utf8.hpp"
#include "common/json_fields.hpp"
#include "platform/process.hpp"

namespace velotrix::ai_planning {

namespace {

using json::FieldReader;

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

// Saturates at the largest value instead of wrapping. Comparing with max64 - now avoids doing the
// addition that could overflow.
std::uint64_t deadline_after(std::uint64_t now, std::uint64_t secs) { return secs > max64 - now ? max64 : now + secs; }

// The price a buyer pays per hour: the GPU's base rate with both markups multiplied in, so the
// second applies on top of the first.
double buyer_rate(std::string_view gpuName, std::string_view vendor) {
    return matching::hourly_rate(gpuName, vendor) * matching::buyer_markup_first * matching::buyer_markup_second;
}

// Totals as plan_job computes them; the chunk ranges are written by `range`.
template <class Range>
AiPlan write_plan(std::string task, const matching::PlanResult& planned, double budgetTotal, Range range) {
    AiPlan out;
    out.task = std::move(task);
    for (const auto& c : planned.chunks) {
        out.buyerTotal += c.buyerCost;
        out.sellerEarningsTotal += c.sellerEarnings;
        // The callback decides which range is reported, because the planner's frames mean units
        // for a batch but carry no such meaning for a fine-tune.
        auto [start, end] = range(c);
        // Both ends are included, hence the + 1: units 1 to 40 count as 40.
        out.chunks.push_back({c.chunkId, start, end, static_cast<std::uint32_t>(end - start + 1u), c.sellerGpu,
                              c.buyerCost, c.estSeconds});
    }
    // Never reported below zero. fmax also returns the 0.0 if the difference is not a number.
    out.platformTake = std::fmax(out.buyerTotal - out.sellerEarningsTotal, 0.0);
    out.estFinishSeconds = planned.estFinishSeconds;
    out.unassigned = planned.unassigned;
    // No "0 means no cap" rule here, unlike render plans.
    out.withinBudget = budgetTotal >= out.buyerTotal;
    return out;
}

}  // namespace

// The reader remembers a failure instead of stopping, so error() has to be checked after the last
// member and before `in` is returned. On failure the partly filled record is dropped.
Result<BatchAiInput> BatchAiInput::from_json(const Json& v) {
    FieldReader r(v, "struct BatchAiInput");
    BatchAiInput in;
    r.required("task", in.task);
    r.required("modelRef", in.modelRef);
    r.required("unitCount", in.unitCount);
    r.required("costPerUnit", in.costPerUnit);
    r.required("minVramMb", in.minVramMb);
    r.required("deadlineSecsFromNow", in.deadlineSecsFromNow);
    r.required("budgetTotal", in.budgetTotal);
    r.or_default("apiBase", in.apiBase);
    r.or_default("token", in.token);
    if (auto e = r.error()) return std::unexpected(*e);
    return in;
}

Result<FinetuneInput> FinetuneInput::from_json(const Json& v) {
    FieldReader r(v, "struct FinetuneInput");
    FinetuneInput in;
    r.required("baseModel", in.baseModel);
    r.required("datasetRows", in.datasetRows);
    r.required("steps", in.steps);
    r.required("minVramMb", in.minVramMb);
    r.required("deadlineSecsFromNow", in.deadlineSecsFromNow);
    r.required("budgetTotal", in.budgetTotal);
    r.or_default("apiBase", in.apiBase);
    r.or_default("token", in.token);
    if (auto e = r.error()) return std::unexpected(*e);
    return in;
}

// A notebook is rented by time, so this request carries no budget or deadline.
Result<NotebookInput> NotebookInput::from_json(const Json& v) {
    FieldReader r(v, "struct NotebookInput");
    NotebookInput in;
    r.required("hours", in.hours);
    r.required("minVramMb", in.minVramMb);
    r.or_default("apiBase", in.apiBase);
    r.or_default("token", in.token);
    if (auto e = r.error()) return std::unexpected(*e);
    return in;
}

// Amounts and times that are infinite or not a number are written as null, as JSON has no notation
// for them.
Json AiPlan::to_json() const {
    Json list = Json::array();
    for (const auto& c : chunks) {
        Json j = Json::object();
        j["chunkId"] = c.chunkId;
        j["unitStart"] = c.unitStart;
        j["unitEnd"] = c.unitEnd;
        j["units"] = c.units;
        j["sellerGpu"] = json::string_or_null(c.sellerGpu);
        j["buyerCost"] = json::finite_or_null(c.buyerCost);
        j["estSeconds"] = json::finite_or_null(c.estSeconds);
        list.push_back(std::move(j));
    }
    Json j = Json::object();
    j["task"] = task;
    j["buyerTotal"] = json::finite_or_null(buyerTotal);
    j["sellerEarningsTotal"] = json::finite_or_null(sellerEarningsTotal);
    j["platformTake"] = json::finite_or_null(platformTake);
    j["estFinishSeconds"] = json::finite_or_null(estFinishSeconds);
    // Taken from the list itself, so the count always agrees with the chunks written below.
    j["chunkCount"] = static_cast<std::uint64_t>(chunks.size());
    j["unassigned"] = unassigned;
    j["withinBudget"] = withinBudget;
    j["chunks"] = std::move(list);
    return j;
}

Json NotebookQuote::to_json() const {
    Json j = Json::object();
    j["sellerGpu"] = sellerGpu;
    j["hourlyBuyer"] = json::finite_or_null(hourlyBuyer);
    j["totalBuyer"] = json::finite_or_null(totalBuyer);
    j["hours"] = json::finite_or_null(hours);
    j["connectCommand"] = connectCommand;
    j["available"] = available;
    j["sessionId"] = sessionId;
    j["wsUrl"] = wsUrl;
    j["sellerId"] = json::string_or_null(sellerId);
    return j;
}

// Maps the batch onto render terms: each unit becomes a frame, and the cost of a unit becomes its
// sample count. Resolution and complexity are constants, so between two batches the work per unit
// differs only through costPerUnit: 0.5 gives 64 samples.
matching::RenderJob batch_job(const BatchAiInput& input, std::uint64_t now) {
    matching::RenderJob job;
    job.id = "ai-" + std::to_string(now);
    job.deadline = deadline_after(now, input.deadlineSecsFromNow);
    job.budget = input.budgetTotal;
    job.minVramMb = input.minVramMb;
    // The tier follows from the memory asked for: 8000 gives 1, 12000 gives 2, and 16000 or more
    // gives 3.
    job.minTier = input.minVramMb < 12000 ? 1 : input.minVramMb < 16000 ? 2 : 3;
    job.resolutionPx = 2073600;
    job.complexity = 0.5;
    job.frameStart = 1;
    // Frames start at 1, so the last frame equals the unit count. An empty batch is planned as one
    // unit, since 1 to 0 would be a reversed range.
    job.frameEnd = input.unitCount == 0 ? 1 : input.unitCount;
    // std::round rounds halves away from zero.
    double samples = std::round(input.costPerUnit * 128.0);
    // Written as a negation so that NaN is caught as well; `samples < 1.0` would let it pass. Both
    // limits must precede the cast, because converting an out-of-range double to an integer is
    // undefined behaviour.
    if (!(samples >= 1.0)) samples = 1.0;
    if (samples > 4294967295.0) samples = 4294967295.0;
    job.samples = static_cast<std::uint32_t>(samples);
    job.byShots = false;
    return job;
}

// A fine-tune is a single frame, 1 to 1, so the planner has no range to divide. Its size is
// expressed through the samples instead.
matching::RenderJob finetune_job(const FinetuneInput& input, std::uint64_t now) {
    matching::RenderJob job;
    job.id = "lora-" + std::to_string(now);
    job.deadline = deadline_after(now, input.deadlineSecsFromNow);
    job.budget = input.budgetTotal;
    // A floor, not a default: 8000 is raised to 12000, while 24000 is kept.
    job.minVramMb = std::max<std::uint32_t>(input.minVramMb, 12000);
    job.minTier = 3;
    job.resolutionPx = 2073600;
    job.complexity = 1.0;
    job.frameStart = 1;
    job.frameEnd = 1;
    // 1000 steps become 250 samples.
    job.samples = input.steps / 4;
    job.byShots = false;
    return job;
}

// The clock is read twice on purpose of order: the deadline counts from before the sellers are
// fetched, and the planner gets the time after the fetch, so waiting for the list uses up part of
// the deadline.
AiPlan plan_batch_ai(const BatchAiInput& input, matching::SellerSource& sellers, const Clock& clock) {
    matching::RenderJob job = batch_job(input, clock());
    matching::SellerPool pool(sellers.available_sellers(input.apiBase, input.token));
    matching::PlanResult planned = matching::plan(job, pool, {}, clock());
    return write_plan(input.task, planned, input.budgetTotal, [](const matching::PlannedChunk& c) {
        return std::pair{c.frameStart, c.frameEnd};
    });
}

AiPlan plan_finetune(const FinetuneInput& input, matching::SellerSource& sellers, const Clock& clock) {
    matching::RenderJob job = finetune_job(input, clock());
    matching::SellerPool pool(sellers.available_sellers(input.apiBase, input.token));
    matching::PlanResult planned = matching::plan(job, pool, {}, clock());
    // Reports each chunk as unit 1 to 1, and so as one unit, whatever frames the planner put in
    // it.
    return write_plan("finetune", planned, input.budgetTotal, [](const matching::PlannedChunk&) {
        return std::pair{std::uint32_t{1}, std::uint32_t{1}};
    });
}

// The time serves only to form the session id; neither the price nor the choice of seller depends
// on it.
NotebookQuote quote_notebook(const NotebookInput& input, matching::SellerSource& sellers, std::uint64_t now_ms,
                             std::string wsUrl) {
    matching::SellerPool pool(sellers.available_sellers(input.apiBase, input.token));
    std::vector<std::string> candidates = matching::eligible_sellers(pool, 0, input.minVramMb);
    // The pool hands candidates out in no fixed order; scanning them by id makes the pick among
    // equally reputed sellers repeatable (the last one met wins).
    std::sort(candidates.begin(), candidates.end());
    const matching::PooledSeller* chosen = nullptr;
    for (const auto& id : candidates) {
        // Points into the pool, which therefore has to outlive `chosen`. Ids the pool cannot
        // resolve are skipped.
        const matching::PooledSeller* next = pool.get(id);
        if (!next) continue;
        // Only a strictly better current choice survives. With a at 0.9, b at 0.9 and c at 0.5, b
        // replaces a, and c is passed over.
        if (chosen && chosen->reputation > next->reputation) continue;
        chosen = next;
    }

    NotebookQuote quote;
    quote.sessionId = "nb-" + std::to_string(now_ms);
    quote.wsUrl = std::move(wsUrl);
    quote.hours = input.hours;
    if (chosen) {
        quote.hourlyBuyer = buyer_rate(chosen->gpuName, chosen->vendor);
        quote.sellerGpu = chosen->gpuName;
        quote.sellerId = chosen->id;
        // Uses the sessionId and wsUrl set above, so those assignments must come first. The token
        // is a literal placeholder for the user to fill in; input.token does not enter the quote.
        quote.connectCommand = "python buyer_connect.py --session " + quote.sessionId + " --ws " + quote.wsUrl +
                               " --token <YOUR_LOGIN_TOKEN>";
    } else {
        // With no candidate the quote is still priced, at the reference GPU's rate. sellerId and
        // connectCommand are left at their defaults.
        quote.hourlyBuyer = buyer_rate(matching::reference_gpu_name, matching::reference_gpu_vendor);
        quote.sellerGpu = std::string(matching::reference_gpu_name) + " (cloud)";
    }
    quote.totalBuyer = quote.hourlyBuyer * input.hours;
    quote.available = true;
    return quote;
}

// Keeps the host, including any port, and replaces the scheme and path with the WebSocket ones.
std::string builtin_ws_url(std::string_view apiBase) {
    std::string_view host = apiBase;
    // The scheme has to go first, as the search for a slash would otherwise stop at the ones in
    // "://". An address without a scheme is used from its start.
    if (auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
    if (auto slash = host.find('/'); slash != std::string_view::npos) host = host.substr(0, slash);
    return "wss://" + std::string(host) + "/prod";
}

std::string dispatch_ws_url() {
    // The environment overrides the built-in address, but only with valid UTF-8: a quote's wsUrl
    // is written to JSON, whose text must be UTF-8. Any other value is ignored in favour of the
    // built-in one.
    if (auto value = platform::env_var("VELOTRIX_WS_URL"); value && valid_utf8(*value)) return *value;
    return builtin_ws_url(config::api_base);
}

}  // namespace velotrix::ai_planning
