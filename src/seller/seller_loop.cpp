#include "seller/seller_loop.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "marketplace/marketplace.hpp"
#include "matching/render.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/stop.hpp"
#include "seller/chunk.hpp"
#include "seller/registration.hpp"

namespace velotrix::seller {
namespace {

using Clock = std::chrono::steady_clock;

namespace fs = std::filesystem;

constexpr int default_heartbeat_seconds = 30;
constexpr auto idle_poll_interval = std::chrono::seconds(2);
constexpr std::chrono::milliseconds poll_timeout{30000};
// Waits after failures: from one second, doubling, at most a minute.
constexpr std::chrono::milliseconds first_retry{1000};
constexpr std::chrono::milliseconds retry_cap{60000};
// Tries of each step of a chunk (chunk.hpp) before it counts as failed.
constexpr int chunk_step_attempts = 5;
constexpr int register_attempts = 5;
// How long a stopped seller waits for the chunk in hand to give up after its render was ended.
constexpr auto abandon_grace = std::chrono::seconds(5);

// The loop's stop requests (SIGINT/SIGTERM, or Ctrl+C on Windows), readable from its threads.
std::atomic<const platform::StopRequests*> stop_source{nullptr};
bool stop_requested() {
    const auto* stop = stop_source.load();
    return stop && stop->requested();
}

struct Options {
    std::string api;
    std::string token;
    std::string work;
    int heartbeatSeconds = default_heartbeat_seconds;
    bool once = false;
    bool help = false;
};

constexpr const char* usage =
    "usage: velotrix seller --api URL --work DIR [--token -] [--heartbeat-seconds N] [--once]\n"
    "The access token comes from the environment variable VELOTRIX_TOKEN, or with --token -\n"
    "from the first line of standard input. --token TOKEN works too, but a command line is\n"
    "visible to every user of this machine (ps), and so is the token on it.\n"
    "SIGINT or SIGTERM abandons the chunk in hand: its render is ended, it is not reported, and the\n"
    "marketplace hands it out again; the seller exits within a few seconds. Chunk folders left in\n"
    "DIR by an earlier run are removed at start.\n";

// --token -, or the environment when no --token is given: the two forms no other user can read.
std::expected<std::string, std::string> access_token(const std::optional<std::string>& token_arg) {
    if (token_arg == "-") {
        std::string line;
        std::getline(std::cin, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) return std::unexpected("--token -: no token on standard input");
        return line;
    }
    if (token_arg) {
        if (token_arg->empty()) return std::unexpected("--token is empty");
        return *token_arg;
    }
    auto from_env = platform::env_var("VELOTRIX_TOKEN");
    if (!from_env || from_env->empty()) return std::unexpected("no access token: set VELOTRIX_TOKEN or use --token -");
    return *from_env;
}

std::expected<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    options.api = marketplace::default_api_base();
    std::optional<std::string> token_arg;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        }
        if (arg == "--once") {
            options.once = true;
            continue;
        }
        if (arg != "--api" && arg != "--token" && arg != "--work" && arg != "--heartbeat-seconds")
            return std::unexpected("unknown argument: " + std::string(arg));
        if (i + 1 >= argc) return std::unexpected(std::string(arg) + " needs a value");
        std::string value = argv[++i];
        if (arg == "--heartbeat-seconds") {
            int n = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 3600)
                return std::unexpected("--heartbeat-seconds needs a number of seconds from 1 to 3600");
            options.heartbeatSeconds = n;
        } else if (arg == "--api") options.api = std::move(value);
        else if (arg == "--work") options.work = std::move(value);
        else token_arg = std::move(value);
    }
    if (options.work.empty()) return std::unexpected("--work is required");
    auto token = access_token(token_arg);
    if (!token) return std::unexpected(token.error());
    options.token = std::move(*token);
    return options;
}

// Texts from the network go to a terminal: control characters could rewrite it.
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '\n')
            out += " / ";
        else if (u < 0x20 || u == 0x7F)
            out += '?';
        else
            out += c;
    }
    return out;
}

std::string one_decimal(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}

using Assignment = AssignmentAnswer;

// nullopt: nothing to do right now.
std::expected<std::optional<Assignment>, std::string> next_assignment(const Options& options) {
    const std::string path = "/sellers/assignments/next";
    platform::HttpRequest request;
    request.url = marketplace::join_url(options.api, path);
    request.headers = {{"authorization", marketplace::bearer(options.token)}};
    request.timeout = poll_timeout;
    auto response = platform::http_send(request);
    if (!response) return std::unexpected(response.error());
    if (response->status == 204) return std::optional<Assignment>{};
    if (response->status < 200 || response->status > 299)
        return std::unexpected(path + " -> " + platform::status_text(response->status));
    auto decoded = decode_assignment(response->body);
    if (!decoded) return std::unexpected(path + ": " + decoded.error());
    return std::optional<Assignment>{std::move(*decoded)};
}

void report_chunk(const Assignment& a, const ChunkOutcome& outcome) {
    std::string line = "chunk " + printable(a.chunk.jobId) + "/" + printable(a.chunk.chunkSk) + " frames " +
                       std::to_string(a.chunk.unitStart) + "-" + std::to_string(a.chunk.unitEnd) + ": " +
                       (outcome.ok ? "ok" : "failed") + ", " + std::to_string(outcome.framesRendered) + " rendered, " +
                       std::to_string(outcome.framesUploaded) + " uploaded, " + one_decimal(outcome.seconds) + " s";
    if (outcome.error) line += ": " + printable(*outcome.error);
    std::cout << line << std::endl;
}

// Sleeps in short steps so a stop request is noticed quickly.
void idle_wait(Clock::duration how_long) {
    const auto until = Clock::now() + how_long;
    while (!stop_requested() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

double random_unit() {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

void back_off(int attempt) { idle_wait(retry_delay(attempt, random_unit(), first_retry, retry_cap)); }

ChunkRetries chunk_retries() {
    ChunkRetries retries;
    retries.attempts = chunk_step_attempts;
    retries.wait = back_off;
    retries.stopping = [] { return stop_requested(); };
    return retries;
}

// Beats on its own thread, so a long render or a slow transfer never lets the marketplace think the
// machine is gone (and hand its chunk to another seller).
class Heartbeats {
public:
    explicit Heartbeats(const Options& options) : options_(options), thread_([this] { run(); }) {}
    ~Heartbeats() {
        quit_ = true;
        thread_.join();
    }
    Heartbeats(const Heartbeats&) = delete;
    Heartbeats& operator=(const Heartbeats&) = delete;

private:
    void run() {
        const auto interval = std::chrono::seconds(options_.heartbeatSeconds);
        auto next = Clock::now();
        do {
            if (Clock::now() >= next) {
                if (!seller_heartbeat(options_.api, options_.token, false))
                    std::cerr << "seller: heartbeat was not taken" << std::endl;
                next = Clock::now() + interval;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (!quit_ && !stop_requested());
    }
    const Options& options_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// Runs the chunk on a thread of its own while this one watches for a stop request. A stop ends the
// render (the chunk then stops without reporting) and waits a few seconds for the chunk to give up;
// nullopt when it was abandoned.
std::optional<ChunkOutcome> run_chunk(const Options& options, const Assignment& assignment) {
    struct Shared {
        std::mutex mutex;
        std::optional<ChunkOutcome> outcome;
        std::atomic<bool> done{false};
    };
    auto shared = std::make_shared<Shared>();
    const ChunkRetries retries = chunk_retries();
    // Copies: an abandoned chunk's thread outlives this call.
    std::thread worker([shared, retries, options, assignment] {
        auto outcome = process_chunk(options.api, options.token, assignment.chunk, options.work, assignment.sceneName, retries);
        std::lock_guard lock(shared->mutex);
        shared->outcome = std::move(outcome);
        shared->done = true;
    });
    std::optional<Clock::time_point> stopping_since;
    while (!shared->done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!stop_requested()) continue;
        if (!stopping_since) stopping_since = Clock::now();
        // Again on every turn: the chunk may start its render after the first sweep.
        platform::end_running_children();
        if (Clock::now() - *stopping_since > abandon_grace) {
            // The thread is stuck in a transfer; the process ends and takes it along.
            worker.detach();
            return std::nullopt;
        }
    }
    worker.join();
    std::lock_guard lock(shared->mutex);
    return shared->outcome;
}

}  // namespace

std::expected<AssignmentAnswer, std::string> decode_assignment(std::string_view body) {
    auto answer = json::parse(body);
    if (!answer) return std::unexpected(answer.error());
    json::ObjectReader reader(*answer, "an assignment answer");
    if (!reader) return std::unexpected(reader.error());
    auto assignment = reader.required<matching::ChunkAssignment>("assignment");
    if (!assignment) return std::unexpected(assignment.error());
    auto scene = reader.required<std::string>("sceneName");
    if (!scene) return std::unexpected(scene.error());
    return AssignmentAnswer{std::move(*assignment), std::move(*scene)};
}

std::chrono::milliseconds retry_delay(int attempt, double unit, std::chrono::milliseconds first,
                                      std::chrono::milliseconds cap) {
    double full = static_cast<double>(first.count());
    for (int i = 1; i < attempt && full < static_cast<double>(cap.count()); ++i) full *= 2;
    full = std::min(full, static_cast<double>(cap.count()));
    unit = std::clamp(unit, 0.0, 1.0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(full / 2 + full / 2 * unit));
}

bool is_chunk_folder_name(std::string_view name) {
    auto dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    return valid_chunk_key(name.substr(0, dot)) && valid_chunk_key(name.substr(dot + 1));
}

int remove_stale_chunk_folders(const std::string& work_dir) {
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(work_dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Only what this program names a chunk folder, and never through a link.
        if (!is_chunk_folder_name(it->path().filename().string())) continue;
        std::error_code kind_ec;
        if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
        std::error_code rm_ec;
        fs::remove_all(it->path(), rm_ec);
        if (!rm_ec) ++removed;
    }
    return removed;
}

int run_seller_loop(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << "seller: " << options.error() << "\n" << usage;
        return 2;
    }
    if (options->help) {
        std::cout << usage;
        return 0;
    }
    platform::StopRequests stop;
    stop_source = &stop;
    struct Forget {
        ~Forget() { stop_source = nullptr; }
    } forget;

    // A seller killed mid-chunk left its folders behind; the marketplace has handed those chunks
    // out again, so nothing in them is of use.
    if (int stale = remove_stale_chunk_folders(options->work); stale > 0)
        std::cout << "removed " << stale << " chunk folder(s) left by an earlier run" << std::endl;

    // Registering is how the marketplace learns that this machine started afresh and holds no chunk,
    // so a passing fault is waited out; a refusal is not.
    auto registration = register_seller(options->api, options->token);
    auto passing = [](const RegistrationOutcome& r) {
        const std::string text = r.error.value_or("");
        return r.gpu.has_value() && (!text.starts_with("register failed: ") || text.starts_with("register failed: 5") ||
                                     text.starts_with("register failed: 429"));
    };
    for (int attempt = 1; !registration.ok && passing(registration) && attempt < register_attempts && !stop_requested();
         ++attempt) {
        back_off(attempt);
        registration = register_seller(options->api, options->token);
    }
    if (registration.ok) {
        std::cout << "registered " << machine_id() << " as seller " << printable(registration.sellerId.value_or("-"))
                  << " with " << printable(registration.gpu.value_or("-")) << std::endl;
    } else {
        // The marketplace may know this machine from before; keep asking for work.
        std::cerr << "seller: " << printable(registration.error.value_or("registration failed")) << std::endl;
    }

    Heartbeats heartbeats(*options);
    int failures = 0;  // in a row: polls that failed or chunks that did not complete
    while (!stop_requested()) {
        auto next = next_assignment(*options);
        if (!next) {
            std::cerr << "seller: " << printable(next.error()) << std::endl;
            if (options->once) return 1;
            back_off(++failures);
            continue;
        }
        if (!*next) {
            if (options->once) return 0;
            failures = 0;
            idle_wait(idle_poll_interval);
            continue;
        }
        const Assignment& assignment = **next;
        auto outcome = run_chunk(*options, assignment);
        if (!outcome) {
            std::cout << "chunk " << printable(assignment.chunk.jobId) << "/" << printable(assignment.chunk.chunkSk)
                      << " abandoned" << std::endl;
            break;
        }
        report_chunk(assignment, *outcome);
        if (stop_requested()) break;
        if (outcome->error && valid_chunk_key(assignment.chunk.jobId) && valid_chunk_key(assignment.chunk.chunkSk)) {
            // The chunk stopped early and this seller has given up on it: say so, or its beats would
            // keep the chunk from every other seller.
            send_chunk_report(options->api, options->token, assignment.chunk, "rejected", chunk_retries());
        }
        if (outcome->ok) failures = 0;
        else back_off(++failures);
    }
    std::cout << "seller stopped" << std::endl;
    return 0;
}

}  // namespace velotrix::seller
