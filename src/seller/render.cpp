/*
 * Renders an inclusive range of frames of a Blender scene in a child process and reports which
 * frames are there afterwards. choose_renderer decides how: Blender without a sandbox under the
 * developer setting, else Docker when its engine answers, else Blender in bubblewrap after a trial
 * run. render_with turns that choice into a command line, while render_local runs the Blender it
 * finds directly. These ways meet in run_renderer, which judges a render by its exit status and by
 * the files in the output folder, not by its log. Oversized ranges are refused before a folder is
 * made or a process started.
 */
#include "seller/render.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "common/utf8.hpp"
#include "inventory/scan.hpp"
#include "matching/render.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "render_live/blender.hpp"

namespace velotrix::seller {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t log_tail_lines = 20;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// "/" alone becomes empty, and the "/frame_####" that callers append then still gives a path from
// the root.
std::string_view trim_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

// The error is dropped here because it shows later: with no folder to read, scan_frames reports
// the whole range as missing.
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
        // A separate error code, so a file that vanishes between the listing and this check costs
        // only its own entry and does not end the walk through `ec`.
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == fs::file_type::regular) found.push_back(*frame);
    }
    // Folder order is unspecified, and the loop below needs ascending numbers to match them with
    // the range in one pass. For the range 1 to 4 with frames 2 and 4 on disk, `frames` gets 2 and
    // 4 and `missing` gets 1 and 3.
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

// The range is not listed in `missing`: a range refused for its size would make that list just as
// large.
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
    // Scanned even after a failed start or a bad exit, so frames finished before a crash are still
    // reported. The scan goes by name and file type, so frames already in the folder from an
    // earlier run count too.
    scan_frames(result, out_dir, first, last);
    // A successful exit is not enough: a renderer that ends well but leaves a gap in the range has
    // failed.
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
        // Paths and logs can hold arbitrary bytes, whereas JSON text must be valid UTF-8, so
        // undecodable bytes are replaced.
        item["path"] = utf8_lossy(f.path);
        list.push_back(std::move(item));
    }
    j["frames"] = std::move(list);
    j["missing"] = missing;
    j["seconds"] = json::finite_or_null(seconds);
    j["log"] = utf8_lossy(log);
    return j;
}

// Keeps the last log_tail_lines lines of both streams, with standard error placed second so that
// its lines outlast those of standard output when the text is cut. "a\r\nb\n" comes back as
// "a\nb": line ends are unified and a final line feed adds no empty line.
std::string log_tail(std::string_view out, std::string_view err) {
    const std::string text = utf8_lossy(out) + utf8_lossy(err);
    // The views point into `text`, which therefore has to stay alive and unchanged until the tail
    // is put together.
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
    // On Windows both kinds of slash count as a separator already there. An empty folder gives the
    // bare file name, since a separator in front would turn it into a path from the root.
    if (!path.empty() && path.back() != '/' && path.back() != separator) path.push_back(separator);
    return path + matching::frame_file_name(frame);
}

std::string gpu_index_list(const std::vector<std::uint32_t>& gpus) {
    std::string out;
    for (auto index : gpus) {
        if (!out.empty()) out += ',';
        out += std::to_string(index);
    }
    return out;
}

std::vector<std::string> shared_gpu_nodes(const std::vector<std::string>& nodes,
                                          const std::vector<std::uint32_t>& gpus) {
    // An empty choice means that all cards are shared, here as in docker_run_args and
    // bubblewrap_args.
    if (gpus.empty()) return nodes;
    std::vector<std::string> kept;
    for (const auto& node : nodes) {
        constexpr std::string_view card_prefix = "/dev/nvidia";
        std::string_view rest(node);
        std::uint32_t index = 0;
        if (rest.starts_with(card_prefix)) {
            rest.remove_prefix(card_prefix.size());
            // The number must take up the whole rest of the name to count as a card. With `gpus`
            // {1}, /dev/nvidia0 is dropped, while /dev/nvidia1, /dev/nvidiactl and /dev/dri are
            // kept; nodes of other makers are not filtered.
            auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), index);
            // nvidiactl, nvidia-uvm, nvidia-modeset serve every card; nvidiaN is card N alone.
            if (ec == std::errc() && end == rest.data() + rest.size() &&
                std::find(gpus.begin(), gpus.end(), index) == gpus.end())
                continue;
        }
        kept.push_back(node);
    }
    return kept;
}

// The container gets no network, no capabilities, a read-only root and bounds on memory,
// processors and processes, because the scene it opens is a stranger's; of the host's folders it
// can write only the output folder. For cards 0 and 2 the device argument is "device=0,2" with the
// quotes as part of the argument. The image must come last, as Docker hands whatever follows it to
// the container.
std::vector<std::string> docker_run_args(std::string_view scene_dir, std::string_view out_dir, std::uint32_t first,
                                         std::uint32_t last, std::string_view image,
                                         const std::vector<std::uint32_t>& gpus) {
    // Docker reads the device request as CSV: a list of several cards needs its quotes.
    return {"docker",
            "run",
            "--rm",
            "--gpus",
            gpus.empty() ? std::string("all") : "\"device=" + gpu_index_list(gpus) + "\"",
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
    // Counted in 64 bits: 0 to 4294967295 is 4294967296 frames, which would wrap to 0 in 32 bits
    // and pass the check. A range whose end lies before its start counts as 0 frames and is let
    // through.
    const std::uint64_t frames = last < first ? 0 : std::uint64_t{last} - first + 1;
    if (frames <= max_render_frames) return std::nullopt;
    return "frame range too large: " + std::to_string(first) + "-" + std::to_string(last) + " is " +
           std::to_string(frames) + " frames, at most " + std::to_string(max_render_frames) + " are rendered at once";
}

// Takes a scene file, not a folder, and starts Blender with the user's own preferences and without
// choosing a Cycles device, unlike blender_chunk_args. The order of the arguments matters in the
// same way as there.
RenderResult render_local(std::string_view scene_file, std::string_view out_dir, std::uint32_t first,
                          std::uint32_t last) {
    if (auto too_many = oversized_frame_range(first, last)) return refused(std::move(*too_many));
    const auto start = Clock::now();
    auto blender = render_live::find_blender();
    if (!blender) {
        RenderResult result;
        // The whole range is listed as missing, just as after a render that wrote nothing, so
        // callers need no special case. The wide counter lets the loop end when `last` is the
        // largest 32-bit number.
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

namespace {

// Where the two host folders appear inside the sandbox; Blender is given these paths, while
// run_renderer goes on reading the host's.
constexpr const char* sandbox_scene_dir = "/in";
constexpr const char* sandbox_out_dir = "/out";
constexpr const char* sandbox_home = "/home/render";
constexpr const char* unsandboxed_prefix = "[UNSANDBOXED: VELOTRIX_DEV_UNSANDBOXED_RENDER=1]\n";
// Folders of the system the sandbox sees, read-only.
constexpr const char* system_dirs[] = {"/usr", "/etc"};
// Settings of the machine's GPU that the render may see; nothing else of the host's environment.
constexpr const char* passed_environment[] = {"CUDA_VISIBLE_DEVICES", "NVIDIA_VISIBLE_DEVICES",
                                              "NVIDIA_DRIVER_CAPABILITIES", "HIP_VISIBLE_DEVICES",
                                              "ROCR_VISIBLE_DEVICES"};

// Compares normalised text by whole path components: "/usr/lib" lies in "/usr" but "/usrlocal"
// does not, because a slash is added before the prefix is compared. A folder counts as inside
// itself. Links are not followed, so the result holds for the path as written.
bool inside(const fs::path& path, const fs::path& folder) {
    auto p = path.lexically_normal().generic_string();
    auto f = folder.lexically_normal().generic_string();
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    return p == f || p.starts_with(f == "/" ? f : f + "/");
}

// Such a path is visible in the sandbox already through system_dirs and needs no bind of its own.
bool in_system(const fs::path& path) {
    for (const char* dir : system_dirs)
        if (inside(path, dir)) return true;
    return false;
}

// Looks only at the file type, following links; the execute permission is not examined.
bool executable_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

// The GPU device nodes a render needs: NVIDIA's, the DRM render nodes and AMD's compute node.
std::vector<std::string> gpu_device_nodes() {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.starts_with("nvidia") || name == "dri" || name == "kfd") found.push_back(it->path().string());
    }
    // The order of a folder listing is not fixed; sorting gives the same command line for the same
    // devices.
    std::sort(found.begin(), found.end());
    return found;
}

// The program's real file and the folder the sandbox must show for it (none inside the system).
struct Program {
    std::string path;
    std::optional<std::string> folder;
};

// A bare name is looked up on the search path, while a path with a folder in it is taken as it
// stands. Links are then resolved, so /usr/local/bin/blender pointing to /opt/blender/blender
// yields that real file, with /opt/blender as the folder to show.
std::expected<Program, std::string> resolve_program(const std::string& program) {
    fs::path path = platform::path_from_text(program);
    if (!path.has_parent_path()) {
        auto found = platform::find_on_path(program);
        if (!found) return std::unexpected(program + " is not on the search path");
        path = *found;
    }
    std::error_code ec;
    auto real = fs::canonical(path, ec);
    if (ec) return std::unexpected(program + ": " + ec.message());
    Program resolved{real.string(), std::nullopt};
    if (in_system(real)) return resolved;
    // The whole folder gets shown, so what else lies in it matters. With the home folder /home/u,
    // a Blender at /home/u/blender is refused, since its folder is the home folder itself, while
    // one at /home/u/apps/blender is accepted and only /home/u/apps is shown.
    const fs::path folder = real.parent_path();
    const fs::path home = platform::home_dir();
    // Showing the folder must not show the user's files with it.
    if (folder == folder.root_path() || (!home.empty() && inside(home, folder)))
        return std::unexpected("Blender at " + real.string() +
                               " lies in a folder that holds the home folder; install it in a folder of its own");
    resolved.folder = folder.string();
    return resolved;
}

// The command is nested: bubblewrap starts prlimit, which sets the bounds and then starts Blender.
// Blender comes last, so callers can append its own arguments to the result.
std::vector<std::string> sandbox_command(const Renderer& r, std::string_view scene_dir, std::string_view out_dir) {
    std::vector<std::string> folders;
    for (const auto& program : {r.blender, r.prlimit}) {
        auto resolved = resolve_program(program);
        // A program that does not resolve adds no folder and raises no error here;
        // renderer_missing is the place that reports it by name.
        if (resolved && resolved->folder) folders.push_back(*resolved->folder);
    }
    auto argv = bubblewrap_args(r.bwrap, scene_dir, out_dir, folders, gpu_device_nodes(), r.gpus);
    // The bounds are set inside the sandbox, after bubblewrap made its user namespace, so the
    // process count is that of the sandbox and not of the user's whole session.
    argv.insert(argv.end(), {r.prlimit, "--data=" + std::to_string(sandbox_memory_bytes),
                             "--nproc=" + std::to_string(sandbox_process_limit), "--", r.blender});
    return argv;
}

// Lists the GPU device types Cycles can use, one line "VELOTRIX-CYCLES-DEVICES <types>". Our own
// expression: the scene's scripts stay off.
constexpr const char* cycles_probe = R"PY(
import bpy
prefs = bpy.context.preferences.addons['cycles'].preferences
found = []
for kind in ('OPTIX', 'CUDA', 'HIP', 'ONEAPI'):
    try:
        if any(d.type == kind for d in prefs.get_devices_for_type(kind)):
            found.append(kind)
    except Exception:
        pass
print('VELOTRIX-CYCLES-DEVICES', ' '.join(found))
)PY";
// Must equal the first word the script above prints, or no device would be found and the render
// would fall back to the CPU.
constexpr std::string_view probe_marker = "VELOTRIX-CYCLES-DEVICES";

// Factory startup keeps the user's preferences and add-ons out of the answer. blender_chunk_args
// starts Blender the same way, so what the probe finds applies to the render.
std::vector<std::string> cycles_probe_args() { return {"-b", "--factory-startup", "--python-expr", cycles_probe}; }

// Blender prints lines of its own as well, so the marker is searched for anywhere in the output.
// "VELOTRIX-CYCLES-DEVICES OPTIX CUDA" gives OPTIX and CUDA; the blank after the marker makes an
// empty first piece, which is skipped. With no marker, or nothing behind it, the list is empty.
std::vector<std::string> probed_devices(std::string_view out) {
    std::vector<std::string> devices;
    auto at = out.find(probe_marker);
    if (at == std::string_view::npos) return devices;
    auto line = out.substr(at + probe_marker.size());
    line = line.substr(0, line.find('\n'));
    for (std::size_t start = 0; start < line.size();) {
        auto blank = line.find(' ', start);
        if (blank == std::string_view::npos) blank = line.size();
        if (blank > start) devices.emplace_back(line.substr(start, blank - start));
        start = blank + 1;
    }
    return devices;
}

// The scanned card's device when Cycles can use it, else CPU with the reason.
void set_device(Renderer& r, const std::vector<std::string>& available) {
    auto gpus = inventory::detect_gpus();
    // Without a card the wanted device is CPU, which makes the condition below false, so
    // `gpus.front()` is not reached on an empty list.
    const std::string wanted = gpus.empty() ? "CPU" : cycles_device_for(gpus.front().vendor, gpus.front().name);
    r.cyclesDevice = choose_cycles_device(wanted, available);
    // The note tells only of a GPU lost to the CPU; a step down from OPTIX to CUDA is not noted.
    if (r.cyclesDevice == "CPU" && wanted != "CPU")
        r.deviceNote = "Cycles finds no " + wanted + " device for " + gpus.front().name + " here";
}

// Going through log_tail drops the final line feed, so text ending in one still gives its last
// line and not an empty string.
std::string last_line(std::string_view text) {
    std::string tail = log_tail(text, "");
    auto lf = tail.rfind('\n');
    return lf == std::string::npos ? tail : tail.substr(lf + 1);
}

constexpr const char* no_sandbox = "Hosting renders strangers' scenes only in a sandbox, and none can be set up here: ";

// Checks the requirements one after another, the cheap ones first and a real run last. The first
// that fails ends the search, and its reason is put behind the common opening sentence, ready to
// be shown to the user.
std::expected<Renderer, std::string> bubblewrap_renderer(const std::string& blender) {
    // Bubblewrap exists only for Linux, so elsewhere the silent Docker engine is the whole reason.
    if (std::string_view(platform::os_word()) != "linux")
        return std::unexpected(std::string(no_sandbox) + "no Docker engine answers (start Docker Desktop to host).");
    auto bwrap = platform::find_on_path("bwrap");
    if (!bwrap)
        return std::unexpected(std::string(no_sandbox) +
                               "no Docker engine answers and bubblewrap (bwrap) is not installed.");
    auto prlimit = platform::find_on_path("prlimit");
    if (!prlimit)
        return std::unexpected(std::string(no_sandbox) + "prlimit (util-linux), which bounds the sandbox, is missing.");
    auto program = resolve_program(blender);
    if (!program) return std::unexpected(std::string(no_sandbox) + program.error());
    Renderer r;
    r.kind = RendererKind::Bubblewrap;
    r.bwrap = bwrap->string();
    r.prlimit = prlimit->string();
    // The resolved path and not the given one, because the sandbox shows the folder of the real
    // file; a link from elsewhere would lead nowhere inside.
    r.blender = program->path;
    // A trial in an empty sandbox: a system without user namespaces, or a Blender that cannot run
    // there, is found before any chunk is taken; it also tells which GPU devices work inside.
    platform::ProcessOptions trial;
    // With both folders empty, bubblewrap_args leaves out their binds and starts the command in
    // "/".
    trial.argv = sandbox_command(r, "", "");
    for (auto& arg : cycles_probe_args()) trial.argv.push_back(std::move(arg));
    trial.capture_limit = 256 * 1024;
    auto ran = platform::run(trial);
    if (!ran) return std::unexpected(std::string(no_sandbox) + "bubblewrap did not start: " + ran.error());
    if (!ran->status.success()) {
        // The last line of standard error serves as the reason; if that is empty, the exit status
        // is described instead.
        std::string why = last_line(ran->err);
        if (why.empty()) why = "the trial run ended with " + ran->status.describe();
        return std::unexpected(std::string(no_sandbox) + why);
    }
    set_device(r, probed_devices(ran->out));
    return r;
}

}  // namespace

std::string Renderer::word() const {
    switch (kind) {
        case RendererKind::Docker:
            return "docker";
        case RendererKind::Bubblewrap:
            return "bubblewrap";
        case RendererKind::Unsandboxed:
            return "unsandboxed";
    }
    return "docker";
}

std::string Renderer::describe() const {
    switch (kind) {
        case RendererKind::Docker:
            return "the locked-down Docker worker";
        case RendererKind::Bubblewrap:
            // Reads, for example, "(OPTIX)", or with a note "(CPU: Cycles finds no HIP device for
            // ... here)".
            return "this machine's Blender in a bubblewrap sandbox (" + cyclesDevice +
                   (deviceNote.empty() ? "" : ": " + deviceNote) + ")";
        case RendererKind::Unsandboxed:
            return "this machine's Blender without a sandbox (developer setting " +
                   std::string(unsandboxed_render_setting) + ")";
    }
    return {};
}

// Gives the device to wish for, not one known to work; choose_cycles_device compares it with the
// probe's findings. The match on "RTX" is case-sensitive: an RTX 3060 asks for OPTIX and a GTX
// 1080 for CUDA, while vendors other than NVIDIA and AMD get the CPU.
std::string cycles_device_for(std::string_view vendor, std::string_view name) {
    if (vendor == "nvidia") return name.find("RTX") != std::string_view::npos ? "OPTIX" : "CUDA";
    if (vendor == "amd") return "HIP";
    return "CPU";
}

// Only OPTIX has a second choice, as the same NVIDIA card can also work through CUDA. Wanting
// OPTIX with only CUDA available gives CUDA, wanting HIP with only CUDA gives CPU, and wanting CPU
// stays CPU whatever is available.
std::string choose_cycles_device(std::string_view wanted, const std::vector<std::string>& available) {
    auto has = [&](std::string_view kind) {
        return std::find(available.begin(), available.end(), kind) != available.end();
    };
    if (wanted == "OPTIX" && !has("OPTIX") && has("CUDA")) return "CUDA";
    if (wanted != "CPU" && has(wanted)) return std::string(wanted);
    return "CPU";
}

std::vector<std::string> blender_chunk_args(std::string_view scene_file, std::string_view out_dir, std::uint32_t first,
                                            std::uint32_t last, std::string_view cycles_device) {
    // Blender handles its arguments in order. Auto-run must be off before the scene is named, the
    // output, format and range must follow the scene or loading it would overwrite them, and "-a"
    // must come after the range, since it starts the render at once. What follows "--" is passed
    // over by Blender itself and read by Cycles.
    return {"-b",
            "--factory-startup",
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
            "-a",
            "--",
            "--cycles-device",
            std::string(cycles_device)};
}

std::vector<std::string> bubblewrap_args(std::string_view bwrap, std::string_view scene_dir, std::string_view out_dir,
                                         const std::vector<std::string>& program_folders,
                                         const std::vector<std::string>& gpu_devices,
                                         const std::vector<std::uint32_t>& gpus) {
    // "--unshare-user" is given although "--unshare-all" is there, because "--disable-userns"
    // requires it by name.
    std::vector<std::string> argv = {std::string(bwrap),  "--unshare-all", "--unshare-user", "--disable-userns",
                                     "--die-with-parent", "--new-session", "--cap-drop",     "ALL",
                                     "--hostname",        "render"};
    for (const char* dir : system_dirs) argv.insert(argv.end(), {"--ro-bind", dir, dir});
    // Merged /usr: the top-level program and library folders are links into it.
    for (const char* link : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        // Repeats the host's layout: a link such as /bin to usr/bin is recreated as a link, a real
        // folder is bound read-only, and a path the host does not have is left out.
        std::error_code ec;
        const fs::path target = fs::read_symlink(link, ec);
        if (!ec)
            argv.insert(argv.end(), {"--symlink", target.string(), link});
        else if (fs::is_directory(link, ec))
            argv.insert(argv.end(), {"--ro-bind", link, link});
    }
    argv.insert(argv.end(), {"--ro-bind-try", "/sys", "/sys", "--proc", "/proc", "--dev", "/dev"});
    // Has to follow "--dev /dev", which lays a fresh, nearly empty /dev that would otherwise cover
    // these nodes.
    for (const auto& device : shared_gpu_nodes(gpu_devices, gpus))
        argv.insert(argv.end(), {"--dev-bind", device, device});
    // Later mounts lie on top of earlier ones. The empty /home must therefore come before the
    // program folders, or a Blender kept somewhere under the home folder would be hidden again.
    argv.insert(argv.end(), {"--tmpfs", "/tmp", "--tmpfs", "/home", "--dir", sandbox_home, "--tmpfs", "/run"});
    for (const auto& folder : program_folders) argv.insert(argv.end(), {"--ro-bind", folder, folder});
    if (!scene_dir.empty()) argv.insert(argv.end(), {"--ro-bind", std::string(scene_dir), sandbox_scene_dir});
    // The one folder of the host bound writable; the scene above is bound read-only.
    if (!out_dir.empty()) argv.insert(argv.end(), {"--bind", std::string(out_dir), sandbox_out_dir});
    // "--clearenv" has to stand before each "--setenv", because it wipes the variables set up to
    // that point.
    argv.insert(argv.end(),
                {"--chdir", out_dir.empty() ? "/" : sandbox_out_dir, "--clearenv", "--setenv", "HOME", sandbox_home,
                 "--setenv", "PATH", "/usr/bin:/bin", "--setenv", "TMPDIR", "/tmp", "--setenv", "LANG", "C.UTF-8"});
    for (const char* name : passed_environment) {
        const std::string_view n(name);
        // When cards are chosen, the host's own values of these two are skipped, since the block
        // below sets both from the choice: cards 0 and 2 give "0,2" in each. The AMD variables are
        // passed on either way.
        if (!gpus.empty() && (n == "CUDA_VISIBLE_DEVICES" || n == "NVIDIA_VISIBLE_DEVICES")) continue;
        if (auto value = platform::env_var(name)) argv.insert(argv.end(), {"--setenv", name, *value});
    }
    if (!gpus.empty()) {
        // CUDA counts the cards fastest first unless told to count them as nvidia-smi does.
        const std::string list = gpu_index_list(gpus);
        argv.insert(argv.end(), {"--setenv", "CUDA_DEVICE_ORDER", "PCI_BUS_ID", "--setenv", "CUDA_VISIBLE_DEVICES",
                                 list, "--setenv", "NVIDIA_VISIBLE_DEVICES", list});
    }
    // Ends bubblewrap's own options; the command that sandbox_command appends comes after it.
    argv.push_back("--");
    return argv;
}

std::expected<Renderer, std::string> choose_renderer() {
    // Only the exact value "1" turns the sandbox off; with any other value, or none, the search
    // goes on to Docker.
    if (auto dev = platform::env_var(unsandboxed_render_setting); dev && *dev == "1") {
        auto blender = render_live::find_blender();
        if (!blender) return std::unexpected(std::string("Blender not found on this machine"));
        Renderer r;
        r.kind = RendererKind::Unsandboxed;
        r.blender = *blender;
        platform::ProcessOptions probe;
        probe.argv = {*blender};
        for (auto& arg : cycles_probe_args()) probe.argv.push_back(std::move(arg));
        probe.capture_limit = 256 * 1024;
        auto ran = platform::run(probe);
        // A failed probe is no refusal here: the empty list just leads to the CPU. In
        // bubblewrap_renderer the same failure is final, because there the run also shows whether
        // the sandbox works at all.
        set_device(r, ran && ran->status.success() ? probed_devices(ran->out) : std::vector<std::string>{});
        return r;
    }
    platform::ProcessOptions probe;
    // "docker version" also asks the engine, so it fails when the client is installed but no
    // engine is running. On success the default Renderer is returned, so its defaults have to
    // stand for Docker.
    probe.argv = {"docker", "version"};
    probe.capture_limit = 64 * 1024;
    if (auto version = platform::run(probe); version && version->status.success()) return Renderer{};
    auto blender = render_live::find_blender();
    if (!blender) return std::unexpected(std::string("Blender not found on this machine"));
    return bubblewrap_renderer(*blender);
}

// Asks again about a renderer chosen earlier: nullopt means it is still there, a text says what
// has gone. It looks for the programs' files and does not repeat the trial run, so a sandbox that
// has stopped working for another reason is not noticed here.
std::optional<std::string> renderer_missing(const Renderer& renderer) {
    if (renderer.kind == RendererKind::Docker) {
        platform::ProcessOptions probe;
        probe.argv = {"docker", "version"};
        probe.capture_limit = 64 * 1024;
        auto version = platform::run(probe);
        if (version && version->status.success()) return std::nullopt;
        return std::string("the Docker engine no longer answers");
    }
    for (const auto& program : {renderer.blender, renderer.bwrap, renderer.prlimit}) {
        // An unsandboxed renderer has no bwrap or prlimit, and their empty paths must not be
        // reported as gone.
        if (program.empty()) continue;
        auto resolved = resolve_program(program);
        if (!resolved || !executable_file(resolved->path)) return program + " is gone";
    }
    return std::nullopt;
}

RenderResult render_with(const Renderer& renderer, std::string_view scene_dir, std::string_view out_dir,
                         std::uint32_t first, std::uint32_t last) {
    if (auto too_many = oversized_frame_range(first, last)) return refused(std::move(*too_many));
    const auto start = Clock::now();
    create_dirs_quietly(out_dir);
    switch (renderer.kind) {
        case RendererKind::Docker: {
            std::string image = default_worker_image;
            // A value that is not valid UTF-8 is passed over and the default image is used.
            if (auto configured = platform::env_var("VELOTRIX_WORKER_IMAGE"); configured && valid_utf8(*configured))
                image = *configured;
            return run_renderer(docker_run_args(scene_dir, out_dir, first, last, image, renderer.gpus),
                                "docker run failed: ", out_dir, first, last, start);
        }
        case RendererKind::Bubblewrap: {
            auto argv = sandbox_command(renderer, scene_dir, out_dir);
            // Blender is told the paths inside the sandbox, while run_renderer below gets the
            // host's `out_dir`, because the scan for frames takes place outside.
            auto args = blender_chunk_args(std::string(sandbox_scene_dir) + "/scene.blend", sandbox_out_dir, first,
                                           last, renderer.cyclesDevice);
            argv.insert(argv.end(), args.begin(), args.end());
            return run_renderer(argv, "failed to start the render sandbox: ", out_dir, first, last, start);
        }
        case RendererKind::Unsandboxed: {
            std::vector<std::string> argv = {renderer.blender};
            auto args = blender_chunk_args(std::string(trim_trailing_slashes(scene_dir)) + "/scene.blend", out_dir,
                                           first, last, renderer.cyclesDevice);
            argv.insert(argv.end(), args.begin(), args.end());
            auto result = run_renderer(argv, "failed to spawn Blender: ", out_dir, first, last, start);
            // Added after log_tail has cut the log, so the mark is there however long the output
            // was.
            result.log = unsandboxed_prefix + result.log;
            return result;
        }
    }
    // Reached only if `kind` holds a value outside the three cases above.
    return refused("unknown renderer");
}

RenderResult render_sandboxed(std::string_view scene_dir, std::string_view out_dir, std::uint32_t first,
                              std::uint32_t last) {
    // render_with checks the range as well; doing it here first avoids choosing a renderer, which
    // can start several processes, for a range that would be refused anyway.
    if (auto too_many = oversized_frame_range(first, last)) return refused(std::move(*too_many));
    auto renderer = choose_renderer();
    if (!renderer) {
        RenderResult result;
        // As in render_local, a machine that cannot render reports the whole range as missing,
        // with the reason in the log.
        for (std::uint64_t n = first; n <= last; ++n) result.missing.push_back(static_cast<std::uint32_t>(n));
        result.log = renderer.error();
        return result;
    }
    return render_with(*renderer, scene_dir, out_dir, first, last);
}

// Takes the path of the scene file itself, whereas render_chunk_sandbox takes a folder.
RenderResult render_chunk_local(std::string scenePath, std::string outDir, std::uint32_t frameStart,
                                std::uint32_t frameEnd) {
    return render_local(scenePath, outDir, frameStart, frameEnd);
}

// For the Blender renderers the scene must lie in `sceneDir` under the name scene.blend; Docker
// gets the whole folder as /in. The renderer is chosen anew on each call, trial run included.
RenderResult render_chunk_sandbox(std::string sceneDir, std::string outDir, std::uint32_t frameStart,
                                  std::uint32_t frameEnd) {
    return render_sandboxed(sceneDir, outDir, frameStart, frameEnd);
}

}  // namespace velotrix::seller
