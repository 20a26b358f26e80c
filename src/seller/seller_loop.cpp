/*
 * Turns the headless seller's command line into LoopSettings and drives a SellerLoop with them
 * until it finishes or a signal asks it to stop. Options are filled in layers: built-in defaults,
 * then the rules kept for --account, then the flags in the order given, so a later layer wins. The
 * token is read last, once the flags have been checked, and a bad command line ends with status 2
 * before any loop exists. After that the calling thread only waits: it passes a stop request on,
 * and the exit status is the loop's own.
 */
#include "seller/seller_loop.hpp"

#include <charconv>
#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "marketplace/marketplace.hpp"
#include "platform/accounts.hpp"
#include "platform/process.hpp"
#include "platform/stop.hpp"
#include "platform/sysinfo.hpp"
#include "seller/hosting_commands.hpp"

namespace velotrix::seller {
namespace {

constexpr int default_heartbeat_seconds = 30;

// What the command line yields. With help set the rest may be incomplete, because parsing stops
// there: work can be empty and the token has not been read.
struct Options {
    std::string api;
    std::string token;
    std::string work;
    int heartbeatSeconds = default_heartbeat_seconds;
    bool once = false;
    IdleRule idle;
    SharingRules sharing;
    bool help = false;
};

// Goes to standard error after a complaint and to standard output for --help. The tests look for
// its first line and a few phrases, and the defaults named here must be kept in step with IdleRule
// and SharingRules.
constexpr const char* usage =
    "usage: velotrix seller --api URL --work DIR [--token -] [--heartbeat-seconds N] [--once]\n"
    "                       [--idle-only [--idle-minutes N]] [--schedule HOURS]\n"
    "                       [--on-battery pause|share] [--gpus LIST] [--account ID]\n"
    "The access token comes from the environment variable VELOTRIX_TOKEN, or with --token -\n"
    "from the first line of standard input. --token TOKEN works too, but a command line is\n"
    "visible to every user of this machine (ps), and so is the token on it.\n"
    "SIGINT or SIGTERM abandons the chunk in hand: its render is ended, it is not reported, and the\n"
    "marketplace hands it out again; the seller exits within a few seconds. Chunk folders left in\n"
    "DIR by an earlier run are removed at start.\n"
    "--idle-only takes a new chunk only once keyboard and mouse have been left alone for N minutes\n"
    "(--idle-minutes, 5 by default) and no other program keeps the GPU busy; a chunk in hand goes on\n"
    "when the user comes back, and the heartbeats say \"paused\" meanwhile. Where the session cannot\n"
    "tell how long it has been idle, --idle-only takes no work at all.\n"
    "--schedule takes new chunks only in the hours given, in this machine's local time: entries\n"
    "\"DAYS HH:MM-HH:MM ...\" separated by \";\", DAYS a day (mon ... sun), a range (mon-fri) or a\n"
    "list (sat,sun); a span that ends at or before its start runs past midnight and belongs to the\n"
    "day it starts, e.g. \"mon-fri 22:00-08:00; sat,sun 00:00-24:00\". \"always\" (the default)\n"
    "shares every hour.\n"
    "--on-battery pause (the default) takes no new chunk while the machine runs on its battery;\n"
    "where that cannot be told, it is taken to run on mains. --on-battery share ignores the battery.\n"
    "--gpus renders only on the cards listed by their nvidia-smi index (\"0,2\"); \"all\" (the\n"
    "default) uses every card.\n"
    "--account takes the idle rule and these rules as the window keeps them for that signed-in\n"
    "account (its hosting.json); flags given as well change them for this run only.\n"
    "A chunk in hand always goes on when a rule stops new work.\n";

// --token -, or the environment when no --token is given: the two forms no other user can read.
std::expected<std::string, std::string> access_token(const std::optional<std::string>& token_arg) {
    // An explicit "-" settles the matter: an empty line is an error and does not fall back to
    // VELOTRIX_TOKEN, so a broken pipe cannot silently pick another token.
    if (token_arg == "-") {
        std::string line;
        std::getline(std::cin, line);
        // getline removes the newline but leaves the carriage return of a CRLF line, which would
        // otherwise become part of the token.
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

// --schedule, --on-battery and --gpus into `rules`; the complaint when the value is not one.
std::optional<std::string> sharing_option(std::string_view flag, const std::string& value, SharingRules& rules) {
    if (flag == "--schedule") {
        // Spells out the default, which is needed to clear a schedule that --account brought in.
        if (value == "always") {
            rules.schedule.reset();
            return std::nullopt;
        }
        auto schedule = parse_schedule(value);
        if (!schedule) return "--schedule: " + schedule.error();
        rules.schedule = std::move(*schedule);
        return std::nullopt;
    }
    if (flag == "--on-battery") {
        if (value != "pause" && value != "share") return std::string("--on-battery needs pause or share");
        rules.pauseOnBattery = value == "pause";
        return std::nullopt;
    }
    // The caller sends only three flags here, so what remains is --gpus. "all" parses to the empty
    // list, which stands for every card.
    auto gpus = parse_gpu_list(value);
    if (!gpus) return std::string("--gpus needs \"all\" or distinct card indices from 0 to 63, such as 0,2");
    rules.gpus = std::move(*gpus);
    return std::nullopt;
}

// --account ID: the rules the window keeps for that account, read before the other flags so that
// those given change them.
std::optional<std::string> account_rules(int argc, char** argv, Options& options) {
    // The bound keeps argv[i + 1] a real argument; a trailing --account is left for parse_options
    // to report as lacking its value. Given twice, the later account's rules replace the earlier
    // ones.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) != "--account") continue;
        auto file = platform::account_file(platform::app_data_dir(), argv[i + 1], "hosting.json");
        if (!file) return "--account: " + file.error();
        const HostingSettings kept = read_hosting_settings(*file);
        // busyPercent is not taken over and keeps its default of 40. The sharing rules are copied
        // whole, the host's own pause included.
        options.idle.idleOnly = kept.idleOnly;
        options.idle.idleMinutes = kept.idleMinutes;
        options.sharing = kept.sharing;
    }
    return std::nullopt;
}

// The default address and the account's rules must go in before the loop over the flags, or they
// would overwrite what was given. A bad --account is therefore reported even when --help stands
// beside it.
std::expected<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    options.api = marketplace::default_api_base();
    if (auto bad = account_rules(argc, argv, options)) return std::unexpected(*bad);
    // Kept apart from Options because access_token must know whether --token was given at all, not
    // just whether it is empty.
    std::optional<std::string> token_arg;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Returns at once, so help needs neither --work nor a token, and later arguments are not
        // looked at.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        }
        if (arg == "--once") {
            options.once = true;
            continue;
        }
        if (arg == "--idle-only") {
            options.idle.idleOnly = true;
            continue;
        }
        // The name is checked before the value, so an unknown last word is called unknown rather
        // than lacking a value. A new flag with a value belongs both here and in the chain below,
        // whose last branch takes whatever is left as the token.
        if (arg != "--api" && arg != "--token" && arg != "--work" && arg != "--heartbeat-seconds" &&
            arg != "--idle-minutes" && arg != "--schedule" && arg != "--on-battery" && arg != "--gpus" &&
            arg != "--account")
            return std::unexpected("unknown argument: " + std::string(arg));
        if (i + 1 >= argc) return std::unexpected(std::string(arg) + " needs a value");
        std::string value = argv[++i];
        if (arg == "--account") continue;  // read first
        if (arg == "--schedule" || arg == "--on-battery" || arg == "--gpus") {
            if (auto bad = sharing_option(arg, value, options.sharing)) return std::unexpected(*bad);
        } else if (arg == "--heartbeat-seconds") {
            int n = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // from_chars stops at the first character it cannot use, so "30s" would pass as 30
            // without the check on end. A number too large for int is caught through ec.
            if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 3600)
                return std::unexpected("--heartbeat-seconds needs a number of seconds from 1 to 3600");
            options.heartbeatSeconds = n;
        } else if (arg == "--idle-minutes") {
            int n = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 1440)
                return std::unexpected("--idle-minutes needs a number of minutes from 1 to 1440");
            options.idle.idleMinutes = n;
        } else if (arg == "--api")
            options.api = std::move(value);
        else if (arg == "--work")
            options.work = std::move(value);
        else
            token_arg = std::move(value);
    }
    // Comes before the token, so that a forgotten --work is reported without first waiting for a
    // line on standard input.
    if (options.work.empty()) return std::unexpected("--work is required");
    auto token = access_token(token_arg);
    if (!token) return std::unexpected(token.error());
    options.token = std::move(*token);
    return options;
}

}  // namespace

int run_seller_loop(int argc, char** argv) {
    return run_seller_loop(
        argc, argv, RuleSources{desktop_idle_source(), nvidia_smi_load(), system_power_source(), system_local_clock()});
}

// The clock is still the system's, so a schedule given to this form is judged by the real local
// hour.
int run_seller_loop(int argc, char** argv, std::shared_ptr<IdleSource> idle, std::shared_ptr<GpuLoad> gpu) {
    return run_seller_loop(argc, argv, RuleSources{std::move(idle), std::move(gpu), nullptr, system_local_clock()});
}

int run_seller_loop(int argc, char** argv, RuleSources sources) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << "seller: " << options.error() << "\n" << usage;
        return 2;
    }
    if (options->help) {
        std::cout << usage;
        return 0;
    }
    // Declared before the loop and so destroyed after it: signals are looked after for as long as
    // the loop lives.
    platform::StopRequests stop;
    LoopSettings settings;
    settings.api = options->api;
    settings.token = options->token;
    settings.work = options->work;
    settings.heartbeatSeconds = options->heartbeatSeconds;
    settings.once = options->once;
    settings.idle = options->idle;
    settings.sharing = options->sharing;
    LoopHooks hooks;
    // std::endl flushes, so a program reading the output through a pipe gets each line as it is
    // written.
    hooks.out = [](const std::string& line) { std::cout << line << std::endl; };
    hooks.err = [](const std::string& line) { std::cerr << line << std::endl; };
    SellerLoop loop(std::move(settings), std::move(sources), std::move(hooks));
    loop.start();
    // A signal is noticed within about 50 ms. request_stop can be called on several passes before
    // finished() holds, so it has to bear repetition.
    while (!loop.finished()) {
        if (stop.requested()) loop.request_stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The loop has already finished here, so no further time is granted for the stop.
    loop.stop(std::chrono::milliseconds(0));
    return loop.exit_code();
}

}  // namespace velotrix::seller
