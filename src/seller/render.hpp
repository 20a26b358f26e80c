#pragma once
// Rendering a chunk's frames with Blender: in the locked-down worker container, or with the
// Blender installed on this machine when no Docker engine answers.

#include <cstdint>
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

// The Docker arguments of a sandboxed render; the directories are passed on unchanged.
std::vector<std::string> docker_run_args(std::string_view scene_dir, std::string_view out_dir, std::uint32_t first,
                                         std::uint32_t last, std::string_view image);

// Both renders read the frames off the output folder afterwards: a regular file of the frame's
// name counts (also one that was there before the run); a link, FIFO or folder counts as missing.
// A range above max_render_frames answers ok false, no frames, no missing list, the refusal as log.
RenderResult render_local(std::string_view scene_file, std::string_view out_dir, std::uint32_t first,
                          std::uint32_t last);
RenderResult render_sandboxed(std::string_view scene_dir, std::string_view out_dir, std::uint32_t first,
                              std::uint32_t last);

// Commands.
RenderResult render_chunk_local(std::string scenePath, std::string outDir, std::uint32_t frameStart,
                                std::uint32_t frameEnd);
RenderResult render_chunk_sandbox(std::string sceneDir, std::string outDir, std::uint32_t frameStart,
                                  std::uint32_t frameEnd);

}  // namespace velotrix::seller
