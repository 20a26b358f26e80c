// A week of hosting must not grow the program: the hosting loop through a thousand chunks against a
// marketplace stand-in on loopback, each chunk rendered by a worker stand-in that writes its one
// frame at once. Reported: the program's anonymous memory at chunk 100 and at chunk 1,000 and the
// growth between them, as read (glibc keeps freed memory for reuse), after handing the allocator's
// free memory back, and as the allocator's own count of what is in use. Run headless (the loop
// with the terminal's hooks) and as the window runs it (its hosting commands, "hosting-status"
// events to a sink that queues them for another thread and serialises them there, as the window's
// does for its pages).
//
//   cmake --build build --target seller_hosting_bench && build/src/seller/seller_hosting_bench
// Each run is one pass of 1,000 chunks (about a minute here); the figures are its counters.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/events.hpp"
#include "platform/sysinfo.hpp"
#include "seller/hosting.hpp"
#include "seller/hosting_commands.hpp"

namespace {

namespace fs = std::filesystem;
using velotrix::json::Json;
namespace seller = velotrix::seller;
namespace platform = velotrix::platform;

constexpr int first_reading_at = 100;
constexpr int chunks = 1000;
constexpr double mib = 1024.0 * 1024.0;

// The Docker engine stand-in: answers "version" and writes the chunk's one frame (frame 1) into the
// folder mounted at /out: a few bytes without a process of its own, or a copy of `frame`.
std::string worker_script(const std::optional<fs::path>& frame) {
    std::string script = R"SH(#!/bin/sh
[ "$1" = version ] && exit 0
out=; prev=
for a in "$@"; do
  [ "$prev" = -v ] && case "$a" in *:/out:rw) out="${a%:/out:rw}";; esac
  prev="$a"
done
)SH";
    if (frame)
        script += "cat '" + frame->string() + "' > \"${out%/}/frame_0001.png\"\n";
    else
        script += "printf 'PNG' > \"${out%/}/frame_0001.png\"\n";
    return script;
}

// Chunk sizes: a few bytes, or a scene and a frame of a real chunk's order.
enum class Sizes : std::int64_t { Tiny, Real };
constexpr std::size_t real_scene_bytes = std::size_t{8} << 20;
constexpr std::size_t real_frame_bytes = std::size_t{2} << 20;

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A folder with the worker stand-in and a card on PATH, removed afterwards.
struct Machine {
    fs::path dir = fs::temp_directory_path() / ("velotrix-hosting-bench-" + std::to_string(::getpid()));
    explicit Machine(Sizes sizes) {
        fs::remove_all(dir);
        fs::create_directories(dir / "bin");
        std::optional<fs::path> frame;
        if (sizes == Sizes::Real) {
            frame = dir / "frame.png";
            std::ofstream(*frame, std::ios::binary) << std::string(real_frame_bytes, 'f');
        }
        tool("docker", worker_script(frame));
        tool("nvidia-smi", "#!/bin/sh\necho 'NVIDIA GeForce RTX 4090, 24564, 551.86'\n");
    }
    ~Machine() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void tool(const std::string& name, const std::string& script) const {
        std::ofstream(dir / "bin" / name, std::ios::binary) << script;
        fs::permissions(dir / "bin" / name, fs::perms::owner_all);
    }
    ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
    // No power source answers: a laptop on its battery still takes work.
    ScopedEnv power{"VELOTRIX_UPOWER_BUS", "unix:path=" + (dir / "no-bus").string()};
};

// The marketplace with endless work, one frame a chunk, each chunk of a job of its own. It can hold
// a poll until let go, so a reading is taken while the loop waits between two chunks, every earlier
// chunk finished and recorded. Keeps no list of what it was asked.
class Market {
public:
    explicit Market(Sizes sizes) : scene_(sizes == Sizes::Real ? real_scene_bytes : 5, 's') {
        auto handle = [this](const httplib::Request& req, httplib::Response& res) { respond(req, res); };
        server_.Get(".*", handle);
        server_.Post(".*", handle);
        // Frames are read in pieces and dropped, and the scene is sent from the one copy: what this
        // process holds for the stand-in stays the same from chunk to chunk.
        server_.Put("/blobs/out/.*",
                    [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
                        read([](const char*, std::size_t) { return true; });
                        res.status = 200;
                    });
        server_.Put(".*", handle);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Market() {
        close();
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Holds poll number `poll` (chunk poll - 1 finished) until release().
    void hold_at(int poll) {
        std::lock_guard lock(mutex_);
        hold_at_ = poll;
    }
    // Waits until the held poll came; false when it did not within the time.
    bool wait_held(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return holding_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    // No more work; a held poll is let go.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        holding_ = false;
        changed_.notify_all();
    }
    int uploaded() const { return uploaded_; }

private:
    void respond(const httplib::Request& req, httplib::Response& res) {
        const std::string& path = req.path;
        if (path == "/sellers/register") {
            res.status = 201;
            res.set_content(R"({"ok":true,"sellerId":"seller_1"})", "application/json");
        } else if (path == "/sellers/assignments/next") {
            next(res);
        } else if (path == "/storage/download-url") {
            res.set_content(Json{{"url", base() + "/blobs/scene"}}.dump(), "application/json");
        } else if (path == "/blobs/scene") {
            res.set_content_provider(scene_.size(), "application/octet-stream",
                                     [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         constexpr std::size_t piece = 64 * 1024;
                                         return sink.write(scene_.data() + offset, std::min(length, piece));
                                     });
        } else if (path == "/storage/upload-url") {
            res.set_content(Json{{"url", base() + "/blobs/out/frame"}}.dump(), "application/json");
        } else if (req.method == "PUT" && path.starts_with("/jobs/")) {
            if (req.body.find("\"uploaded\"") != std::string::npos) ++uploaded_;
            res.set_content(R"({"ok":true})", "application/json");
        } else {
            res.set_content(R"({"ok":true})", "application/json");  // heartbeats, frames
        }
    }

    void next(httplib::Response& res) {
        int poll = 0;
        {
            std::unique_lock lock(mutex_);
            poll = ++polls_;
            if (poll == hold_at_ && !closed_) {
                holding_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !holding_; });
            }
            if (closed_) {
                res.status = 204;
                return;
            }
        }
        const Json answer{{"assignment",
                           {{"jobId", "job-" + std::to_string(poll)},
                            {"chunkSk", "0001"},
                            {"chunkId", "c-" + std::to_string(poll)},
                            {"unitStart", 1},
                            {"unitEnd", 1},
                            {"dispatchToken", "dt"}}},
                          {"sceneName", "scene.blend"}};
        res.set_content(answer.dump(), "application/json");
    }

    const std::string scene_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int polls_ = 0;
    int hold_at_ = 0;
    bool holding_ = false;
    bool closed_ = false;
    std::atomic<int> uploaded_{0};
};

struct Reading {
    double anon = 0;     // MiB, as the system counts it
    double trimmed = 0;  // MiB, after the allocator gave its free memory back
    double heap = 0;     // MiB the allocator has handed out
};

Reading read_memory() {
    Reading r;
    r.anon = static_cast<double>(platform::anonymous_memory_bytes().value_or(0)) / mib;
    r.heap = static_cast<double>(platform::heap_in_use_bytes().value_or(0)) / mib;
    platform::release_free_heap();
    r.trimmed = static_cast<double>(platform::anonymous_memory_bytes().value_or(0)) / mib;
    return r;
}

// Takes the two readings while `market` feeds a loop already started; false (with the benchmark
// skipped) when the loop stalls.
bool measure(benchmark::State& state, Market& market) {
    if (!market.wait_held(std::chrono::seconds(60))) {
        state.SkipWithError("the loop did not reach its first reading");
        return false;
    }
    const Reading at_first = read_memory();
    market.hold_at(chunks + 1);
    market.release();
    if (!market.wait_held(std::chrono::seconds(600))) {
        state.SkipWithError("the loop did not reach its last reading");
        return false;
    }
    const Reading at_last = read_memory();
    if (market.uploaded() < chunks) {
        state.SkipWithError("chunks failed");
        return false;
    }
    state.counters["anon_at_100_MiB"] = at_first.anon;
    state.counters["anon_at_1000_MiB"] = at_last.anon;
    state.counters["anon_growth_MiB"] = at_last.anon - at_first.anon;
    state.counters["trimmed_growth_MiB"] = at_last.trimmed - at_first.trimmed;
    state.counters["heap_at_100_MiB"] = at_first.heap;
    state.counters["heap_growth_MiB"] = at_last.heap - at_first.heap;
    return true;
}

seller::Renderer worker_renderer() {
    seller::Renderer renderer;
    renderer.kind = seller::RendererKind::Docker;
    return renderer;
}

// The loop as `velotrix seller` runs it, its lines going nowhere.
void BM_HostingHeadless(benchmark::State& state) {
    for (auto _ : state) {
        const auto sizes = static_cast<Sizes>(state.range(0));
        Machine machine(sizes);
        Market market(sizes);
        market.hold_at(first_reading_at + 1);
        seller::LoopSettings settings;
        settings.api = market.base();
        settings.token = "tok";
        settings.work = (machine.dir / "work").string();
        settings.heartbeatSeconds = 1;
        settings.renderer = worker_renderer();
        seller::LoopHooks hooks;
        std::atomic<std::uint64_t> lines{0};
        hooks.out = [&lines](const std::string&) { ++lines; };
        hooks.err = [&lines](const std::string&) { ++lines; };
        seller::SellerLoop loop(std::move(settings), seller::RuleSources{}, std::move(hooks));
        loop.start();
        const bool measured = measure(state, market);
        market.close();
        loop.stop(std::chrono::seconds(10));
        if (!measured) break;
    }
}
BENCHMARK(BM_HostingHeadless)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The window's event sink: events are queued for its main loop, which hands each to the pages as
// text.
class UiQueue {
public:
    UiQueue() : thread_([this] { drain(); }) {}
    ~UiQueue() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }
    std::uint64_t bytes = 0;  // the UI thread's only

private:
    void drain() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool ending_ = false;
    std::thread thread_;
};

// The loop as the window runs it: started by its hosting command for a signed-in account, the
// account's settings and finished chunks kept in its folder, the status sent as events.
void BM_HostingWindow(benchmark::State& state) {
    for (auto _ : state) {
        const auto sizes = static_cast<Sizes>(state.range(0));
        Machine machine(sizes);
        ScopedEnv data("XDG_DATA_HOME", (machine.dir / "data").string());
        ScopedEnv open("VELOTRIX_HOSTING", "1");
        Market market(sizes);
        market.hold_at(first_reading_at + 1);
        std::atomic<std::uint64_t> events{0};
        {
            UiQueue ui;
            velotrix::dispatch::set_event_sink([&](const std::string& name, const Json& payload) {
                ++events;
                ui.post([&ui, name, payload] { ui.bytes += name.size() + payload.dump().size(); });
            });
            velotrix::dispatch::CommandTable table;
            seller::register_hosting_commands(table);
            velotrix::dispatch::InlineScheduler scheduler;
            const Json account{{"account", "alice"}};
            const Json start{{"apiBase", market.base()},
                             {"token", "tok"},
                             {"idleOnly", false},
                             {"idleMinutes", 5},
                             {"account", "alice"}};
            bool measured = false;
            if (!table.call("hosting_consent", account, scheduler))
                state.SkipWithError("hosting_consent failed");
            else if (auto started = table.call("hosting_start", start, scheduler); !started)
                state.SkipWithError(("hosting_start failed: " + started.error()).c_str());
            else
                measured = measure(state, market);
            market.close();
            (void)table.call("hosting_stop", account, scheduler);
            table.teardown();
            velotrix::dispatch::set_event_sink(nullptr);
            if (!measured) break;
        }
        state.counters["events"] = static_cast<double>(events.load());
    }
}
BENCHMARK(BM_HostingWindow)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// VELOTRIX_BENCH_REAL_SIZES=1 adds the window's run with an 8 MiB scene and a 2 MiB frame a chunk
// (10 GB through loopback: a few minutes).
int main(int argc, char** argv) {
    if (const char* real = ::getenv("VELOTRIX_BENCH_REAL_SIZES"); real && std::string(real) == "1")
        benchmark::RegisterBenchmark("BM_HostingWindow", BM_HostingWindow)
            ->Arg(static_cast<std::int64_t>(Sizes::Real))
            ->Iterations(1)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
