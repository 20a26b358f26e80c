#include "remote/launchers.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "platform/thread.hpp"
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
    // The token goes on the launcher's standard input, never on a command line others can read.
    for (const auto& a : {*script, std::string("--url"), tunnelUrl, std::string("--token-stdin")})
        options.argv.push_back(a);
    options.out = Stream::Discard;
    options.err = Stream::Discard;
    auto pid = platform::spawn_detached_with_input(options, gwToken + "\n");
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

namespace {

constexpr auto page_lifetime = std::chrono::minutes(1);

void remove_old_pages(const fs::path& pages) {
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(pages, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (it->path().extension() != ".html" || !it->is_regular_file(entry_ec)) continue;
        if (now - it->last_write_time(entry_ec) > page_lifetime) fs::remove(it->path(), entry_ec);
    }
}

}  // namespace

std::string forwarding_page(const std::string& url) {
    std::string escaped;
    for (char c : url) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
           "<meta http-equiv=\"refresh\" content=\"0;url=" +
           escaped + "\">";
}

SessionOutcome open_workstation_stream_in(const fs::path& pages, const std::string& streamUrl, const std::string& user,
                                          const std::string& password) {
    auto url = stream_login_url(streamUrl, user, password);
    if (!url) return SessionOutcome{false, std::string("workstation stream URL must be https"), std::nullopt};
    std::error_code ec;
    fs::create_directories(pages, ec);
    fs::permissions(pages, fs::perms::owner_all, ec);
    remove_old_pages(pages);
    // The folder is the user's own, so the name needs to be unique, not secret.
    static std::atomic<unsigned> opened{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const fs::path page = pages / ("stream-" + std::to_string(std::chrono::nanoseconds(now).count()) + "-" +
                                   std::to_string(++opened) + ".html");
    if (auto written = platform::write_private_file(page, forwarding_page(*url)); !written)
        return SessionOutcome{false, "couldn't open browser: " + written.error(), std::nullopt};
    ProcessOptions options;
    options.argv = {platform::url_opener(), platform::file_uri(page)};
    options.out = Stream::Discard;
    options.err = Stream::Discard;
    auto started = platform::spawn_detached(options);
    if (!started) {
        fs::remove(page, ec);
        return SessionOutcome{false, "couldn't open browser: " + started.error(), std::nullopt};
    }
    // Long enough for a browser that starts cold; a program that ends sooner leaves it to the next call.
    platform::start_thread([page] {
        std::this_thread::sleep_for(page_lifetime);
        std::error_code rm;
        fs::remove(page, rm);
    }).detach();
    return SessionOutcome{true, std::nullopt, std::nullopt};
}

SessionOutcome open_workstation_stream(std::string streamUrl, std::string user, std::string password) {
    return open_workstation_stream_in(platform::app_data_dir() / "stream-pages", streamUrl, user, password);
}

}  // namespace velotrix::remote
