// Transfer speed and memory against a loopback storage server, beside the curl command-line tool
// moving the same file. Size: VELOTRIX_BENCH_BYTES (default 64 MiB; 1073741824 for 1 GiB).
// Peak memory is the process's high-water mark (server included), reported as peak_rss_mb.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "dispatch/events.hpp"
#include "transfer/transfer.hpp"

namespace {

namespace fs = std::filesystem;
using velotrix::transfer::download;
using velotrix::transfer::upload;

// Size of the file every benchmark moves. Text that does not start with a number parses as 0, and
// an unset variable gives 64 << 20 = 67108864.
std::uint64_t bench_bytes() {
    const char* v = std::getenv("VELOTRIX_BENCH_BYTES");
    return v ? std::strtoull(v, nullptr, 10) : (64ull << 20);
}

// Linux reports ru_maxrss in KiB, so dividing by 1024 gives MiB: 204800 becomes 200.0.
double peak_rss_mb(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Streams the source file out on GET and drops PUT bodies as they arrive.
class Loopback {
public:
    explicit Loopback(fs::path source) : source_(std::move(source)) {
        server_.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
            // The handler returns before the body is sent, so the provider lambda must own the
            // stream; the shared_ptr also keeps that lambda copyable.
            auto file = std::make_shared<std::ifstream>(source_, std::ios::binary);
            res.set_content_provider(fs::file_size(source_), "application/octet-stream",
                                     [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         // One 1 MiB buffer per server thread, reused between
                                         // calls, so serving a large file adds little to the
                                         // measured peak. httplib calls again with a higher offset
                                         // until the stated size has gone out.
                                         static thread_local std::vector<char> buf(1 << 20);
                                         file->seekg(static_cast<std::streamoff>(offset));
                                         std::size_t n = std::min(length, buf.size());
                                         file->read(buf.data(), static_cast<std::streamsize>(n));
                                         sink.write(buf.data(), static_cast<std::size_t>(file->gcount()));
                                         return file->gcount() > 0;
                                     });
        });
        server_.Put("/sink",
                    [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
                        std::uint64_t n = 0;
                        reader([&](const char*, std::size_t len) {
                            n += len;
                            return true;
                        });
                        // Size of the latest upload, not a running total. It is stored before the
                        // response goes out, so a client whose upload has returned reads its own
                        // count.
                        received_ = n;
                        res.status = 200;
                    });
        // Binding before the thread starts means port_ is final by the time url() can be called.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Loopback() {
        // listen_after_bind() returns only once the server is stopped, so the join has to come
        // second.
        server_.stop();
        thread_.join();
    }
    std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::uint64_t received() const { return received_; }

private:
    fs::path source_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<std::uint64_t> received_{0};
};

struct Fixture {
    fs::path dir;
    fs::path source;
    std::unique_ptr<Loopback> server;

    // The source must be complete and closed before the server exists, because each GET asks the
    // file system for its size.
    Fixture() {
        dir = fs::temp_directory_path() / ("velotrix_transfer_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        source = dir / "source.bin";
        std::ofstream out(source, std::ios::binary);
        std::vector<char> block(1 << 20);
        // Keeps bits 24 to 31 of the product, so the block is not one repeated byte: i = 1 gives
        // 0x9E, i = 2 gives 0x3C.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
        for (std::uint64_t left = bench_bytes(); left > 0;) {
            auto n = std::min<std::uint64_t>(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        out.close();
        server = std::make_unique<Loopback>(source);
    }
    ~Fixture() {
        // The server goes first so that no request still has the source open when the folder is
        // removed.
        server.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Built on first use and shared by the benchmarks. Each one calls this before its timed loop, so
// writing the source file is not measured.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void run_curl(std::vector<std::string> argv) {
    velotrix::platform::ProcessOptions options;
    options.argv = std::move(argv);
    options.out = velotrix::platform::Stream::Discard;
    options.err = velotrix::platform::Stream::Discard;
    auto output = velotrix::platform::run(options);
    // With -f curl exits non-zero on an HTTP error status, so a refused transfer ends the run here
    // instead of being timed as a fast one.
    if (!output || !output->status.success()) std::abort();
}

// rss_of is RUSAGE_SELF for transfers made in this process and RUSAGE_CHILDREN for curl, where the
// figure is that of the largest child waited for so far. Bytes are summed over iterations: 3
// rounds of 64 MiB count as 192 MiB.
void finish(benchmark::State& state, int rss_of) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
    state.counters["peak_rss_mb"] = peak_rss_mb(rss_of);
    state.counters["file_mb"] = static_cast<double>(bench_bytes()) / (1 << 20);
}

void BM_DownloadTransfer(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto outcome = download(f.server->url("/big"), f.dir / "down.bin");
        if (!outcome.ok || outcome.bytes != bench_bytes()) state.SkipWithError("download failed");
    }
    finish(state, RUSAGE_SELF);
}

void BM_DownloadCurl(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) run_curl({"curl", "-sf", "-o", (f.dir / "curl.bin").string(), f.server->url("/big")});
    finish(state, RUSAGE_CHILDREN);
}

void BM_UploadTransfer(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto outcome = upload(f.source, f.server->url("/sink"));
        if (!outcome.ok || f.server->received() != bench_bytes()) state.SkipWithError("upload failed");
    }
    finish(state, RUSAGE_SELF);
}

// The same upload with progress reported as the render client does: paced, each report built as
// the event payload and handed to an event sink. Peak memory is the process's high-water mark so
// far, so a streamed upload leaves it where the plain upload left it.
void BM_UploadTransferWithProgress(benchmark::State& state) {
    auto& f = fixture();
    std::uint64_t events = 0;
    velotrix::dispatch::set_event_sink([&](const std::string&, const velotrix::json::Json&) { ++events; });
    for (auto _ : state) {
        // A new pacer for each upload, so pacing does not carry over from the round before.
        velotrix::dispatch::ProgressPacer pacer;
        velotrix::transfer::TransferOptions options;
        options.on_progress = [&](std::uint64_t sent, std::uint64_t total) {
            if (!pacer.due(sent, total)) return;
            velotrix::dispatch::emit_event(
                "render-progress",
                {{"jobId", "job-1"}, {"phase", "upload"}, {"done", sent}, {"total", total}, {"bytes", sent}});
        };
        auto outcome = upload(f.source, f.server->url("/sink"), options);
        if (!outcome.ok || f.server->received() != bench_bytes()) state.SkipWithError("upload failed");
    }
    // The sink refers to the local counter, so it must be replaced before this function returns.
    velotrix::dispatch::set_event_sink(nullptr);
    // Average per upload: 30 events over 3 iterations show as 10.
    state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
    finish(state, RUSAGE_SELF);
}

void BM_UploadCurl(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) run_curl({"curl", "-sf", "-T", f.source.string(), f.server->url("/sink")});
    finish(state, RUSAGE_CHILDREN);
}

// Wall time is used because much of the work happens in server threads or in a curl process, which
// this thread's CPU time would miss. Order matters for memory: the high-water mark never falls, so
// the progress variant has to follow the plain upload it is compared with.
BENCHMARK(BM_DownloadTransfer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DownloadCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UploadTransfer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UploadTransferWithProgress)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UploadCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
