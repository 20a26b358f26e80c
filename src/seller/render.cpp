#include "seller/render.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "matching/render.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "render_live/blender.hpp"
#include "common/utf8.hpp"

namespace velotrix::seller {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t log_tail_lines = 20;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string_view trim_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

void create_dirs_quietly(std::string_view dir) {
    std::error_code ec;
    fs::create_directories(platform::path_from_text(dir), ec);
}

// Reads the frames of an inclusive range off the output folder. The folder is walked rather than
// every name of the range tried, and only a regular file counts: the renderer (a stranger's scene,
// a worker container) writes this folder, and a link, FIFO or folder under a frame's name must not
// pass for a frame that is later uploaded.
void scan_frames(RenderResult& result, std::string_view out_dir, std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> found;
    std::error_code ec;
    for (fs::directory_iterator it(platform::path_from_text(out_dir), ec), end; !ec && it != end; it.increment(ec)) {
        auto frame = matching::frame_number_of(platform::path_text(it->path().filename()));
        if (!frame || *frame < first || *frame > last) continue;
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == fs::file_type::regular) found.push_back(*frame);
    }
    std::sort(found.begin(), found.end());
    auto next = found.begin();
    // Counted in 64 bits so a range ending at the largest frame number ends.
    for (std::uint64_t n = first; n <= last; ++n) {
        auto frame = static_cast<std::uint32_t>(n);
        if (next != found.end() && *next == frame) {
            result.frames.push_back({frame, frame_path(out_dir, frame)});
            ++next;
        } else {
            result.missing.push_back(frame);
        }
    }
}

RenderResult refused(std::string why) {
    RenderResult result;
    result.log = std::move(why);
    return result;
}

// Runs a renderer to its end (no time limit: a render takes as long as it takes) and reads the
// outcome off the output directory.
RenderResult run_renderer(const std::vector<std::string>& argv, std::string_view spawn_failure,
                          std::string_view out_dir, std::uint32_t first, std::uint32_t last, Clock::time_point start) {
    RenderResult result;
    bool succeeded = false;
    platform::ProcessOptions options;
    options.argv = argv;
    auto output = platform::run(options);
    if (!output) {
        result.log = std::string(spawn_failure) + output.error();
    } else {
        result.log = log_tail(output->out, output->err);
        succeeded = output->status.success();
    }
    scan_frames(result, out_dir, first, last);
    result.ok = succeeded && result.missing.empty();
    result.seconds = seconds_since(start);
    return result;
}

}  // namespace

Json RenderResult::to_json() const {
    Json j = Json::object();
    j["ok"] = ok;
    Json list = Json::array();
    for (const auto& f : frames) {
        Json item = Json::object();
        item["frame"] = f.frame;
        item["path"] = utf8_lossy(f.path);
        list.push_back(std::move(item));
    }
    j["frames"] = std::move(list);
    j["missing"] = missing;
    j["seconds"] = json::finite_or_null(seconds);
    j["log"] = utf8_lossy(log);
    return j;
}

std::string log_tail(std::string_view out, std::string_view err) {
    const std::string text = utf8_lossy(out) + utf8_lossy(err);
    std::deque<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lines.size() > log_tail_lines) lines.pop_front();
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    std::string tail;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) tail.push_back('\n');
        tail.append(lines[i]);
    }
    return tail;
}

// Joined with this system's separator (a backslash on Windows), none added after one that is
// there already.
std::string frame_path(std::string_view out_dir, std::uint32_t frame) {
    constexpr char separator = static_cast<char>(std::filesystem::path::preferred_separator);
    std::string path(out_dir);
    if (!path.empty() && path.back() != '/' && path.back() != separator) path.push_back(separator);
    return path + matching::frame_file_name(frame);
}

std::vector<std::string> docker_run_args(std::string_view scene_dir, std::string_view out_dir, std::uint32_t first,
                                         std::uint32_t last, std::string_view image) {
    return {"docker",
            "run",
            "--rm",
            "--gpus",
            "all",
            "--network",
            "none",
            "--read-only",
            "--tmpfs",
            "/tmp:rw,size=512m",
            "--cap-drop",
            "ALL",
            "--security-opt",
            "no-new-privileges",
            "--memory",
            "8g",
            "--cpus",
            "4",
            "--pids-limit",
            "256",
            "-v",
            std::string(scene_dir) + ":/in:ro",
            "-v",
            std::string(out_dir) + ":/out:rw",
            "-e",
            "FRAME_START=" + std::to_string(first),
            "-e",
            "FRAME_END=" + std::to_string(last),
            std::string(image)};
}

std::optional<std::string> oversized_frame_range(std::uint32_t first, std::uint32_t last) {
    const std::uint64_t frames = last < first ? 0 : std::uint64_t{last} - first + 1;
    if (frames <= max_render_frames) return std::nullopt;
    return "frame range too large: " + std::to_string(first) + "-" + std::to_string(last) + " is " +
           std::to_string(frames) + " frames, at most " + std::to_string(max_render_frames) + " are rendered at once";
}

RenderResult render_local(std::string_view scene_file, std::string_view out_dir, std::uint32_t first,
                          std::uint32_t last) {
    if (auto too_many = oversized_frame_range(first, last)) return refused(std::move(*too_many));
    const auto start = Clock::now();
    auto blender = render_live::find_blender();
    if (!blender) {
        RenderResult result;
        for (std::uint64_t n = first; n <= last; ++n) result.missing.push_back(static_cast<std::uint32_t>(n));
        result.log = "Blender not found on this machine";
        return result;
    }
    create_dirs_quietly(out_dir);
    // Scenes come from strangers: scripts embedded in a .blend must never run, whatever the
    // user's Blender preferences say, so auto-run is switched off before the file is loaded.
    const std::vector<std::string> argv = {*blender,
                                           "-b",
                                           "--disable-autoexec",
                                           std::string(scene_file),
                                           "-o",
                                           std::string(trim_trailing_slashes(out_dir)) + "/frame_####",
                                           "-F",
                                           "PNG",
                                           "-s",
                                           std::to_string(first),
                                           "-e",
                                           std::to_string(last),
                                           "-a"};
    return run_renderer(argv, "failed to spawn Blender: ", out_dir, first, last, start);
}

RenderResult render_sandboxed(std::string_view scene_dir, std::string_view out_dir, std::uint32_t first,
                              std::uint32_t last) {
    if (auto too_many = oversized_frame_range(first, last)) return refused(std::move(*too_many));
    const auto start = Clock::now();
    platform::ProcessOptions probe;
    probe.argv = {"docker", "version"};
    auto version = platform::run(probe);
    if (!version || !version->status.success()) {
        // Without an engine the chunk still gets rendered, but outside any sandbox, and the log says so.
        auto local = render_local(std::string(trim_trailing_slashes(scene_dir)) + "/scene.blend", out_dir, first, last);
        local.log = "[UNSANDBOXED dev fallback \xE2\x80\x94 Docker not found]\n" + local.log;
        return local;
    }
    create_dirs_quietly(out_dir);
    std::string image = default_worker_image;
    if (auto configured = platform::env_var("VELOTRIX_WORKER_IMAGE"); configured && valid_utf8(*configured))
        image = *configured;
    return run_renderer(docker_run_args(scene_dir, out_dir, first, last, image), "docker run failed: ", out_dir, first,
                        last, start);
}

RenderResult render_chunk_local(std::string scenePath, std::string outDir, std::uint32_t frameStart,
                                std::uint32_t frameEnd) {
    return render_local(scenePath, outDir, frameStart, frameEnd);
}

RenderResult render_chunk_sandbox(std::string sceneDir, std::string outDir, std::uint32_t frameStart,
                                  std::uint32_t frameEnd) {
    return render_sandboxed(sceneDir, outDir, frameStart, frameEnd);
}

}  // namespace velotrix::seller
