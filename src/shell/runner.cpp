/*
 * Runs one command from the command line and formats its progress for a terminal. The arguments
 * become a JSON object, the command table runs the named command, and the result goes to stdout or
 * the error to stderr. While the command runs on a terminal, an event sink turns each payload into
 * a line of text through the size, time and count helpers. The sink refers to local variables of
 * the run, so it is removed before the run returns.
 */
#include "shell/runner.hpp"

#include <iostream>
#include <iterator>
#include <string>

#include <cstdio>

#include "common/json_fields.hpp"
#include "platform/files.hpp"
#include "shell/commands.hpp"
#include "dispatch/events.hpp"

namespace velotrix::shell {

// The same as the manual page (packaging/velotrix.1); the package check compares the two.
const char* usage_text() {
    return "usage: velotrix [LINK]                open the window; a velotrix:// LINK goes to the running copy\n"
           "       velotrix invoke NAME [ARGS]    run one command; ARGS is a JSON object, or - to read it from stdin\n"
           "       velotrix seller --api URL --work DIR [--token -] [--heartbeat-seconds N]\n"
           "                       [--idle-only [--idle-minutes N]] [--schedule HOURS]\n"
           "                       [--on-battery pause|share] [--gpus LIST] [--account ID] [--once]\n"
           "                                      render assigned chunks as a seller until interrupted\n"
           "       velotrix --browser-window      open the window as a browser's app window (see VELOTRIX_BROWSER)\n"
           "       velotrix --hidden              start in the status icon, sharing as the switch was left (at login)\n"
           "       velotrix --version             print the version\n"
           "       velotrix --help                print this help (also -h)\n"
           "\n"
           "environment:\n"
           "  VELOTRIX_BLENDER        the Blender program (else found on PATH and in its usual places)\n"
           "  VELOTRIX_WORKER_IMAGE   the Docker image of the locked-down render worker\n"
           "  VELOTRIX_WS_URL         the dispatch WebSocket address handed to the notebook kernel agent\n"
           "  VELOTRIX_API_BASE       the marketplace API address of velotrix seller without --api\n"
           "  VELOTRIX_TOKEN          the access token of velotrix seller (or --token - from stdin)\n"
           "  VELOTRIX_BROWSER        the browser of --browser-window (else chromium; on Windows, of the window: else "
           "Edge)\n"
           "  VELOTRIX_HOSTING        1: the window's System screen shares this GPU as a seller\n"
           "\n"
           "exit status: 0 success, 1 the command failed (its text on stderr), 2 a command line not understood\n"
           "See velotrix(1).\n";
}

namespace {
// Used for commands whose lifetime is Program: a one-shot run would end right after starting their
// session.
std::string lives_on_text(std::string_view name) {
    return "velotrix invoke: " + std::string(name) +
           " starts a session that lives as long as the program; start it from the Velotrix window";
}
// Divides by 1024 until the value is below 1024 or TiB is reached, so larger sizes stay in TiB.
// 1536 bytes gives "1.5 KiB"; plain bytes are shown without a decimal.
std::string size_text(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    else
        std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    return text;
}

// Rounds to the nearest second first, then shows at most two units: 253.4 becomes 253 and reads
// "4m 13s". From one hour on the seconds are dropped, so 3725 reads "1h 2m".
std::string time_text(double seconds) {
    auto n = static_cast<long long>(seconds + 0.5);
    if (n < 60) return std::to_string(n) + "s";
    if (n < 3600) return std::to_string(n / 60) + "m " + std::to_string(n % 60) + "s";
    return std::to_string(n / 3600) + "h " + std::to_string(n % 3600 / 60) + "m";
}

// A missing key, or a value not stored as an unsigned number, counts as 0. Callers treat 0 as "not
// known" and leave out the parts that depend on it.
std::uint64_t count_of(const json::Json& payload, const char* key) {
    const json::Json* v = json::member(payload, key);
    return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

}  // namespace

// An empty result means there is nothing to show, and the sink in run_invoke then leaves the
// current line as it is.
std::string progress_line(const json::Json& payload, std::chrono::steady_clock::duration elapsed) {
    const auto given = json::string_member(payload, "phase");
    if (!given) return {};
    const std::string& phase = *given;
    // Packing has no measure of its own: it starts, then it is done.
    if (phase == "pack")
        return count_of(payload, "done") > 0 ? "packed the scene's files" : "packing the scene's files";
    // For downloads done and total count frames and bytes holds the amount transferred; for other
    // phases done and total are themselves sizes in bytes. The speed is taken from bytes in both
    // cases.
    const std::uint64_t done = count_of(payload, "done");
    const std::uint64_t total = count_of(payload, "total");
    const std::uint64_t bytes = count_of(payload, "bytes");
    const bool frames = phase == "download";
    std::string line =
        frames ? phase + " " + std::to_string(done) + "/" + std::to_string(total) + " frames"
               : phase + " " + size_text(static_cast<double>(done)) + "/" + size_text(static_cast<double>(total));
    // The check avoids a division by zero. Integer division rounds down, so 12 of 1000 shows 1%
    // and 100% appears only once done reaches total.
    if (total > 0) line += " " + std::to_string(done * 100 / total) + "%";
    if (frames) line += " · " + size_text(static_cast<double>(bytes));
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (seconds > 0 && bytes > 0) line += " · " + size_text(static_cast<double>(bytes) / seconds) + "/s";
    // Assumes the remaining units take as long as the finished ones: 250 of 1000 frames after 120
    // s gives 120 * 750 / 250 = 360 s, shown as "6m 0s left". Needs done above 0 for the division
    // and total above done for the unsigned subtraction.
    if (seconds > 0 && done > 0 && total > done)
        line += " · " + time_text(seconds * static_cast<double>(total - done) / static_cast<double>(done)) + " left";
    return line;
}

int run_invoke(int argc, char** argv) {
    // argc includes "invoke" itself, so 2 means a name alone and 3 a name with ARGS.
    if (argc < 2 || argc > 3) {
        std::cerr << usage_text();
        return 2;
    }
    std::string name = argv[1];
    std::string text = argc == 3 ? argv[2] : "{}";
    // Reads standard input to its end, so the command does not start until the writer closes the
    // pipe.
    if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    auto args = json::parse(text);
    // Two cases end here: text that does not parse, whose parser error is added to the message,
    // and valid JSON of another type such as [1], which has no parser error to show.
    if (!args || !args->is_object()) {
        std::cerr << "velotrix invoke: ARGS must be a JSON object" << (args ? std::string{} : " (" + args.error() + ")")
                  << "\n"
                  << usage_text();
        return 2;
    }
    const auto& table = command_table();
    // Only a known command can be refused here. An unknown name passes on to table.call, whose
    // error is reported like that of a failed command.
    if (const auto* entry = table.find(name); entry && entry->lifetime == dispatch::Lifetime::Program) {
        std::cerr << lives_on_text(name) << "\n";
        return 1;
    }
    dispatch::InlineScheduler scheduler;
    // Progress goes to a person watching the terminal as one line rewritten in place; scripts
    // reading standard error get nothing from it.
    const bool show_progress = platform::stderr_is_terminal();
    const auto began = std::chrono::steady_clock::now();
    bool line_open = false;
    if (show_progress)
        dispatch::set_event_sink([&](const std::string&, const json::Json& payload) {
            auto line = progress_line(payload, std::chrono::steady_clock::now() - began);
            if (line.empty()) return;
            // The carriage return goes back to the start of the line and the escape sequence
            // clears what a longer previous line left behind. The flush shows it at once, as there
            // is no newline.
            std::cerr << "\r" << line << "\x1b[K" << std::flush;
            line_open = true;
        });
    auto result = table.call(name, std::move(*args), scheduler);
    // The sink holds references to began and line_open, so it must not stay set after this
    // function returns.
    dispatch::set_event_sink(nullptr);
    // Moves off the progress line, so that an error or the shell prompt does not continue on it.
    if (line_open) std::cerr << "\n";
    // Runs for success and failure alike, before either outcome is printed.
    table.teardown();
    if (!result) {
        std::cerr << result.error() << "\n";
        return 1;
    }
    std::cout << json::compact(*result) << "\n";
    return 0;
}

}  // namespace velotrix::shell
