/*
 * Picks a Python 3 interpreter by running a small probe, finds the agent script on disk and starts
 * the two together as a detached process. The interpreter search hands back plain text such as "py
 * -3", which the launch splits into program and arguments again. A launch reports its result as a
 * LaunchOutcome: a process id on success, a message for the user otherwise.
 */
#include "seller/kernel_agent.hpp"

#include <filesystem>
#include <system_error>

#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "seller/command_line.hpp"
#include "common/utf8.hpp"

namespace velotrix::seller {
namespace {

namespace fs = std::filesystem;

struct PythonCandidate {
    const char* program;
    std::vector<std::string> fixed_args;
};

// Lets the callers append "/tunnel/..." without doubling the slash: "/opt/app/" becomes
// "/opt/app", and "/" becomes empty, so the joined path still starts at the root.
std::string trim_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

// All three keys are present in either case; a missing pid or error becomes null.
Json LaunchOutcome::to_json() const {
    Json j = Json::object();
    j["ok"] = ok;
    j["pid"] = pid ? Json(*pid) : Json(nullptr);
    j["error"] = json::string_or_null(error);
    return j;
}

std::optional<std::string> find_python3() {
    const PythonCandidate candidates[] = {{"py", {"-3"}}, {"python", {}}, {"python3", {}}};
    for (const auto& candidate : candidates) {
        platform::ProcessOptions probe;
        probe.argv.push_back(candidate.program);
        probe.argv.insert(probe.argv.end(), candidate.fixed_args.begin(), candidate.fixed_args.end());
        probe.argv.push_back("-c");
        probe.argv.push_back("print('ok')");
        auto output = platform::run(probe);
        // A launcher can exist yet have no Python 3 behind it, so the exit status and the printed
        // text must both fit before a candidate is taken.
        if (!output || !output->status.success()) continue;
        if (utf8_lossy(output->out).find("ok") == std::string::npos) continue;
        std::string command = candidate.program;
        for (const auto& arg : candidate.fixed_args) command += " " + arg;
        return command;
    }
    return std::nullopt;
}

std::vector<std::string> agent_script_candidates() {
    std::vector<std::string> resource_dirs;
    const fs::path exe_dir = platform::executable_dir();
    // Without a known executable folder only the two relative candidates remain.
    if (!exe_dir.empty()) {
        resource_dirs.push_back(trim_trailing_slashes(exe_dir.string()));
        // An installed program lives in <prefix>/bin with its resources in <prefix>/share/velotrix.
        resource_dirs.push_back(trim_trailing_slashes((exe_dir.parent_path() / "share" / "velotrix").string()));
    }
    std::vector<std::string> candidates;
    for (const auto& r : resource_dirs) {
        candidates.push_back(r + "/tunnel/seller_agent.py");
        candidates.push_back(r + "/seller_agent.py");
    }
    candidates.push_back("../tunnel/seller_agent.py");
    candidates.push_back("../../tunnel/seller_agent.py");
    return candidates;
}

// An ok outcome means the process was started, not that the agent connected.
LaunchOutcome launch_kernel_cmd(std::string sessionId, std::string wsUrl, std::string token) {
    auto python = find_python3();
    if (!python)
        return {false, std::nullopt,
                "Python not found. Install Python 3 + `pip install jupyter_client websocket-client torch` to share "
                "your GPU for notebooks."};

    std::optional<std::string> script;
    for (const auto& candidate : agent_script_candidates()) {
        std::error_code ec;
        // With the error code overload a path that cannot be examined counts as absent instead of
        // throwing.
        if (fs::exists(candidate, ec)) {
            script = candidate;
            break;
        }
    }
    if (!script) return {false, std::nullopt, "kernel agent script not found in app resources"};

    auto command = split_command_line(*python);
    platform::ProcessOptions options;
    options.argv.push_back(command.program);
    options.argv.insert(options.argv.end(), command.args.begin(), command.args.end());
    // The token travels on the agent's standard input: a command line is readable by every local user.
    options.argv.insert(options.argv.end(), {*script, "--session", sessionId, "--ws", wsUrl, "--token-stdin"});
    options.env = {{"KMP_DUPLICATE_LIB_OK", "TRUE"}};
    options.out = platform::Stream::Discard;
    options.err = platform::Stream::Discard;
    // The newline completes the token's line, so an agent reading one line need not wait for the
    // end of input.
    auto pid = platform::spawn_detached_with_input(options, token + "\n");
    if (!pid) return {false, std::nullopt, "failed to launch kernel: " + pid.error()};
    return {true, *pid, std::nullopt};
}

}  // namespace velotrix::seller
