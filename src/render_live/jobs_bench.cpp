// finalize_render_job for 1,000 frames from a loopback marketplace, beside the same 1,000 frame
// downloads done directly: the difference is finalize's own cost per frame (job record, download
// URL requests, size checks).

#include <benchmark/benchmark.h>

#include <filesystem>

#include "render_live/jobs.hpp"
#include "render_live/loopback_market.hpp"

namespace {

namespace fs = std::filesystem;
using velotrix::render_live::testing::LoopbackMarket;

constexpr std::uint32_t frames = 1000;
constexpr std::size_t frame_bytes = 64 * 1024;

struct Fixture {
    LoopbackMarket market;
    fs::path dir = fs::temp_directory_path() / ("velotrix_jobs_bench_" + std::to_string(::getpid()));

    Fixture() {
        market.keep_requests(false);
        velotrix::json::Json chunks = velotrix::json::Json::array();
        for (std::uint32_t c = 0; c < 50; ++c)
            chunks.push_back({{"SK", "CHUNK#" + std::to_string(1000 + c).substr(1)},
                              {"state", "verified"},
                              {"unitStart", c * 20 + 1},
                              {"unitEnd", c * 20 + 20}});
        market.set_job("job-1", {{"job", {{"state", "complete"}}}, {"chunks", chunks}});
        std::string bytes(frame_bytes, 'p');
        for (std::uint32_t f = 1; f <= frames; ++f)
            market.put_object("job-1/" + velotrix::matching::frame_file_name(f), bytes);
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_Finalize1000Frames(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto report = velotrix::render_live::finalize_render_job(f.market.base(), "tok", "job-1", 1, frames,
                                                                 (f.dir / "finalize").string(), {});
        if (!report.ok) state.SkipWithError("frames missing");
    }
    state.counters["ms_per_frame"] =
        benchmark::Counter(static_cast<double>(frames) * state.iterations() / 1000.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Download1000FramesDirectly(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        for (std::uint32_t i = 1; i <= frames; ++i) {
            auto name = velotrix::matching::frame_file_name(i);
            auto outcome = velotrix::transfer::download(f.market.base() + "/store/job-1/" + name, f.dir / "direct" / name);
            if (!outcome.ok) state.SkipWithError("download failed");
        }
    }
    state.counters["ms_per_frame"] =
        benchmark::Counter(static_cast<double>(frames) * state.iterations() / 1000.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Finalize1000Frames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Download1000FramesDirectly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
