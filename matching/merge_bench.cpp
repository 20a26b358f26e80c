#include "matching/merge.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace velotrix::matching {
namespace {

// One report per frame of 1..n, in shuffled order, optionally spread over a sparse range.
std::vector<RenderedFrame> shuffled_reports(std::uint32_t n, std::uint32_t stride) {
    std::vector<RenderedFrame> out;
    out.reserve(n);
    for (std::uint32_t f = 1; f <= n; ++f) out.push_back({f * stride, "/out/" + frame_file_name(f * stride), "job-c0"});
    std::shuffle(out.begin(), out.end(), std::mt19937(11));
    return out;
}

// The reports are handed over by value; copying them in is set-up, not part of the merge.
void BM_Merge1MReports(benchmark::State& state) {
    auto reports = shuffled_reports(1000000, 1);
    for (auto _ : state) {
        state.PauseTiming();
        auto input = reports;
        state.ResumeTiming();
        MergeReport r = merge_frames(1, 1000000, std::move(input));
        benchmark::DoNotOptimize(r);
        state.PauseTiming();
        r = {};
        input = {};
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Merge1MReports)->Unit(benchmark::kMillisecond);

// Same count over a range 10x wider than the reports: the sorting path, with 9M missing frames.
void BM_Merge1MReportsSparse(benchmark::State& state) {
    auto reports = shuffled_reports(1000000, 10);
    for (auto _ : state) {
        state.PauseTiming();
        auto input = reports;
        state.ResumeTiming();
        MergeReport r = merge_frames(1, 10000000, std::move(input));
        benchmark::DoNotOptimize(r);
        state.PauseTiming();
        r = {};
        input = {};
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Merge1MReportsSparse)->Unit(benchmark::kMillisecond);

void BM_DecodeRenderedFrames1M(benchmark::State& state) {
    Json list = Json::array();
    for (const auto& r : shuffled_reports(1000000, 1)) list.push_back(r.to_json());
    std::string text = list.dump();
    for (auto _ : state) {
        auto parsed = json::parse(text);
        auto decoded = json::decode<std::vector<RenderedFrame>>(*parsed);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_DecodeRenderedFrames1M)->Unit(benchmark::kMillisecond);

// Only the typed decoding, from JSON already parsed (the parse is the bridge's).
void BM_DecodeRenderedFrames1MParsed(benchmark::State& state) {
    Json list = Json::array();
    for (const auto& r : shuffled_reports(1000000, 1)) list.push_back(r.to_json());
    for (auto _ : state) {
        auto decoded = json::decode<std::vector<RenderedFrame>>(list);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_DecodeRenderedFrames1MParsed)->Unit(benchmark::kMillisecond);

void BM_WriteMergeReport1M(benchmark::State& state) {
    MergeReport r = merge_frames(1, 1000000, shuffled_reports(1000000, 1));
    for (auto _ : state) {
        std::string text = r.to_json().dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WriteMergeReport1M)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velotrix::matching
