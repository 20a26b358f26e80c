// The window against a minimal WebKitGTK program, side by side (run under xvfb-run):
//   FirstScript  process start → the entry page's first script
//   RoundTrip    1,000 awaited calls from the page: `invoke` of a trivial command vs a raw
//                script message echoed by the minimal program
//   RestingRss   resident memory of the program and its web processes, 3 s after start
//   StrippedSize the stripped executable with the UI embedded
// Both programs load the same page from a loopback server and report back to it. The program runs
// twice: in its own web view, and as a browser window (Chromium in its app mode over the loopback
// bridge, `--browser-window`). Arguments: 0 the minimal program, 1 the web view, 2 the browser window.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* page = R"HTML(<!doctype html><html><head><title>bench</title><script>
const reporter = 'REPORTER_ORIGIN';
fetch(reporter + '/first', {method: 'POST', mode: 'no-cors'});
const mode = location.search.slice(1);
async function roundTrips() {
  const desktop = window.velotrix && window.velotrix.isDesktop;
  const args = {vendor: 'nvidia', name: 'NVIDIA GeForce RTX 4090', idleHours: 8, demand: 2, earlyBird: false};
  const call = desktop ? () => window.velotrix.invoke('estimate_earnings', args)
                       : () => window.webkit.messageHandlers.bench.postMessage('ping');
  for (let i = 0; i < 50; i++) await call();
  const t0 = performance.now();
  for (let i = 0; i < 1000; i++) await call();
  const ms = performance.now() - t0;
  fetch(reporter + '/result', {method: 'POST', mode: 'no-cors', body: String(ms)});
}
if (mode === 'roundtrip') addEventListener('load', () => roundTrips());
</script></head><body>bench</body></html>)HTML";

// A loopback server that serves the page and notes what it reports.
class Reporter {
public:
    Reporter() {
        server_.Get("/bench.html", [this](const httplib::Request&, httplib::Response& res) {
            std::string text = page;
            const std::string marker = "REPORTER_ORIGIN";
            text.replace(text.find(marker), marker.size(), "http://127.0.0.1:" + std::to_string(port_));
            res.set_content(text, "text/html");
        });
        server_.Post("/first", [this](const httplib::Request&, httplib::Response&) { note("first", ""); });
        server_.Post("/result", [this](const httplib::Request& req, httplib::Response&) { note("result", req.body); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Reporter() {
        server_.stop();
        thread_.join();
    }
    std::string url(const char* mode) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/bench.html?" + mode;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        notes_.clear();
    }
    // Waits for a report; answers when it arrived and what it said.
    std::optional<std::pair<Clock::time_point, std::string>> wait(const std::string& key, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return notes_.contains(key); })) return std::nullopt;
        return notes_[key];
    }

private:
    void note(const std::string& key, std::string body) {
        std::lock_guard lock(mutex_);
        notes_.emplace(key, std::make_pair(Clock::now(), std::move(body)));
        changed_.notify_all();
    }
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::pair<Clock::time_point, std::string>> notes_;
};

Reporter& reporter() {
    static Reporter r;
    return r;
}

enum class Program { Minimal, Velotrix, BrowserWindow };

fs::path scratch() {
    static fs::path dir = [] {
        auto d = fs::temp_directory_path() / ("vx-bench-" + std::to_string(::getpid()));
        for (const char* sub : {"run", "home", "data", "cache", "config"}) fs::create_directories(d / sub);
        fs::permissions(d / "run", fs::perms::owner_all, fs::perm_options::replace);
        return d;
    }();
    return dir;
}

velotrix::platform::Process launch(Program program, const char* mode) {
    velotrix::platform::ProcessOptions o;
    o.out = velotrix::platform::Stream::Discard;
    o.err = velotrix::platform::Stream::Discard;
    auto dir = scratch();
    o.env = {{"XDG_RUNTIME_DIR", (dir / "run").string()},    {"HOME", (dir / "home").string()},
             {"XDG_DATA_HOME", (dir / "data").string()},     {"XDG_CACHE_HOME", (dir / "cache").string()},
             {"XDG_CONFIG_HOME", (dir / "config").string()}, {"NO_AT_BRIDGE", "1"}};
    if (program == Program::Minimal) {
        o.argv = {MINIMAL_WEBVIEW, reporter().url(mode)};
    } else {
        o.argv = {VELOTRIX_EXE};
        o.env.emplace_back("VELOTRIX_DEV_URL", reporter().url(mode));
    }
    if (program == Program::BrowserWindow) {
        // Chromium as root needs its sandbox off; its profile is kept between runs, as a user's is.
        auto browser = dir / "browser.sh";
        std::ofstream(browser) << "#!/bin/sh\nexec /usr/bin/chromium --no-sandbox --disable-gpu \"$@\"\n";
        fs::permissions(browser, fs::perms::owner_all);
        o.argv.push_back("--browser-window");
        o.env.emplace_back("VELOTRIX_BROWSER", browser.string());
    }
    auto p = velotrix::platform::Process::start(o);
    if (!p) throw std::runtime_error(p.error());
    return std::move(*p);
}

// Every running process with its parent, from /proc.
std::map<int, int> process_parents() {
    std::map<int, int> parent;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        int pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    return parent;
}

// The root and every process below it.
std::vector<int> process_tree(int root) {
    auto parent = process_parents();
    std::vector<int> tree;
    for (auto [pid, _] : parent) {
        int p = pid;
        while (p > 1 && p != root) p = parent.contains(p) ? parent[p] : 0;
        if (p == root) tree.push_back(pid);
    }
    return tree;
}

// The program and every process it started (the web and network processes).
std::uint64_t tree_rss_kib(int root) {
    std::uint64_t total = 0;
    for (int pid : process_tree(root)) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("VmRSS:")) total += std::stoull(line.substr(6));
    }
    return total;
}

// Ends the program and everything it started (a browser outlives a killed parent otherwise).
void end(velotrix::platform::Process& p) {
    for (int pid : process_tree(p.pid()))
        if (pid != p.pid()) ::kill(pid, SIGKILL);
    p.kill();
    (void)p.wait();
}

void BM_FirstScript(benchmark::State& state) {
    auto program = static_cast<Program>(state.range(0));
    for (auto _ : state) {
        reporter().reset();
        auto started = Clock::now();
        auto p = launch(program, "first");
        auto first = reporter().wait("first", std::chrono::seconds(30));
        if (!first) {
            state.SkipWithError("the page never ran its first script");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(first->first - started).count());
        end(p);
    }
}
BENCHMARK(BM_FirstScript)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("velotrix")
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

void BM_RoundTrip(benchmark::State& state) {
    auto program = static_cast<Program>(state.range(0));
    for (auto _ : state) {
        reporter().reset();
        auto p = launch(program, "roundtrip");
        auto result = reporter().wait("result", std::chrono::seconds(60));
        if (!result) {
            state.SkipWithError("the page never reported its round trips");
            return;
        }
        double ms = std::stod(result->second);
        state.SetIterationTime(ms / 1000.0);
        state.counters["us_per_call"] = ms;  // 1,000 calls: ms in total = µs per call
        end(p);
    }
}
BENCHMARK(BM_RoundTrip)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("velotrix")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_RestingRss(benchmark::State& state) {
    auto program = static_cast<Program>(state.range(0));
    for (auto _ : state) {
        reporter().reset();
        auto p = launch(program, "first");
        if (!reporter().wait("first", std::chrono::seconds(30))) {
            state.SkipWithError("the page never loaded");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        state.counters["rss_MiB"] = static_cast<double>(tree_rss_kib(p.pid())) / 1024.0;
        state.SetIterationTime(1);
        end(p);
    }
}
BENCHMARK(BM_RestingRss)->Arg(0)->Arg(1)->Arg(2)->ArgName("velotrix")->UseManualTime()->Iterations(1);

void BM_StrippedSize(benchmark::State& state) {
    auto copy = scratch() / "velotrix.stripped";
    for (auto _ : state) {
        fs::copy_file(VELOTRIX_EXE, copy, fs::copy_options::overwrite_existing);
        auto stripped = velotrix::platform::run({.argv = {"strip", copy.string()}});
        if (!stripped || !stripped->status.success()) {
            state.SkipWithError("strip failed");
            return;
        }
        state.counters["stripped_MiB"] = static_cast<double>(fs::file_size(copy)) / (1024.0 * 1024.0);
        state.counters["unstripped_MiB"] = static_cast<double>(fs::file_size(VELOTRIX_EXE)) / (1024.0 * 1024.0);
    }
}
BENCHMARK(BM_StrippedSize)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
