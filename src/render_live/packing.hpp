#pragma once
// A scene's external files (textures, linked libraries, fonts, sounds, volumes, caches) as the
// buyer's own Blender sees them, and a self-contained copy of the scene to send to sellers, who
// have none of those files. The user's file and folder are only ever read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace velotrix::render_live {

using Json = json::Json;

// One file the scene points at outside itself.
struct ExternalFile {
    // "texture", "library", "font", "sound", "volume" (packable when present), "movie",
    // "image-sequence", "clip", "cache" (never packable), "linked-texture" (a texture a linked
    // library uses: it travels only as far as that library does, which is not at all).
    std::string kind;
    std::string name;  // the data-block's name in the scene
    std::string path;  // where it points, made absolute
    bool exists = false;
    bool packable = false;  // exists and Blender packs it into the copy

    Json to_json() const;
};

struct SceneFiles {
    bool ok = false;  // Blender read the scene and listed its files
    std::vector<ExternalFile> files;
    std::optional<std::string> error;

    Json to_json() const;  // {"ok", "files", "error"}
};

// The Python that lists the files: prints one "VELOTRIX_FILES" line followed by a JSON array.
extern const std::string_view list_files_script;
// The Python that packs everything it can into a copy: `-- <scene> <copy>` after it.
extern const std::string_view pack_script;

// Reads the probe's output. A missing line, or one whose list cannot be read, is a failure.
std::expected<std::vector<ExternalFile>, std::string> parse_file_list(std::string_view output);

// Command list_scene_files {path}: runs Blender on the scene (its scripts not run) and lists what
// it points at outside itself. Never fails as a call: a missing Blender or an unreadable scene
// answers ok false with the reason.
SceneFiles list_scene_files(std::string path);

// A packed copy in a folder of its own under the system's temporary folder, removed with this.
class PackedScene {
public:
    PackedScene() = default;
    explicit PackedScene(std::filesystem::path folder, std::filesystem::path file)
        : folder_(std::move(folder)), file_(std::move(file)) {}
    PackedScene(PackedScene&& other) noexcept;
    PackedScene& operator=(PackedScene&& other) noexcept;
    PackedScene(const PackedScene&) = delete;
    PackedScene& operator=(const PackedScene&) = delete;
    ~PackedScene();

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path file_;
};

// Packs every file Blender can pack (linked libraries included) into a copy of the scene named as
// the scene is. Fails with a reason when there is no Blender, Blender cannot open the file, or the
// copy was not written.
std::expected<PackedScene, std::string> pack_scene(const std::filesystem::path& scene);

}  // namespace velotrix::render_live
