#pragma once
// Rendering a chunk's frames with Blender. A stranger's scene renders only in a sandbox: the
// locked-down worker container where a Docker engine answers, else (Linux) the Blender installed on
// this machine inside bubblewrap. Outside any sandbox only behind an explicit developer setting.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace velotrix::seller {

using Json = json::Json;

struct FrameFile {
    std::uint32_t frame = 0;
    std::string path;
};

struct RenderResult {
    bool ok = false;
    std::vector<FrameFile> frames;       // ascending
    std::vector<std::uint32_t> missing;  // ascending
    double seconds = 0;
    std::string log;

    Json to_json() const;
};

// Image the sandboxed render runs unless VELOTRIX_WORKER_IMAGE names another.
inline constexpr const char* default_worker_image = "velotrix/blender-worker:latest";

// The most frames one render takes on. A real chunk is a few hundred frames; a range beyond this
// (the marketplace can send up to 2^32) is refused before any folder, process or list is made.
inline constexpr std::uint64_t max_render_frames = 100000;

// The failure text for a range of more than max_render_frames frames; nothing when the range may
// be rendered (a reversed range holds no frame and may).
std::optional<std::string> oversized_frame_range(std::uint32_t first, std::uint32_t last);

// The last 20 lines of a renderer's output: standard output directly followed by standard error.
std::string log_tail(std::string_view out, std::string_view err);

// out_dir joined with the frame's file name (no separator added when out_dir ends in one).
std::string frame_path(std::string_view out_dir, std::uint32_t frame);

// The Docker arguments of a sandboxed render; the directories are passed on unchanged. `gpus`
// names the cards the container gets (nvidia-smi's indices); empty: all of them.
std::vector<std::string> docker_run_args(std::string_view scene_dir, std::string_view out_dir, std::uint32_t first,
                                         std::uint32_t last, std::string_view image,
                                         const std::vector<std::uint32_t>& gpus = {});

// "0,2": the indices as the GPU settings and Docker's device request write them.
std::string gpu_index_list(const std::vector<std::uint32_t>& gpus);
// The device nodes a render may see of those found: NVIDIA's per-card nodes (/dev/nvidiaN) only of
// the cards in `gpus`, every other node as it is; all of them when `gpus` is empty.
std::vector<std::string> shared_gpu_nodes(const std::vector<std::string>& nodes,
                                          const std::vector<std::uint32_t>& gpus);

// ---- How strangers' scenes are rendered on this machine ----

enum class RendererKind { Docker, Bubblewrap, Unsandboxed };

// The developer setting (=1) that renders strangers' scenes with the local Blender outside any
// sandbox, for stand-in renderers in tests of the render road; never chosen otherwise.
inline constexpr const char* unsandboxed_render_setting = "VELOTRIX_DEV_UNSANDBOXED_RENDER";

// Bounds of the bubblewrap sandbox: those of the worker container.
inline constexpr std::uint64_t sandbox_memory_bytes = std::uint64_t{8} << 30;  // RLIMIT_DATA
inline constexpr int sandbox_process_limit = 256;                              // RLIMIT_NPROC in its user namespace

struct Renderer {
    RendererKind kind = RendererKind::Docker;
    std::string blender;              // Bubblewrap, Unsandboxed: the Blender program
    std::string bwrap;                // Bubblewrap
    std::string prlimit;              // Bubblewrap: sets the bounds inside the sandbox
    std::string cyclesDevice;         // Bubblewrap, Unsandboxed: "OPTIX", "CUDA", "HIP" or "CPU"
    std::string deviceNote;           // why the scanned card's device is not used, when it is not
    std::vector<std::uint32_t> gpus;  // the cards the host shares (nvidia-smi's indices); empty: all

    // "docker", "bubblewrap", "unsandboxed"
    std::string word() const;
    // One line for people: what runs the scenes.
    std::string describe() const;
};

// The Cycles device for the first card the scan found: OPTIX for an NVIDIA RTX card, CUDA for
// another NVIDIA card, HIP for AMD, else CPU.
std::string cycles_device_for(std::string_view vendor, std::string_view name);

// The device of `wanted` that Cycles found on this machine (`available`, as the probe lists them):
// OPTIX, else CUDA for an NVIDIA card; the wanted one for others; CPU when none of them works.
std::string choose_cycles_device(std::string_view wanted, const std::vector<std::string>& available);

// Chooses the renderer once (hosting start): the developer setting, else a Docker engine that
// answers, else bubblewrap when a trial sandbox runs the local Blender. The error says why
// strangers' scenes cannot be rendered safely here.
std::expected<Renderer, std::string> choose_renderer();
// Before each chunk: nullopt while the chosen renderer can still run, else what went.
std::optional<std::string> renderer_missing(const Renderer& renderer);

// The Blender arguments of a chunk (after the program): background, no host preferences or
// add-ons, no scripts of the scene, PNG frames named frame_####, and Cycles' device.
std::vector<std::string> blender_chunk_args(std::string_view scene_file, std::string_view out_dir, std::uint32_t first,
                                            std::uint32_t last, std::string_view cycles_device);

// bubblewrap's arguments, up to and with the "--" before the program it runs: no network and no
// namespaces shared, no new user namespaces, the system read-only, an empty home and /tmp, the
// scene folder read-only at /in and the output folder, the only writable place, at /out; the
// program's own folder read-only when it lies outside the system; the GPU device nodes. With
// `gpus`, the render sees only those cards: CUDA_VISIBLE_DEVICES and NVIDIA_VISIBLE_DEVICES name
// them (in nvidia-smi's order) instead of passing the host's own settings on.
std::vector<std::string> bubblewrap_args(std::string_view bwrap, std::string_view scene_dir, std::string_view out_dir,
                                         const std::vector<std::string>& program_folders,
                                         const std::vector<std::string>& gpu_devices,
                                         const std::vector<std::uint32_t>& gpus = {});

// Renders with the chosen renderer; it is never changed here.
RenderResult render_with(const Renderer& renderer, std::string_view scene_dir, std::string_view out_dir,
                         std::uint32_t first, std::uint32_t last);

// Both renders read the frames off the output folder afterwards: a regular file of the frame's
// name counts (also one that was there before the run); a link, FIFO or folder counts as missing.
// A range above max_render_frames answers ok false, no frames, no missing list, the refusal as log.
RenderResult render_local(std::string_view scene_file, std::string_view out_dir, std::uint32_t first,
                          std::uint32_t last);
// render_sandboxed chooses the renderer for this one render; without one no frame is rendered and
// the log says why.
RenderResult render_sandboxed(std::string_view scene_dir, std::string_view out_dir, std::uint32_t first,
                              std::uint32_t last);

// Commands.
RenderResult render_chunk_local(std::string scenePath, std::string outDir, std::uint32_t frameStart,
                                std::uint32_t frameEnd);
RenderResult render_chunk_sandbox(std::string sceneDir, std::string outDir, std::uint32_t frameStart,
                                  std::uint32_t frameEnd);

}  // namespace velotrix::seller
