/*
 * Times the planner and its JSON conversions with Google Benchmark on made-up sellers and jobs.
 * Inputs are built before each timing loop from a fixed seed and a fixed clock, so repeated runs
 * measure the same work. The planning cases go from the bare plan call up to plan_job, while the
 * decode and write cases time only JSON work. Results pass through DoNotOptimize so that the
 * compiler cannot drop the computation.
 */
#include "matching/matcher.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace velotrix::matching {
namespace {

constexpr std::uint64_t now = 1700000000;

// The fixed seed gives the same list on each run, and braces evaluate their members left to right,
// so the order of the four draws is fixed too. Benchmarks fall in 60..179, memory is 12288, 16384,
// 20480 or 24576, reputation runs from 0 to 0.999 and slots from 1 to 4.
std::vector<AvailableSeller> market(std::size_t n) {
    const char* gpus[] = {"NVIDIA GeForce RTX 4090", "NVIDIA GeForce RTX 3080", "AMD Radeon RX 7900 XTX",
                          "NVIDIA GeForce RTX 5070 Ti", "Apple M2 Ultra"};
    const char* vendors[] = {"nvidia", "nvidia", "amd", "nvidia", "apple"};
    std::mt19937 rng(7);
    std::vector<AvailableSeller> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t g = i % 5;
        out.push_back({"seller-" + std::to_string(i), gpus[g], vendors[g], 60 + static_cast<std::uint32_t>(rng() % 120),
                       12288 + static_cast<std::uint32_t>(rng() % 4) * 4096, (rng() % 1000) / 1000.0,
                       1 + static_cast<std::uint32_t>(rng() % 4)});
    }
    return out;
}

JobInput blender_job(std::uint32_t frames) {
    JobInput in;
    in.engine = "blender";
    in.frameStart = 1;
    in.frameEnd = frames;
    in.samples = 256;
    in.resolutionPx = 2073600;
    in.complexity = 0.6;
    in.minVramMb = 8000;
    in.minTier = 1;
    in.deadlineSecsFromNow = 86400;
    in.budgetTotal = 100;
    return in;
}

void BM_Plan10kFrames1kSellers(benchmark::State& state) {
    SellerPool pool(market(1000));
    RenderJob job = RenderJob::from_input(blender_job(10000), now);
    // All iterations share one pool, which works because plan gives back its reservations;
    // otherwise later rounds would find fewer free slots.
    for (auto _ : state) {
        PlanResult r = plan(job, pool, {}, now);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_Plan10kFrames1kSellers)->Unit(benchmark::kMicrosecond);

void BM_PlanUnreal1000Shots(benchmark::State& state) {
    SellerPool pool(market(1000));
    JobInput in = blender_job(1);
    in.engine = "unreal";
    // Shots come last first: i = 0 gives frames 99901 to 100000 and i = 999 gives 1 to 100, so
    // sorting by start meets a fully reversed list.
    for (std::uint32_t i = 0; i < 1000; ++i)
        in.shots.push_back({"shot" + std::to_string(i), (999 - i) * 100 + 1, (1000 - i) * 100});
    RenderJob job = RenderJob::from_input(in, now);
    for (auto _ : state) {
        PlanResult r = plan(job, pool, in.shots, now);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_PlanUnreal1000Shots)->Unit(benchmark::kMicrosecond);

// plan_job as the command runs it once the seller list has arrived: pool build, plan, totals.
void BM_PlanJob10kFrames1kSellers(benchmark::State& state) {
    FixedSellers sellers(market(1000));
    JobInput in = blender_job(10000);
    for (auto _ : state) {
        JobPlan p = plan_job(in, sellers, now);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_PlanJob10kFrames1kSellers)->Unit(benchmark::kMicrosecond);

void BM_PreviewSplitWhole32BitRange(benchmark::State& state) {
    JobInput in = blender_job(1);
    in.frameStart = static_cast<std::uint32_t>(state.range(0));
    in.frameEnd = 4294967295u;
    for (auto _ : state) {
        Json j = preview_split(in, 1000, now).to_json();
        benchmark::DoNotOptimize(j);
    }
}
// From 0 the range wraps to a frame count of 0 (no chunks); from 1 it is 4294967295 frames in 256 chunks.
BENCHMARK(BM_PreviewSplitWhole32BitRange)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Decoding and writing costs of the same inputs, kept apart from the algorithm.
void BM_DecodeSellerList1000(benchmark::State& state) {
    std::string body = AvailableResponse{market(1000)}.to_json().dump();
    for (auto _ : state) {
        auto parsed = json::parse(body);
        auto decoded = AvailableResponse::from_json(*parsed);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_DecodeSellerList1000)->Unit(benchmark::kMicrosecond);

void BM_DecodeUnrealJobInput1000Shots(benchmark::State& state) {
    JobInput in = blender_job(1);
    in.engine = "unreal";
    for (std::uint32_t i = 0; i < 1000; ++i)
        in.shots.push_back({"shot" + std::to_string(i), i * 100 + 1, (i + 1) * 100});
    std::string text = in.to_json().dump();
    for (auto _ : state) {
        auto parsed = json::parse(text);
        auto decoded = JobInput::from_json(*parsed);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_DecodeUnrealJobInput1000Shots)->Unit(benchmark::kMicrosecond);

void BM_WritePlan10kFrames1kSellers(benchmark::State& state) {
    FixedSellers sellers(market(1000));
    // The plan is made once outside the loop, so only building the JSON tree and dumping it are
    // timed.
    JobPlan p = plan_job(blender_job(10000), sellers, now);
    for (auto _ : state) {
        std::string text = p.to_json().dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WritePlan10kFrames1kSellers)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velotrix::matching

// The macro defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
