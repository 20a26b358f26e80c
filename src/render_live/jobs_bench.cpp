// finalize_render_job for 1,000 frames from a loopback marketplace, beside the same 1,000 frame
// downloads done directly: the difference is finalize's own cost per frame (job record, download
// URL requests, size checks). Each time divided by the 1,000 frames is the cost per frame.
//
// The same finalize runs one frame after another with a new connection per request (the plain
// form) and four at once over kept-alive connections, first on bare loopback and then with 5 ms
// added to every answer, as a distant marketplace and storage would.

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
    state.counters["ms_per_frame"] =
        benchmark::Counter(static_cast<double>(frames) * 1e-3,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Arguments: frames at once, connections kept (1) or not (0), latency in ms added to every answer.
void BM_Finalize1000Frames(benchmark::State& state) {
    auto& f = fixture();
    velotrix::render_live::JobClientOptions options;
    options.parallel_frames = static_cast<unsigned>(state.range(0));
    options.reuse_connections = state.range(1) != 0;
    f.market.set_latency(std::chrono::milliseconds(state.range(2)));
    for (auto _ : state) {
        // A fresh folder each time: frames already home would be skipped.
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(f.dir / "finalize", ec);
        state.ResumeTiming();
        auto report = velotrix::render_live::finalize_render_job(f.market.base(), "tok", "job-1", 1, frames,
                                                                 (f.dir / "finalize").string(), options);
        if (!report.ok) state.SkipWithError("frames missing");
    }
    f.market.set_latency(std::chrono::milliseconds(0));
    per_frame(state);
}

// A second run over a folder that already holds every frame: only the download URLs are asked.
void BM_FinalizeAgainWithFramesHome(benchmark::State& state) {
    auto& f = fixture();
    auto folder = (f.dir / "again").string();
    velotrix::render_live::finalize_render_job(f.market.base(), "tok", "job-1", 1, frames, folder, {});
    for (auto _ : state) {
        auto report =
            velotrix::render_live::finalize_render_job(f.market.base(), "tok", "job-1", 1, frames, folder, {});
        if (!report.ok) state.SkipWithError("frames missing");
    }
    per_frame(state);
}

void BM_Download1000FramesDirectly(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        for (std::uint32_t i = 1; i <= frames; ++i) {
            auto name = velotrix::matching::frame_file_name(i);
            auto outcome =
                velotrix::transfer::download(f.market.base() + "/store/job-1/" + name, f.dir / "direct" / name);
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

// Frames coming home while the job renders: 10 chunks of 30 frames of 1 MiB, 20 ms added to every
// answer, the chunks delivered one after another. Compared: the time from the last chunk's upload to
// every frame home, when each look has brought home what was delivered before it (the incremental
// fetch) and when all frames are fetched after completion (finalize alone); and the time to bring
// home the last chunk alone, the floor for the first.
struct LiveJob {
    static constexpr std::uint32_t chunk_count = 10;
    static constexpr std::uint32_t chunk_frames = 30;
    static constexpr std::uint32_t total = chunk_count * chunk_frames;
    LoopbackMarket market;
    fs::path dir = fs::temp_directory_path() / ("velotrix_live_bench_" + std::to_string(::getpid()));

    LiveJob() {
        market.keep_requests(false);
        std::string bytes(1 << 20, 'p');
        for (std::uint32_t f = 1; f <= total; ++f)
            market.put_object("job-1/" + velotrix::matching::frame_file_name(f), bytes);
    }
    ~LiveJob() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The first `delivered` chunks uploaded, the rest rendering.
    void deliver(std::uint32_t delivered) {
        velotrix::json::Json chunks = velotrix::json::Json::array();
        for (std::uint32_t c = 0; c < chunk_count; ++c)
            chunks.push_back({{"SK", "CHUNK#" + std::to_string(10000 + c).substr(1)},
                              {"state", c < delivered ? "uploaded" : "rendering"},
                              {"unitStart", c * chunk_frames + 1},
                              {"unitEnd", (c + 1) * chunk_frames}});
        market.set_job("job-1",
                       {{"job", {{"state", delivered == chunk_count ? "complete" : "rendering"}}}, {"chunks", chunks}});
    }
    velotrix::render_live::ReadyFrames look(const fs::path& folder,
                                            const std::vector<velotrix::render_live::FrameHome>& home) {
        auto ready = velotrix::render_live::fetch_ready_frames(market.base(), "tok", "job-1", 1, total, folder.string(),
                                                               home, {});
        return ready.value_or(velotrix::render_live::ReadyFrames{});
    }
};

LiveJob& live_job() {
    static LiveJob job;
    return job;
}

// 0: the last chunk alone; 1: the last chunk after nine looks brought the others home; 2: finalize of
// every frame after completion.
void BM_LastChunkHome(benchmark::State& state) {
    auto& job = live_job();
    job.market.set_latency(std::chrono::milliseconds(20));
    const auto folder = job.dir / ("way-" + std::to_string(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(folder, ec);
        std::vector<velotrix::render_live::FrameHome> home;
        if (state.range(0) == 1) {
            for (std::uint32_t c = 1; c < LiveJob::chunk_count; ++c) {
                job.deliver(c);
                home = job.look(folder, home).home;
            }
        }
        job.deliver(LiveJob::chunk_count);
        if (state.range(0) == 0) {
            // Only the last chunk is delivered and nothing else is home: one chunk's worth of work.
            velotrix::json::Json record = {
                {"job", {{"state", "rendering"}}},
                {"chunks", velotrix::json::Json::array(
                               {{{"SK", "CHUNK#0009"}, {"state", "uploaded"}, {"unitStart", 271}, {"unitEnd", 300}}})}};
            job.market.set_job("job-1", record);
        }
        state.ResumeTiming();
        if (state.range(0) == 2) {
            auto report = velotrix::render_live::finalize_render_job(job.market.base(), "tok", "job-1", 1,
                                                                     LiveJob::total, folder.string(), {});
            if (!report.ok) state.SkipWithError("frames missing");
        } else {
            auto ready = job.look(folder, home);
            const std::size_t want = state.range(0) == 0 ? LiveJob::chunk_frames : LiveJob::total;
            if (ready.home.size() != want) state.SkipWithError("frames missing");
        }
    }
    job.market.set_latency(std::chrono::milliseconds(0));
}

BENCHMARK(BM_Finalize1000Frames)
    ->ArgNames({"at_once", "keep_alive", "latency_ms"})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({4, 1, 0})
    ->Args({1, 0, 5})
    ->Args({4, 1, 5})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_LastChunkHome)
    ->ArgNames({"way"})
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_FinalizeAgainWithFramesHome)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Download1000FramesDirectly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_1000DownloadUrlRequests)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
