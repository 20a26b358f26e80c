/*
 * Locates external programs by running them: a candidate counts only if it starts and exits with
 * success, so a file that merely exists is not enough. The finders build an ordered candidate list
 * and stop at the first that works. virtual_cuda_prerequisites combines these results with a
 * separate check of the Docker engine, since a working client says nothing about the engine.
 */
#include "remote/tools.hpp"

#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "remote/text.hpp"

namespace velotrix::remote {
namespace {

using platform::ProcessOptions;
using platform::Stream;

enum class Probe { Discard, Capture };

// A program that cannot be started and one that exits with an error both give false. The mode
// decides whether both output streams are thrown away or collected; the collected text is not
// looked at.
bool probe_ok(const std::string& program, std::vector<std::string> args, Probe mode) {
    ProcessOptions options;
    options.argv.push_back(program);
    for (auto& a : args) options.argv.push_back(std::move(a));
    options.out = mode == Probe::Discard ? Stream::Discard : Stream::Capture;
    options.err = options.out;
    auto result = platform::run(options);
    return result && result->status.success();
}

std::optional<std::string> first_working(const std::vector<std::string>& candidates, const std::string& probe,
                                         Probe mode) {
    // Order is preference: later candidates are not even started once one has worked.
    for (const auto& candidate : candidates) {
        if (probe_ok(candidate, {probe}, mode)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

// The name on the executable search first, then the places this system's installers use.
static std::vector<std::string> searched_then_installed(const char* name, platform::Tool tool) {
    std::vector<std::string> list{name};
    for (auto& place : platform::tool_install_places(tool)) list.push_back(std::move(place));
    return list;
}

std::vector<std::string> docker_candidates() { return searched_then_installed("docker", platform::Tool::Docker); }

std::vector<std::string> ssh_candidates() { return searched_then_installed("ssh", platform::Tool::Ssh); }

std::vector<std::string> cloudflared_candidates() {
    return searched_then_installed("cloudflared", platform::Tool::Cloudflared);
}

std::vector<std::string> cloudflared_for_ssh_config_candidates() {
    std::vector<std::string> list;
    // The installer places its own copy beside the executable; prefer it over whatever PATH holds.
    auto exe_dir = platform::executable_dir();
    // With an empty folder the joined path would be the bare file name, which would put the PATH
    // search ahead of the fixed places.
    if (!exe_dir.empty()) {
        const auto bundled = platform::program_file_name("cloudflared");
        list.push_back(platform::path_text(exe_dir / bundled));
        // Matches a macOS application bundle, where the executable's folder and Resources are
        // siblings.
        list.push_back(platform::path_text(exe_dir / ".." / "Resources" / bundled));
    }
    list.push_back("/opt/homebrew/bin/cloudflared");
    list.push_back("/usr/local/bin/cloudflared");
    list.push_back("/usr/bin/cloudflared");
    // An empty HOME would otherwise yield "/.local/bin/cloudflared". With HOME=/home/u the entry
    // is "/home/u/.local/bin/cloudflared", tried after the system folders and before the bare
    // name.
    if (auto home = platform::env_var("HOME"); home && !home->empty())
        list.push_back(*home + "/.local/bin/cloudflared");
    list.push_back("cloudflared");
    return list;
}

std::optional<std::string> find_docker() { return first_working(docker_candidates(), "--version", Probe::Discard); }

// ssh reports its version with -V, unlike the other tools here, which are probed with --version.
std::optional<std::string> find_ssh() { return first_working(ssh_candidates(), "-V", Probe::Discard); }

std::optional<std::string> find_cloudflared() {
    return first_working(cloudflared_candidates(), "--version", Probe::Discard);
}

std::expected<std::string, std::string> find_cloudflared_for_ssh_config() {
    if (auto found = first_working(cloudflared_for_ssh_config_candidates(), "--version", Probe::Capture)) return *found;
    return std::unexpected(
        "cloudflared not found (bundled copy missing) \xE2\x80\x94 reinstall Velotrix or install cloudflared");
}

// "docker info" has to reach the engine, whereas "--version" is answered by the client alone.
// Failure to launch and a failing exit status get different messages, the second ending with
// Docker's own trimmed error output.
std::expected<void, std::string> check_docker_engine(const std::string& docker) {
    ProcessOptions options;
    options.argv = {docker, "info"};
    options.out = Stream::Discard;
    options.err = Stream::Capture;
    auto result = platform::run(options);
    if (!result) return std::unexpected("could not run Docker: " + result.error());
    if (!result->status.success())
        return std::unexpected("Docker is installed but its engine is not running. " + trim(utf8_lossy(result->err)));
    return {};
}

bool is_cli_installed(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (probe_ok(name, {"--version"}, Probe::Capture)) return true;
    }
    return false;
}

// Tries python3 before python. The module name becomes part of the Python source, so it must be
// valid after "import". Success needs both a clean exit and "ok" in the output, which rules out a
// command that exits with 0 without running the code.
std::optional<std::string> find_python_with_module(const std::string& module) {
    for (const char* python : {"python3", "python"}) {
        ProcessOptions options;
        options.argv = {python, "-c", "import " + module + "; print('ok')"};
        auto result = platform::run(options);
        if (!result || !result->status.success()) continue;
        if (utf8_lossy(result->out).find("ok") != std::string::npos) return std::string(python);
    }
    return std::nullopt;
}

// "py -3 -u" gives program "py" with arguments "-3" and "-u". Quotes have no special meaning, so a
// path containing spaces is split as well.
CommandLine split_command_line(const std::string& text) {
    auto words = split_whitespace(text);
    if (words.empty()) return {"python", {}};
    CommandLine line{words.front(), {}};
    line.args.assign(words.begin() + 1, words.end());
    return line;
}

json::Json PrerequisiteReport::to_json() const {
    return json::Json{{"supported", supported},
                      {"docker", docker},
                      {"ssh", ssh},
                      {"cloudflared", cloudflared},
                      {"architecture", architecture},
                      {"warning", json::string_or_null(warning)}};
}

// docker becomes true only if a client is found and its engine answers; without a client the
// engine check is not run. supported, architecture and warning keep their defaults.
PrerequisiteReport virtual_cuda_prerequisites() {
    PrerequisiteReport report;
    if (auto docker = find_docker()) report.docker = check_docker_engine(*docker).has_value();
    report.ssh = find_ssh().has_value();
    report.cloudflared = find_cloudflared().has_value();
    return report;
}

}  // namespace velotrix::remote
