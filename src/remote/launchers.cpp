#include "remote/launchers.hpp"

#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "remote/tools.hpp"

namespace velotrix::remote {
namespace {

namespace fs = std::filesystem;
using platform::ProcessOptions;
using platform::Stream;

NotebookOutcome notebook_failed(std::string message) {
    NotebookOutcome out;
    out.error = std::move(message);
    return out;
}

}  // namespace

json::Json NotebookOutcome::to_json() const {
    return json::Json{
        {"ok", ok}, {"pid", pid ? json::Json(*pid) : json::Json(nullptr)}, {"error", json::string_or_null(error)}};
}

std::vector<std::string> buyer_launcher_candidates(const std::string& resource_dir) {
    const fs::path dir(resource_dir);
    // An installed program lives in <prefix>/bin with its scripts in <prefix>/share/velotrix.
    const fs::path share = dir.parent_path() / "share" / "velotrix";
    return {(dir / "tunnel" / "buyer_launch.py").string(),
            (dir / "buyer_launch.py").string(),
            (share / "tunnel" / "buyer_launch.py").string(),
            (share / "buyer_launch.py").string(),
            (dir / "_up_" / "tunnel" / "buyer_launch.py").string(),
            (dir / "_up_" / "_up_" / "tunnel" / "buyer_launch.py").string(),
            (fs::path("../tunnel") / "buyer_launch.py").string(),
            (fs::path("../../tunnel") / "buyer_launch.py").string()};
}

NotebookOutcome launch_buyer_notebook_from(const std::string& resource_dir, const std::string& tunnelUrl,
                                           const std::string& gwToken) {
    auto python = find_python_with_module("jupyterlab");
    if (!python)
        return notebook_failed(
            "JupyterLab isn't installed (or not found). Install it: pip3 install jupyterlab \xE2\x80\x94 then click "
            "Reopen.");
    auto candidates = buyer_launcher_candidates(resource_dir);
    std::optional<std::string> script;
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(candidate, ec))) {
            script = candidate;
            break;
        }
    }
    if (!script) {
        std::string tried;
        for (const auto& candidate : candidates) {
            if (!tried.empty()) tried += " | ";
            tried += candidate;
        }
        return notebook_failed("buyer launcher not found. resource_dir=" + resource_dir + " \xC2\xB7 tried: " + tried);
    }

    auto command = split_command_line(*python);
    ProcessOptions options;
    options.argv.push_back(command.program);
    for (auto& a : command.args) options.argv.push_back(a);
    for (const auto& a : {*script, std::string("--url"), tunnelUrl, std::string("--token"), gwToken})
        options.argv.push_back(a);
    options.out = Stream::Discard;
    options.err = Stream::Discard;
    auto pid = platform::spawn_detached(options);
    if (!pid) return notebook_failed("failed to launch notebook: " + pid.error());
    NotebookOutcome out;
    out.ok = true;
    out.pid = *pid;
    return out;
}

NotebookOutcome launch_buyer_notebook(std::string tunnelUrl, std::string gwToken) {
    std::string resource_dir = platform::executable_dir().string();
    return launch_buyer_notebook_from(resource_dir, tunnelUrl, gwToken);
}

std::optional<std::string> stream_login_url(const std::string& streamUrl, const std::string& user,
                                            const std::string& password) {
    if (!streamUrl.starts_with("https://")) return std::nullopt;
    // Encoded so that an "@", "/" or ":" in the credentials cannot change the host the browser visits.
    return "https://" + platform::encode_component(user) + ":" + platform::encode_component(password) + "@" +
           streamUrl.substr(8);
}

SessionOutcome open_workstation_stream(std::string streamUrl, std::string user, std::string password) {
    auto url = stream_login_url(streamUrl, user, password);
    if (!url) return SessionOutcome{false, std::string("workstation stream URL must be https"), std::nullopt};
    ProcessOptions options;
    options.argv = {platform::url_opener(), *url};
    options.out = Stream::Discard;
    options.err = Stream::Discard;
    auto started = platform::spawn_detached(options);
    if (!started) return SessionOutcome{false, "couldn't open browser: " + started.error(), std::nullopt};
    return SessionOutcome{true, std::nullopt, std::nullopt};
}

}  // namespace velotrix::remote
