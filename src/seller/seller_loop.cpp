#include "seller/seller_loop.hpp"

#include <cstdio>
#include <expected>
#include <iostream>
#include <optional>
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

constexpr auto heartbeat_interval = std::chrono::seconds(30);
constexpr auto idle_poll_interval = std::chrono::seconds(2);
constexpr std::chrono::milliseconds poll_timeout{30000};

struct Options {
    std::string api;
    std::string token;
    std::string work;
    bool once = false;
    bool help = false;
};

constexpr const char* usage =
    "usage: velotrix seller --api URL --work DIR [--token -] [--once]\n"
    "The access token comes from the environment variable VELOTRIX_TOKEN, or with --token -\n"
    "from the first line of standard input. --token TOKEN works too, but a command line is\n"
    "visible to every user of this machine (ps), and so is the token on it.\n";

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
        if (arg != "--api" && arg != "--token" && arg != "--work")
            return std::unexpected("unknown argument: " + std::string(arg));
        if (i + 1 >= argc) return std::unexpected(std::string(arg) + " needs a value");
        std::string value = argv[++i];
        if (arg == "--api") options.api = std::move(value);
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

struct Assignment {
    matching::ChunkAssignment chunk;
    std::string sceneName;
};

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
    auto answer = json::parse(response->body);
    if (!answer) return std::unexpected(path + ": " + answer.error());
    json::ObjectReader reader(*answer, "an assignment answer");
    if (!reader) return std::unexpected(path + ": " + reader.error());
    auto assignment = reader.required<matching::ChunkAssignment>("assignment");
    if (!assignment) return std::unexpected(path + ": " + assignment.error());
    auto scene = reader.required<std::string>("sceneName");
    if (!scene) return std::unexpected(path + ": " + scene.error());
    return std::optional<Assignment>{Assignment{std::move(*assignment), std::move(*scene)}};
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
void idle_wait(const platform::StopRequests& stop, Clock::duration how_long) {
    const auto until = Clock::now() + how_long;
    while (!stop.requested() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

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

    auto registration = register_seller(options->api, options->token);
    if (registration.ok) {
        std::cout << "registered " << machine_id() << " as seller " << printable(registration.sellerId.value_or("-"))
                  << " with " << printable(registration.gpu.value_or("-")) << std::endl;
    } else {
        // The marketplace may know this machine from before; keep asking for work.
        std::cerr << "seller: " << printable(registration.error.value_or("registration failed")) << std::endl;
    }

    std::optional<Clock::time_point> last_beat;
    while (!stop.requested()) {
        if (!last_beat || Clock::now() - *last_beat >= heartbeat_interval) {
            if (!seller_heartbeat(options->api, options->token, false))
                std::cerr << "seller: heartbeat was not taken" << std::endl;
            last_beat = Clock::now();
        }
        auto next = next_assignment(*options);
        if (!next) {
            std::cerr << "seller: " << printable(next.error()) << std::endl;
            if (options->once) return 1;
            idle_wait(stop, idle_poll_interval);
            continue;
        }
        if (!*next) {
            if (options->once) return 0;
            idle_wait(stop, idle_poll_interval);
            continue;
        }
        const Assignment& assignment = **next;
        auto outcome =
            process_chunk_cmd(options->api, options->token, assignment.chunk, options->work, assignment.sceneName);
        report_chunk(assignment, outcome);
    }
    std::cout << "seller stopped" << std::endl;
    return 0;
}

}  // namespace velotrix::seller
