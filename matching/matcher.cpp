/*
 * Turns a render job into priced chunks, each with a seller where one can take it. plan_job
 * derives the job, fills a SellerPool and calls plan, which asks the pool for eligible slots, lets
 * split cut the frame ranges, ranks the sellers and hands out chunks in turn. The pool's reserved
 * counters are the state shared during that hand-out, and plan gives them back before it returns.
 * plan_job then adds the commands and totals, and the to_json methods encode the outcome.
 * preview_split uses split alone, without sellers or prices.
 */
#include "matching/matcher.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace velotrix::matching {

namespace {

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

// Compares before adding, because the sum itself would wrap: max64 - a cannot underflow, and a
// larger b means the sum does not fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > max64 - a ? max64 : a + b; }

// ceil(x) as an unsigned count: negative and NaN give 0, beyond the range gives the maximum.
std::uint64_t ceil_to_u64(double x) {
    double c = std::ceil(x);
    // Written as a negated comparison because NaN fails every comparison and so lands here too.
    if (!(c > 0)) return 0;
    // The constant is 2^64, the first double that no longer fits. Converting it or anything larger
    // to an integer would be undefined, so this test must come before the cast.
    if (c >= 18446744073709551616.0) return max64;
    return static_cast<std::uint64_t>(c);
}

// Keeps the order of the remaining slots and does nothing when the slot is absent. Removing one
// match is enough, as index lists a slot once per list.
void erase_slot(std::vector<std::uint32_t>& list, std::uint32_t slot) {
    auto it = std::find(list.begin(), list.end(), slot);
    if (it != list.end()) list.erase(it);
}

// Lower-cases for matching the ASCII keys of the rate table. Besides ASCII, only two characters
// lower-case into ASCII letters: U+0130 (to "i" + U+0307) and U+212A KELVIN SIGN (to "k"); every
// other non-ASCII character stays non-ASCII and so can never be part of a key match.
std::string lower_for_rate_match(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
            continue;
        }
        // substr clamps at the end of the name, so a truncated character there simply fails to
        // match. The extra step of i, together with the loop's own, skips both bytes.
        if (name.substr(i, 2) == "\xC4\xB0") {
            out += "i\xCC\x87";
            i += 1;
            continue;
        }
        if (name.substr(i, 3) == "\xE2\x84\xAA") {
            out.push_back('k');
            i += 2;
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// Keys are stored in lower case because the search is an exact byte comparison against an already
// lowered name.
struct RateKey {
    std::string_view key;
    double rate;
};

// First match wins, so every "ti"/"xtx" key comes before the shorter key it contains.
constexpr RateKey rate_table[] = {
    {"5090", 0.30},    {"5080", 0.20},    {"5070 ti", 0.16}, {"5070", 0.13},     {"4090", 0.20},    {"4080", 0.15},
    {"4070 ti", 0.12}, {"4070", 0.10},    {"4060 ti", 0.07}, {"4060", 0.05},     {"3090", 0.12},    {"3080", 0.10},
    {"3070", 0.07},    {"3060 ti", 0.06}, {"3060", 0.05},    {"7900 xtx", 0.09}, {"7900 xt", 0.07}, {"7800 xt", 0.05},
    {"7700 xt", 0.04}, {"6900 xt", 0.05}, {"6800 xt", 0.05},
};

// Computed once, on first use. The reference name contains "4090", so the rate comes from that
// table row, 0.20, and the vendor is not consulted.
double unassigned_hourly_rate() {
    static const double rate = hourly_rate(reference_gpu_name, reference_gpu_vendor);
    return rate;
}

}  // namespace

SellerPool::SellerPool(const std::vector<AvailableSeller>& sellers) {
    slots_.reserve(sellers.size());
    by_id_.reserve(sellers.size());
    for (const auto& s : sellers) insert(s);
}

// Adds a seller, or replaces the one with the same id in its existing slot, with its reservations
// back at 0. A freeSlots of 0 is raised to 1, which also keeps the load division in plan from
// dividing by zero.
void SellerPool::insert(const AvailableSeller& seller) {
    PooledSeller pooled{seller.id,
                        seller.gpuName,
                        seller.vendor,
                        seller.benchmark,
                        seller.vramMb,
                        seller.reputation,
                        std::max<std::uint32_t>(seller.freeSlots, 1),
                        0};
    // The number offered is the index the next push_back will fill. For a known id try_emplace
    // changes nothing and yields the old slot.
    auto [it, fresh] = by_id_.try_emplace(seller.id, static_cast<std::uint32_t>(slots_.size()));
    std::uint32_t slot = it->second;
    if (fresh) {
        slots_.push_back(std::move(pooled));
    } else {
        // Must run before the overwrite: unindex finds the lists through the old benchmark and
        // memory size, and would otherwise leave stale entries behind.
        unindex(slot);
        slots_[slot] = std::move(pooled);
    }
    index(slot);
}

void SellerPool::index(std::uint32_t slot) {
    const auto& s = slots_[slot];
    by_tier_[seller_tier(s.benchmark)].push_back(slot);
    by_vram_[s.vramMb].push_back(slot);
}

// Reads the seller's current values to find its lists, so they must be the ones it was indexed
// under. A list that becomes empty is dropped from its map.
void SellerPool::unindex(std::uint32_t slot) {
    const auto& s = slots_[slot];
    auto tier = by_tier_.find(seller_tier(s.benchmark));
    if (tier != by_tier_.end()) {
        erase_slot(tier->second, slot);
        if (tier->second.empty()) by_tier_.erase(tier);
    }
    auto vram = by_vram_.find(s.vramMb);
    if (vram != by_vram_.end()) {
        erase_slot(vram->second, slot);
        if (vram->second.empty()) by_vram_.erase(vram);
    }
}

std::optional<std::uint32_t> SellerPool::slot_of(std::string_view id) const {
    auto it = by_id_.find(std::string(id));
    if (it == by_id_.end()) return std::nullopt;
    return it->second;
}

// The pointer goes into slots_, so a later insert of a new id may invalidate it. Null means the id
// is unknown.
const PooledSeller* SellerPool::get(std::string_view id) const {
    auto slot = slot_of(id);
    return slot ? &slots_[*slot] : nullptr;
}

// The slot number is not range-checked; it must come from this pool. A reservation succeeds only
// while reserved is below freeSlots.
bool SellerPool::try_reserve_slot(std::uint32_t slot) {
    if (!is_available(slot)) return false;
    ++slots_[slot].reserved;
    return true;
}

// A release without a reservation is ignored, as the unsigned counter would otherwise wrap to its
// maximum.
void SellerPool::release_slot(std::uint32_t slot) {
    if (slots_[slot].reserved > 0) --slots_[slot].reserved;
}

bool SellerPool::try_reserve(std::string_view id) {
    auto slot = slot_of(id);
    return slot && try_reserve_slot(*slot);
}

void SellerPool::release(std::string_view id) {
    if (auto slot = slot_of(id)) release_slot(*slot);
}

// Every seller sits in exactly one tier list and one memory list, so the union of the tier lists
// from minTier up, intersected with the memory lists from minVramMb up, is the tier lists filtered
// by memory.
std::vector<std::uint32_t> SellerPool::eligible_slots(std::uint8_t minTier, std::uint32_t minVramMb) const {
    std::vector<std::uint32_t> out;
    // The map is ordered, so the result runs from the lowest accepted tier up, and within a tier
    // in the order the slots were indexed.
    for (auto it = by_tier_.lower_bound(minTier); it != by_tier_.end(); ++it) {
        for (std::uint32_t slot : it->second) {
            if (slots_[slot].vramMb >= minVramMb && is_available(slot)) out.push_back(slot);
        }
    }
    return out;
}

std::vector<std::string> SellerPool::eligible(std::uint8_t minTier, std::uint32_t minVramMb) const {
    std::vector<std::string> ids;
    for (std::uint32_t slot : eligible_slots(minTier, minVramMb)) ids.push_back(slots_[slot].id);
    return ids;
}

std::vector<std::string> eligible_sellers(const SellerPool& pool, std::uint8_t minTier, std::uint32_t minVramMb) {
    return pool.eligible(minTier, minVramMb);
}

// Expects a lower-cased name and matches anywhere in it: "rtx 4070 ti super" reaches "4070 ti"
// (0.12) before "4070" (0.10).
std::optional<double> gpu_table_rate(std::string_view lowered_name) {
    for (const auto& entry : rate_table)
        if (lowered_name.find(entry.key) != std::string_view::npos) return entry.rate;
    return std::nullopt;
}

// The vendor matters only when no table row matches. It is compared as given, so only these
// lower-case spellings count and anything else yields 0.
double hourly_rate(std::string_view gpuName, std::string_view vendor) {
    if (auto rate = gpu_table_rate(lower_for_rate_match(gpuName))) return *rate;
    if (vendor == "amd") return 0.03;
    if (vendor == "apple") return 0.06;
    if (vendor == "nvidia") return 0.08;
    return 0.0;
}

// Work grows with the square root of the samples but never exceeds the sample count. 256 samples
// at complexity 0.5 give 16 * 0.5 * 12 + 32 = 128, and 128 * 0.0078125 = 1.0 at the reference
// resolution. Callers multiply by 16, so a benchmark-100 card needs 16 seconds.
double reference_seconds_per_frame(const RenderJob& job) {
    double s = job.samples == 0 ? 1.0 : static_cast<double>(job.samples);
    // A NaN complexity becomes 0.1, because fmax returns its other operand.
    double c = std::fmin(std::fmax(job.complexity, 0.1), 1.0);
    double w = std::sqrt(s) * c * 12.0 + 32.0;
    w = std::fmin(w, s);
    w = std::fmax(w, std::fmin(s, 32.0));
    return w * 0.0078125 * (static_cast<double>(job.resolutionPx) / reference_frame_px);
}

// Frame ranges include both ends. Ids count from 0 in chunk order. Shot jobs are cut only at shot
// boundaries, other jobs into nearly equal runs of frames.
std::vector<PlannedChunk> split(const RenderJob& job, const std::vector<Shot>& shots, std::uint64_t parallelism) {
    std::vector<PlannedChunk> chunks;
    auto add = [&](std::uint32_t start, std::uint32_t end) {
        PlannedChunk c;
        c.chunkId = job.id + "-c" + std::to_string(chunks.size());
        c.frameStart = start;
        c.frameEnd = end;
        chunks.push_back(std::move(c));
    };

    if (job.byShots) {
        if (shots.empty()) {
            add(job.frameStart, job.frameEnd);
            return chunks;
        }
        std::vector<const Shot*> sorted;
        sorted.reserve(shots.size());
        // Sorts pointers, leaving the caller's list untouched. The stable sort keeps shots with
        // equal starts in their given order.
        for (const auto& s : shots) sorted.push_back(&s);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Shot* a, const Shot* b) { return a->frameStart < b->frameStart; });
        std::uint64_t m = sorted.size();
        std::uint64_t g = parallelism == 0 ? 1 : std::min(parallelism, m);
        // Rounds up, so there may be fewer chunks than the parallelism allows: 10 shots at
        // parallelism 7 give 2 shots per chunk and 5 chunks.
        std::uint64_t per_chunk = (m + g - 1) / g;
        chunks.reserve((m + per_chunk - 1) / per_chunk);
        for (std::uint64_t first = 0; first < m; first += per_chunk) {
            std::uint64_t last = std::min(first + per_chunk, m) - 1;
            add(sorted[first]->frameStart, sorted[last]->frameEnd);
        }
        return chunks;
    }

    std::uint64_t frames = frame_count(job.frameStart, job.frameEnd);
    if (frames == 0) return chunks;
    // Whole multiples of the minimum size decide how many chunks are possible; a job shorter than
    // that still gets one.
    std::uint64_t k = std::max<std::uint64_t>(frames / min_frames_per_chunk, 1);
    std::uint64_t n = parallelism == 0 ? 1 : std::min(k, std::min(parallelism, max_frame_chunks));
    n = std::max<std::uint64_t>(std::min(n, frames), 1);
    // The first r chunks take one extra frame. 103 frames at parallelism 5 give q = 20 and r = 3,
    // so the sizes are 21, 21, 21, 20, 20.
    std::uint64_t q = frames / n;
    std::uint64_t r = frames % n;
    chunks.reserve(n);
    // 64-bit cursor: the chunk after one ending at 4294967295 is never formed, so nothing wraps.
    std::uint64_t start = job.frameStart;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t size = i < r ? q + 1 : q;
        add(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(start + size - 1));
        start += size;
    }
    return chunks;
}

// Sellers are ranked once, using the first chunk as the sample, and then chunks are handed out in
// rank order. A chunk nobody can take stays in the plan at the reference price.
PlanResult plan(const RenderJob& job, SellerPool& pool, const std::vector<Shot>& shots, std::uint64_t now) {
    std::vector<std::uint32_t> eligible = pool.eligible_slots(job.minTier, job.minVramMb);
    // At least 3, so a job is still divided when few or no sellers are eligible.
    std::uint64_t parallelism = std::max<std::uint64_t>(eligible.size(), 3);

    PlanResult result;
    result.chunks = split(job, shots, parallelism);

    const double per_frame = reference_seconds_per_frame(job);
    const double first_frames =
        result.chunks.empty()
            ? 1.0
            : static_cast<double>(frame_count(result.chunks[0].frameStart, result.chunks[0].frameEnd));
    const double first_chunk_reference = first_frames * per_frame;
    // Time left until the deadline, or 1 once it has passed. This avoids unsigned wrap-around and
    // a zero divisor in the score.
    const std::uint64_t allowed = job.deadline > now ? job.deadline - now : 1;

    struct Candidate {
        std::uint32_t slot;
        double score;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(eligible.size());
    for (std::uint32_t slot : eligible) {
        const PooledSeller& s = pool.at(slot);
        if (s.reserved >= s.freeSlots || s.vramMb < job.minVramMb || seller_tier(s.benchmark) < job.minTier) continue;
        // Time scales inversely with the benchmark: a card at 50 needs twice as long as one at
        // 100. A benchmark of 0 counts as 1.
        double g =
            first_chunk_reference * 16.0 * (100.0 / static_cast<double>(std::max<std::uint32_t>(s.benchmark, 1)));
        // Drops sellers who could not finish the first chunk in time. The saturating sum keeps a
        // huge estimate from wrapping to an early finish.
        if (saturating_add(now, ceil_to_u64(g)) > job.deadline) continue;
        double a = static_cast<double>(allowed);
        // Weighs speed, reputation and spare time, less a small penalty for load. Benchmark 80,
        // reputation 0.9, a quarter of the time used and no reservations give 0.28 + 0.36 + 0.15 =
        // 0.79.
        double score = std::fmin(1.0, static_cast<double>(s.benchmark) / 100.0) * 0.35 +
                       std::fmin(1.0, std::fmax(0.0, s.reputation)) * 0.4 + (std::fmax(a - g, 0.0) / a) * 0.2 -
                       (static_cast<double>(s.reserved) / static_cast<double>(s.freeSlots)) * 0.05;
        if (score < 0) score = 0;
        candidates.push_back({slot, score});
    }
    std::sort(candidates.begin(), candidates.end(), [&pool](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score > b.score;
        // Ids are unique in the pool, so this tie-break makes the ranking independent of the order
        // in which sellers arrived.
        return pool.at(a.slot).id < pool.at(b.slot).id;
    });

    const double reference_rate = unassigned_hourly_rate();
    const std::size_t count = candidates.size();
    std::size_t cursor = 0;
    std::vector<std::uint32_t> taken;
    taken.reserve(result.chunks.size());
    for (auto& chunk : result.chunks) {
        const double frames = static_cast<double>(frame_count(chunk.frameStart, chunk.frameEnd));
        bool assigned = false;
        // Starts after the last seller chosen and tries each candidate at most once. Two sellers
        // with two slots each receive five chunks as A, B, A, B, unassigned. With no candidates
        // the body never runs, so the modulo never sees zero.
        for (std::size_t t = 0; t < count; ++t) {
            std::size_t pos = (cursor + t) % count;
            std::uint32_t slot = candidates[pos].slot;
            const PooledSeller& s = pool.at(slot);
            if (s.vramMb < job.minVramMb || seller_tier(s.benchmark) < job.minTier || s.reserved >= s.freeSlots)
                continue;
            if (!pool.try_reserve_slot(slot)) continue;
            // One entry per reservation, so a seller with two chunks is listed twice and released
            // twice.
            taken.push_back(slot);
            cursor = pos + 1;
            chunk.estSeconds =
                frames * per_frame * 16.0 * (100.0 / static_cast<double>(std::max<std::uint32_t>(s.benchmark, 1)));
            chunk.sellerEarnings = hourly_rate(s.gpuName, s.vendor) * chunk.estSeconds / 3600.0;
            // The two markups multiply to 1.4375: an hour on a 4090 earns the seller 0.20 and
            // costs the buyer 0.2875.
            chunk.buyerCost = chunk.sellerEarnings * buyer_markup_first * buyer_markup_second;
            chunk.sellerId = s.id;
            chunk.sellerGpu = s.gpuName;
            assigned = true;
            break;
        }
        if (!assigned) {
            // Priced as if a benchmark-100 card at the reference rate did the work, with a minimum
            // price so that tiny chunks are not free.
            chunk.estSeconds = frames * per_frame * 16.0;
            chunk.buyerCost =
                std::fmax(reference_rate * chunk.estSeconds / 3600.0 * buyer_markup_first * buyer_markup_second,
                          min_unassigned_price);
            chunk.sellerEarnings = 0;
            ++result.unassigned;
        }
        // The longest single chunk, not a sum: chunks count as running side by side, even when one
        // seller holds several.
        result.estFinishSeconds = std::fmax(result.estFinishSeconds, chunk.estSeconds);
    }
    for (std::uint32_t slot : taken) pool.release_slot(slot);
    return result;
}

Json ChunkCommand::to_json() const {
    Json j = Json::object();
    j["program"] = program;
    j["args"] = args;
    j["outputPattern"] = outputPattern;
    j["framePad"] = framePad;
    return j;
}

// Shot jobs get an Unreal command line, all others a Blender one. The pad of 4 matches the four #
// signs in the output pattern.
ChunkCommand chunk_command(const RenderJob& job, std::uint32_t frameStart, std::uint32_t frameEnd) {
    std::string start = std::to_string(frameStart);
    std::string end = std::to_string(frameEnd);
    if (job.byShots) {
        return {"UnrealEditor-Cmd",
                {"/sandbox/scene", "-game",
                 "-MoviePipelineLocalExecutorClass=/Script/MovieRenderPipelineCore.MoviePipelinePythonHostExecutor",
                 "-MovieStartFrame=" + start, "-MovieEndFrame=" + end, "-windowed", "-NoLoadingScreen"},
                "/sandbox/out/render_.####",
                4};
    }
    // Blender handles its arguments in order, so the output, format and frame range must precede
    // -a, which starts the rendering.
    return {"blender",
            {"-b", "/sandbox/scene", "-o", "/sandbox/out/frame_####", "-F", "PNG", "-s", start, "-e", end, "-a"},
            "/sandbox/out/frame_####",
            4};
}

Json JobPlan::to_json() const {
    Json list = Json::array();
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto& c = chunks[i];
        Json j = Json::object();
        j["chunkId"] = c.chunkId;
        j["frameStart"] = c.frameStart;
        j["frameEnd"] = c.frameEnd;
        j["frames"] = frame_count(c.frameStart, c.frameEnd);
        j["sellerId"] = json::string_or_null(c.sellerId);
        j["sellerGpu"] = json::string_or_null(c.sellerGpu);
        j["buyerCost"] = json::finite_or_null(c.buyerCost);
        j["sellerEarnings"] = json::finite_or_null(c.sellerEarnings);
        j["estSeconds"] = json::finite_or_null(c.estSeconds);
        // Commands pair with chunks by position; a chunk without one is encoded with null.
        j["command"] = i < commands.size() ? commands[i].to_json() : Json(nullptr);
        list.push_back(std::move(j));
    }
    Json j = Json::object();
    j["jobId"] = jobId;
    j["engine"] = engine;
    j["buyerTotal"] = json::finite_or_null(buyerTotal);
    j["sellerEarningsTotal"] = json::finite_or_null(sellerEarningsTotal);
    j["platformTake"] = json::finite_or_null(platformTake);
    j["estFinishSeconds"] = json::finite_or_null(estFinishSeconds);
    j["chunkCount"] = static_cast<std::uint64_t>(chunks.size());
    j["unassigned"] = unassigned;
    j["withinBudget"] = withinBudget;
    j["chunks"] = std::move(list);
    return j;
}

// One clock value serves both the job and the plan, so a deadline derived from it is judged
// against the same moment.
JobPlan plan_job(const JobInput& input, SellerSource& sellers, std::uint64_t now) {
    RenderJob job = RenderJob::from_input(input, now);
    SellerPool pool(sellers.available_sellers(input.apiBase, input.token));
    PlanResult planned = plan(job, pool, input.shots, now);

    JobPlan out;
    out.jobId = job.id;
    out.engine = input.engine;
    for (const auto& c : planned.chunks) {
        out.buyerTotal += c.buyerCost;
        out.sellerEarningsTotal += c.sellerEarnings;
        out.commands.push_back(chunk_command(job, c.frameStart, c.frameEnd));
    }
    // Includes the full price of unassigned chunks, since they add to the buyer's total but earn
    // no seller anything.
    out.platformTake = std::fmax(out.buyerTotal - out.sellerEarningsTotal, 0.0);
    out.estFinishSeconds = planned.estFinishSeconds;
    out.unassigned = planned.unassigned;
    // A budget of 0 or less means no limit, and a total exactly equal to the budget is still
    // within it.
    out.withinBudget = input.budgetTotal <= 0 || out.buyerTotal <= input.budgetTotal;
    // Moved last, because the loop above still reads these chunks.
    out.chunks = std::move(planned.chunks);
    return out;
}

Json SplitPreview::to_json() const {
    Json ranges = Json::array();
    for (const auto& c : chunks) ranges.push_back(Json::array({c.frameStart, c.frameEnd}));
    Json j = Json::object();
    j["engine"] = engine;
    j["chunkCount"] = static_cast<std::uint64_t>(chunks.size());
    j["ranges"] = std::move(ranges);
    return j;
}

// Uses the caller's parallelism directly, while plan derives its own from the eligible sellers, so
// the two can split the same job differently.
SplitPreview preview_split(const JobInput& input, std::uint64_t parallelism, std::uint64_t now) {
    RenderJob job = RenderJob::from_input(input, now);
    return {input.engine, split(job, input.shots, std::max<std::uint64_t>(parallelism, 1))};
}

}  // namespace velotrix::matching
