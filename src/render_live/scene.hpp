#pragma once
// Reading a scene file into a SceneInfo: Blender scenes through a probe run in the buyer's own
// Blender, Unreal files from fixed defaults.

#include <expected>
#include <string>
#include <string_view>

#include "matching/render.hpp"

namespace velotrix::render_live {

// The Python passed to `blender -b <scene> --python-expr`; prints one "VELOTRIX_META" line.
extern const std::string_view probe_script;

// Failure texts of read_scene, which the render screen turns into its own messages.
inline constexpr std::string_view unsupported_file = "unsupported-file";
inline constexpr std::string_view blender_not_installed = "blender-not-installed";
inline constexpr std::string_view blender_parse_failed = "blender-parse-failed";

// Turns the probe's standard output into a SceneInfo (fileName left empty); fails with
// "blender-parse-failed".
std::expected<matching::SceneInfo, std::string> parse_probe_output(std::string_view output);

// Command read_scene {path}.
std::expected<matching::SceneInfo, std::string> read_scene(std::string path);

}  // namespace velotrix::render_live
