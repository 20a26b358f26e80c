/*
 * Checks job planning from a frame range or shot list to priced chunks, mostly end to end through
 * plan_job. Small builders make jobs and sellers with fixed defaults, plan_with runs them at a
 * fixed time, and ranges_of and seller_ids reduce a plan to values that compare easily. The
 * expected times and prices depend on the builders' defaults, so changing one of those shifts
 * numbers in several tests.
 */
#include "matching/matcher.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velotrix::matching {
namespace {

constexpr std::uint64_t now = 1700000000;

// The zero budget sets no limit and the deadline is long enough for the sellers used here, so a
// test meets only the limits it sets itself.
JobInput job(std::uint32_t start, std::uint32_t end, std::string engine = "blender") {
    JobInput in;
    in.engine = std::move(engine);
    in.frameStart = start;
    in.frameEnd = end;
    in.samples = 128;
    in.resolutionPx = 2073600;
    in.complexity = 0.5;
    in.deadlineSecsFromNow = 1000000;
    in.budgetTotal = 0;
    return in;
}

AvailableSeller seller(std::string id, std::uint32_t benchmark = 100, double reputation = 0.9, std::uint32_t slots = 5,
                       std::uint32_t vram = 24576, std::string gpu = "NVIDIA GeForce RTX 4090") {
    return {std::move(id), std::move(gpu), "nvidia", benchmark, vram, reputation, slots};
}

std::vector<AvailableSeller> sellers(std::size_t n) {
    std::vector<AvailableSeller> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(seller("s" + std::to_string(i)));
    return out;
}

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

Ranges ranges_of(const std::vector<PlannedChunk>& chunks) {
    Ranges out;
    for (const auto& c : chunks) out.emplace_back(c.frameStart, c.frameEnd);
    return out;
}

std::vector<std::string> seller_ids(const JobPlan& p) {
    std::vector<std::string> out;
    for (const auto& c : p.chunks) out.push_back(c.sellerId.value_or("-"));
    return out;
}

JobPlan plan_with(const JobInput& in, std::vector<AvailableSeller> list) {
    FixedSellers source(std::move(list));
    return plan_job(in, source, now);
}

// The eligible count becomes the wanted number of chunks, raised to at least 3 and lowered for
// short jobs: 2 sellers still give three chunks of 40 from 120 frames, while 10 frames stay whole
// despite 50 sellers. The range 0 to 4294967295 has a count that wraps to 0, hence no chunks.
TEST(Split, FrameSplitSizesFollowEligibleSellerCount) {
    struct Case {
        const char* label;
        std::uint32_t start, end;
        std::size_t eligible;
        Ranges expected;
    };
    const std::vector<Case> cases = {
        {"120 frames, 2 sellers: p raised to 3", 1, 120, 2, {{1, 40}, {41, 80}, {81, 120}}},
        {"100 frames, 10 sellers",
         1,
         100,
         10,
         {{1, 10}, {11, 20}, {21, 30}, {31, 40}, {41, 50}, {51, 60}, {61, 70}, {71, 80}, {81, 90}, {91, 100}}},
        {"10 frames, 50 sellers: one chunk", 1, 10, 50, {{1, 10}}},
        {"reversed range is one frame", 10, 5, 3, {{10, 10}}},
        {"range ending at the last frame", 4294967286u, 4294967295u, 3, {{4294967286u, 4294967295u}}},
        {"whole 32-bit range has no chunks", 0, 4294967295u, 3, {}},
    };
    for (const auto& c : cases) {
        JobPlan p = plan_with(job(c.start, c.end), sellers(c.eligible));
        EXPECT_EQ(ranges_of(p.chunks), c.expected) << c.label;
        EXPECT_EQ(p.unassigned, 0u) << c.label;
    }
}

TEST(Split, TenThousandFramesOverAThousandSellersCapsAt256Chunks) {
    RenderJob rj = RenderJob::from_input(job(1, 10000), now);
    auto chunks = split(rj, {}, 1000);
    ASSERT_EQ(chunks.size(), 256u);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // 10000 = 256 * 39 + 16, so the first 16 chunks carry one frame more than the rest.
        EXPECT_EQ(frame_count(chunks[i].frameStart, chunks[i].frameEnd), i < 16 ? 40u : 39u) << i;
        if (i > 0) {
            EXPECT_EQ(chunks[i].frameStart, chunks[i - 1].frameEnd + 1);
        }
    }
    EXPECT_EQ(chunks.back().frameEnd, 10000u);
    EXPECT_EQ(chunks[0].chunkId, "job-1700000000-c0");
    EXPECT_EQ(chunks[255].chunkId, "job-1700000000-c255");
}

TEST(Split, WalkEndingAtTheLastFrameStopsThere) {
    RenderJob rj = RenderJob::from_input(job(4294967200u, 4294967295u), now);
    // These 96 frames end on the largest 32-bit value, where stepping to end + 1 wraps to 0, so no
    // further chunk may start after the last one.
    auto chunks = split(rj, {}, 7);
    ASSERT_EQ(chunks.size(), 7u);
    EXPECT_EQ(chunks.back().frameEnd, 4294967295u);
    for (const auto& c : chunks) EXPECT_LE(c.frameStart, c.frameEnd);
}

TEST(Split, PreviewCountsParallelismZeroAsOne) {
    auto preview = preview_split(job(1, 7), 0, now);
    EXPECT_EQ(preview.to_json().dump(), R"({"engine":"blender","chunkCount":1,"ranges":[[1,7]]})");
    auto whole = preview_split(job(0, 4294967295u), 4, now);
    EXPECT_EQ(whole.to_json().dump(), R"({"engine":"blender","chunkCount":0,"ranges":[]})");
}

// Shots are ordered by first frame and grouped whole; a chunk runs from the start of its group's
// first shot to the end of its last.
TEST(Split, ShotSplitSortsShotsAndGroupsThem) {
    JobInput in = job(0, 0, "unreal");
    in.shots = {{"c", 201, 300}, {"a", 1, 100}, {"b", 101, 200}};
    struct Case {
        const char* label;
        std::size_t eligible;
        Ranges expected;
    };
    const Case cases[] = {
        {"3 sellers", 3, {{1, 100}, {101, 200}, {201, 300}}},
        {"2 sellers still plan with p 3", 2, {{1, 100}, {101, 200}, {201, 300}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ranges_of(plan_with(in, sellers(c.eligible)).chunks), c.expected) << c.label;
    // preview_split takes its parallelism as given, without the floor of 3 seen above, so three
    // shots in 2 groups fall as two and one.
    EXPECT_EQ(ranges_of(preview_split(in, 2, now).chunks), (Ranges{{1, 200}, {201, 300}}));

    in.shots.clear();
    in.frameStart = 5;
    in.frameEnd = 50;
    // Without shots the job's own range becomes a single chunk, although a frame split of 46
    // frames would give three.
    EXPECT_EQ(ranges_of(plan_with(in, sellers(3)).chunks), (Ranges{{5, 50}}));

    // Equal starts keep their given order: the group of the first two ends where "late" ends.
    in.shots = {{"early", 1, 10}, {"late", 1, 30}, {"z", 40, 50}};
    EXPECT_EQ(ranges_of(preview_split(in, 2, now).chunks), (Ranges{{1, 30}, {40, 50}}));
}

// 120 frames with one or two sellers give three chunks, so each row names three takers. Candidates
// go by score, then id, and are dealt chunks in turn while they have free slots. In the last row
// the first entry's single slot would place one chunk; the second entry's three slots place all.
TEST(Assign, CandidateOrderAndFreeSlots) {
    struct Case {
        const char* label;
        std::vector<AvailableSeller> sellers;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"equal scores go by id", {seller("b", 100, 0.9, 1), seller("a", 100, 0.9, 1)}, {"a", "b", "-"}},
        {"higher score first, then round robin", {seller("B", 100, 0.5), seller("A", 100, 0.9)}, {"A", "B", "A"}},
        {"two slots then unassigned", {seller("only", 100, 0.9, 2)}, {"only", "only", "-"}},
        {"free slots 0 counts as one", {seller("zero", 100, 0.9, 0)}, {"zero", "-", "-"}},
        {"a repeated id keeps its last entry", {seller("x", 100, 0.9, 1), seller("x", 100, 0.9, 3)}, {"x", "x", "x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(seller_ids(plan_with(job(1, 120), c.sellers)), c.expected) << c.label;
}

// Each row has one candidate, so either no chunk is placed or all three are. Floors are inclusive:
// benchmark 65 reaches tier 3 and 8000 meets a memory floor of 8000. At benchmark 200 a chunk
// takes 49.94 s and fits 50, while at 199 it takes 50.19 s and does not. The later chunks are
// placed too, although three run one after another would pass 50 s.
TEST(Assign, TierMemoryAndDeadlineFilters) {
    struct Case {
        const char* label;
        std::uint8_t minTier;
        std::uint32_t minVram;
        std::uint64_t deadline;
        AvailableSeller candidate;
        bool takes;
    };
    // A 24-frame job splits into 3 chunks of 8 frames: 99.88 s on a benchmark-100 GPU.
    const std::vector<Case> cases = {
        {"tier 2 below floor 3", 3, 0, 1000000, seller("s", 64), false},
        {"tier 3 at floor 3", 3, 0, 1000000, seller("s", 65), true},
        {"memory one short", 0, 8000, 1000000, seller("s", 100, 0.9, 5, 7999), false},
        {"memory exact", 0, 8000, 1000000, seller("s", 100, 0.9, 5, 8000), true},
        {"too slow for the deadline", 0, 0, 99, seller("s", 100), false},
        {"first chunk ends on the deadline", 0, 0, 50, seller("s", 200), true},
        {"first chunk ends a second late", 0, 0, 50, seller("s", 199), false},
        {"deadline now drops everyone", 0, 0, 0, seller("s", 4000000000u), false},
    };
    for (const auto& c : cases) {
        JobInput in = job(1, 24);
        in.minTier = c.minTier;
        in.minVramMb = c.minVram;
        in.deadlineSecsFromNow = c.deadline;
        JobPlan p = plan_with(in, {c.candidate});
        EXPECT_EQ(p.unassigned, c.takes ? 0u : 3u) << c.label;
    }
}

// Earnings are seconds / 3600 * hourly rate: 99.882 / 3600 * 0.20 = 0.005549. The buyer's cost
// here is 1.4375 times that, 0.007977, so a chunk with a seller can cost less than the 0.01 floor
// seen below.
TEST(Price, AssignedAndUnassignedChunks) {
    // G = (sqrt(128) * 0.5 * 12 + 32) * 0.0078125 = 0.78033 s; 8 frames on benchmark 100: 99.882 s.
    JobPlan p = plan_with(job(1, 24), {seller("a", 100), seller("b", 200, 0.1)});
    ASSERT_EQ(p.chunks.size(), 3u);
    const auto& on_a = p.chunks[0];
    ASSERT_EQ(on_a.sellerId, "a");
    EXPECT_DOUBLE_EQ(on_a.estSeconds, 99.88225099390857);
    EXPECT_DOUBLE_EQ(on_a.sellerEarnings, 0.005549013944106032);
    EXPECT_DOUBLE_EQ(on_a.buyerCost, 0.00797670754465242);
    EXPECT_EQ(on_a.sellerGpu, "NVIDIA GeForce RTX 4090");
    ASSERT_EQ(p.chunks[1].sellerId, "b");
    EXPECT_DOUBLE_EQ(p.chunks[1].estSeconds, 49.941125496954285);
    // The finish estimate is the time of the slowest chunk, not the sum of the three.
    EXPECT_DOUBLE_EQ(p.estFinishSeconds, 99.88225099390857);

    // Benchmark 0 is tier 0 and scores nothing for speed, but times as benchmark 1.
    JobPlan slowest = plan_with(job(1, 24), {seller("zero", 0, 0.9, 1)});
    ASSERT_EQ(slowest.chunks[0].sellerId, "zero");
    EXPECT_DOUBLE_EQ(slowest.chunks[0].estSeconds, 9988.225099390857);

    // Chunks of 80 frames without a seller are timed as on benchmark 100 (80 * 12.485 = 998.82 s)
    // and still priced for the buyer. Nobody earns anything, so the whole buyer total is platform
    // take.
    JobPlan none = plan_with(job(1, 240), {});
    ASSERT_EQ(none.chunks.size(), 3u);
    EXPECT_EQ(none.unassigned, 3u);
    for (const auto& c : none.chunks) {
        EXPECT_FALSE(c.sellerId);
        EXPECT_DOUBLE_EQ(c.estSeconds, 998.8225099390857);
        EXPECT_NEAR(c.buyerCost, 0.0797670754465242, 1e-15);
        EXPECT_EQ(c.sellerEarnings, 0.0);
    }
    EXPECT_EQ(none.sellerEarningsTotal, 0.0);
    EXPECT_EQ(none.platformTake, none.buyerTotal);

    // One frame takes 12.485 s and would cost about 0.001, which the floor lifts to 0.01.
    JobPlan tiny = plan_with(job(1, 1), {});
    EXPECT_EQ(tiny.chunks.at(0).buyerCost, 0.01);
}

// Zero and negative budgets count as no limit, and a cost equal to the budget is still within it.
TEST(Price, BudgetRule) {
    struct Case {
        double budget;
        bool within;
    };
    // One unassigned single-frame chunk costs the 0.01 floor.
    const Case cases[] = {{0, true}, {-3, true}, {0.01, true}, {0.0099, false}, {10, true}};
    for (const auto& c : cases) {
        JobInput in = job(1, 1);
        in.budgetTotal = c.budget;
        EXPECT_EQ(plan_with(in, {}).withinBudget, c.within) << c.budget;
    }
}

// A longer card name has to win over one it contains: "5070 Ti" also holds "5070" but gives 0.16,
// not 0.13. An unlisted card falls back to a rate for its vendor, whose spelling must match
// exactly, so "amd" gives 0.03 and "AMD" 0.0. A listed card is found whatever the vendor's case,
// as the RTX 4090 row shows.
TEST(Price, HourlyRateTable) {
    struct Case {
        const char* gpu;
        const char* vendor;
        double rate;
    };
    const Case cases[] = {
        {"NVIDIA GeForce RTX 5070 Ti", "nvidia", 0.16},
        {"NVIDIA GeForce RTX 5070", "nvidia", 0.13},
        {"AMD Radeon RX 7900 XTX", "amd", 0.09},
        {"AMD Radeon RX 7900 XT", "amd", 0.07},
        {"RTX 4090", "NVIDIA", 0.20},
        {"NVIDIA GeForce RTX 3060 Ti", "nvidia", 0.06},
        {"Radeon Pro W7800", "amd", 0.03},
        {"Radeon Pro W7800", "AMD", 0.0},
        {"Apple M3 Max", "apple", 0.06},
        {"NVIDIA A100", "nvidia", 0.08},
        {"RTX 5070 T\xC4\xB0", "nvidia", 0.16},  // capital dotted I lower-cases to "i" + combining dot
        {"", "intel", 0.0},
    };
    for (const auto& c : cases) EXPECT_EQ(hourly_rate(c.gpu, c.vendor), c.rate) << c.gpu << " / " << c.vendor;
}

TEST(Price, ReferenceSecondsClampSamplesAndComplexity) {
    RenderJob base = RenderJob::from_input(job(1, 1), now);
    // Times 16 gives the 12.485 s a frame takes on benchmark 100; eight such frames make the 99.88
    // s used above.
    EXPECT_NEAR(reference_seconds_per_frame(base) * 16, 12.485281374238571, 1e-12);
    auto with = [&](std::uint32_t samples, double complexity) {
        RenderJob j = base;
        j.samples = samples;
        j.complexity = complexity;
        return reference_seconds_per_frame(j);
    };
    EXPECT_EQ(with(0, 0.5), with(1, 0.5));
    EXPECT_EQ(with(4096, 5), with(4096, 1.0));
    EXPECT_EQ(with(4096, 0), with(4096, 0.1));
    // Complexity does change the result inside its limits, without which the equalities above
    // would prove little.
    EXPECT_NE(with(4096, 0.5), with(4096, 1.0));
}

// Eligibility needs the tier, the memory and a free slot. Results are sorted first so that the
// checks do not depend on the order the pool returns.
TEST(Pool, ReservationsAndEligibility) {
    SellerPool pool({seller("a", 90, 0.5, 1, 8000), seller("b", 30, 0.5, 2, 24000), seller("c", 70, 0.5, 1, 16000)});
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(eligible_sellers(pool, 0, 0)), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(sorted(eligible_sellers(pool, 3, 0)), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(sorted(eligible_sellers(pool, 0, 16000)), (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(pool.try_reserve("a"));
    EXPECT_FALSE(pool.try_reserve("a"));
    EXPECT_FALSE(pool.try_reserve("nobody"));
    EXPECT_EQ(sorted(eligible_sellers(pool, 0, 0)), (std::vector<std::string>{"b", "c"}));
    pool.release("a");
    // The second release finds nothing reserved and must leave the count at 0.
    pool.release("a");
    EXPECT_EQ(pool.get("a")->reserved, 0u);
    // Replacing an entry moves it to its new tier and memory size.
    pool.insert(seller("a", 10, 0.5, 1, 2000));
    EXPECT_EQ(sorted(eligible_sellers(pool, 3, 0)), (std::vector<std::string>{"c"}));
    EXPECT_EQ(sorted(eligible_sellers(pool, 0, 4000)), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(pool.size(), 3u);
}

TEST(Pool, PlanLeavesThePoolAsItFoundIt) {
    // Three slots are just enough for the three chunks, so if the first plan kept its
    // reservations, the second would leave all three unassigned.
    SellerPool pool({seller("a", 100, 0.9, 2), seller("b", 100, 0.8, 1)});
    RenderJob rj = RenderJob::from_input(job(1, 120), now);
    PlanResult first = plan(rj, pool, {}, now);
    EXPECT_EQ(pool.get("a")->reserved, 0u);
    EXPECT_EQ(pool.get("b")->reserved, 0u);
    PlanResult second = plan(rj, pool, {}, now);
    EXPECT_EQ(first.unassigned, 0u);
    EXPECT_EQ(second.unassigned, 0u);
}

TEST(PlanJson, MembersAndChunkCommands) {
    // 16 frames split into two chunks of 8 while "a" has one slot, so the second chunk shows the
    // form without a seller: id and GPU are null, not left out.
    JobPlan p = plan_with(job(1, 16), {seller("a", 100, 0.9, 1)});
    Json j = p.to_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // Keys are compared by position, so the order of the members is part of the format.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"jobId", "engine", "buyerTotal", "sellerEarningsTotal", "platformTake",
                                        "estFinishSeconds", "chunkCount", "unassigned", "withinBudget", "chunks"}));
    EXPECT_EQ(j["jobId"], "job-1700000000");
    EXPECT_EQ(j["chunkCount"], 2);
    const Json& c0 = j["chunks"][0];
    std::vector<std::string> chunk_keys;
    for (const auto& [k, v] : c0.items()) chunk_keys.push_back(k);
    EXPECT_EQ(chunk_keys,
              (std::vector<std::string>{"chunkId", "frameStart", "frameEnd", "frames", "sellerId", "sellerGpu",
                                        "buyerCost", "sellerEarnings", "estSeconds", "command"}));
    EXPECT_EQ(c0["frames"], 8);
    EXPECT_EQ(
        c0["command"].dump(),
        R"({"program":"blender","args":["-b","/sandbox/scene","-o","/sandbox/out/frame_####","-F","PNG","-s","1","-e","8","-a"],"outputPattern":"/sandbox/out/frame_####","framePad":4})");
    EXPECT_EQ(j["chunks"][1]["sellerId"], nullptr);
    EXPECT_EQ(j["chunks"][1]["sellerGpu"], nullptr);

    JobInput unreal = job(1, 100, "unreal");
    // A shot whose end lies before its start counts as one frame, like any reversed range.
    unreal.shots = {{"backwards", 50, 10}};
    Json backwards = plan_with(unreal, {}).to_json();
    EXPECT_EQ(backwards["chunks"][0]["frames"], 1);
    EXPECT_EQ(backwards["chunks"][0]["frameStart"], 50);
    unreal.shots.clear();
    Json u = plan_with(unreal, {}).to_json();
    EXPECT_EQ(
        u["chunks"][0]["command"].dump(),
        R"({"program":"UnrealEditor-Cmd","args":["/sandbox/scene","-game","-MoviePipelineLocalExecutorClass=/Script/MovieRenderPipelineCore.MoviePipelinePythonHostExecutor","-MovieStartFrame=1","-MovieEndFrame=100","-windowed","-NoLoadingScreen"],"outputPattern":"/sandbox/out/render_.####","framePad":4})");
}

}  // namespace
}  // namespace velotrix::matching
