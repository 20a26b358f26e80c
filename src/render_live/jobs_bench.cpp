// finalize_render_job for 1,000 frames from a loopback marketplace, beside the same 1,000 frame
// downloads done directly: the difference is finalize's own cost per frame (job record, download
// URL requests, size checks). Each time divided by the 1,000 frames is the cost per frame.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "render_live/jobs.hpp"
#include "render_live/loopback_market.hpp"
#include "marketplace/marketplace.hpp"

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

// Shown as "ms_per_frame"; the benchmark's own rate counters print seconds.
void per_frame(benchmark::State& state) {
    state.counters["frames"] = frames;
}

void BM_Finalize1000Frames(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto report = velotrix::render_live::finalize_render_job(f.market.base(), "tok", "job-1", 1, frames,
                                                                 (f.dir / "finalize").string(), {});
        if (!report.ok) state.SkipWithError("frames missing");
    }
    per_frame(state);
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
    per_frame(state);
}

// The request finalize adds per frame, alone.
void BM_1000DownloadUrlRequests(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        for (std::uint32_t i = 1; i <= frames; ++i) {
            velotrix::json::Json body = {{"jobId", "job-1"},
                                         {"kind", "output"},
                                         {"name", velotrix::matching::frame_file_name(i)},
                                         {"chunk", "0001"}};
            auto url = velotrix::marketplace::api_post_json(f.market.base(), "/storage/download-url", "tok", body);
            if (!url) state.SkipWithError("download-url failed");
        }
    }
    per_frame(state);
}

BENCHMARK(BM_Finalize1000Frames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Download1000FramesDirectly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_1000DownloadUrlRequests)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
