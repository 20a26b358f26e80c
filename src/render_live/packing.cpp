/*
 * Runs Blender in the background with a Python script, either to list the files a scene depends on
 * or to write a copy with the packable ones inside. Both jobs go through run_blender, which reads
 * marker lines in Blender's standard output to tell an opened scene from a refused one. Listing
 * then decodes the JSON behind another marker, and failures become an error text in the answer.
 * Packing gives its temporary folder to a PackedScene before Blender starts, so a later failure
 * removes the folder and success passes it on. The caller must keep that object alive while it
 * uses the copy.
 */
#include "render_live/packing.hpp"

#include <system_error>
#include <utility>

#include "common/json_fields.hpp"
#include "common/utf8.hpp"
#include "platform/crypto.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "render_live/blender.hpp"

namespace velotrix::render_live {

namespace fs = std::filesystem;

// Both scripts say they started, then make sure Blender opened the file asked for: a file it cannot
// read ends it before the script, or leaves it with another scene, which must never be listed as
// the user's or sent in its place.
const std::string_view list_files_script = R"PY(import bpy, json, os, sys
print('VELOTRIX_STARTED')
want = sys.argv[sys.argv.index('--') + 1]
if not bpy.data.filepath or os.path.realpath(bpy.data.filepath) != os.path.realpath(want):
    print('VELOTRIX_NOT_OPENED')
    sys.exit(3)
out = []
def text(s):
    return s.encode('utf-8', 'replace').decode('utf-8')
def add(kind, name, path, packable, lib=None):
    p = os.path.normpath(bpy.path.abspath(path, library=lib)) if path else ''
    exists = bool(p) and os.path.exists(p)
    out.append({'kind': kind, 'name': text(name), 'path': text(p), 'exists': exists, 'packable': bool(packable and exists)})
for im in bpy.data.images:
    if im.packed_file or not im.filepath or im.source not in {'FILE', 'SEQUENCE', 'MOVIE', 'TILED'}:
        continue
    if im.library:
        add('linked-texture', im.name, im.filepath, False, im.library)
    elif im.source == 'SEQUENCE':
        add('image-sequence', im.name, im.filepath, False)
    elif im.source == 'MOVIE':
        add('movie', im.name, im.filepath, False)
    else:
        add('texture', im.name, im.filepath, im.source == 'FILE')
for lib in bpy.data.libraries:
    if not lib.packed_file:
        add('library', lib.name, lib.filepath, True)
for f in bpy.data.fonts:
    if not f.packed_file and f.filepath and f.filepath != '<builtin>':
        add('font', f.name, f.filepath, not f.library, f.library)
for s in bpy.data.sounds:
    if not s.packed_file and s.filepath:
        add('sound', s.name, s.filepath, not s.library, s.library)
for v in bpy.data.volumes:
    if not v.packed_file and v.filepath:
        add('volume', v.name, v.filepath, not v.is_sequence and not v.library, v.library)
for c in bpy.data.movieclips:
    add('clip', c.name, c.filepath, False, c.library)
for c in bpy.data.cache_files:
    add('cache', c.name, c.filepath, False, c.library)
blend = os.path.splitext(bpy.path.basename(bpy.data.filepath))[0]
for ob in bpy.data.objects:
    caches = []
    for md in ob.modifiers:
        if md.type == 'FLUID' and md.fluid_type == 'DOMAIN':
            add('cache', ob.name + '/' + md.name, md.domain_settings.cache_directory, False, ob.library)
        pc = getattr(md, 'point_cache', None)
        if pc:
            caches.append((md.name, pc))
    for ps in ob.particle_systems:
        caches.append((ps.name, ps.point_cache))
    for name, pc in caches:
        if pc.use_external:
            add('cache', ob.name + '/' + name, pc.filepath, False, ob.library)
        elif pc.use_disk_cache:
            add('cache', ob.name + '/' + name, '//blendcache_' + blend, False, ob.library)
print('VELOTRIX_FILES' + json.dumps(out))
)PY";

// An exception from either pack operator is only printed, so the copy is still saved with whatever
// did get packed. The save goes to dest with copy=True, which leaves the user's file alone, and
// relative_remap rewrites paths that stay relative to suit the copy's new folder.
const std::string_view pack_script = R"PY(import bpy, os, sys
print('VELOTRIX_STARTED')
want, dest = sys.argv[sys.argv.index('--') + 1:][:2]
if not bpy.data.filepath or os.path.realpath(bpy.data.filepath) != os.path.realpath(want):
    print('VELOTRIX_NOT_OPENED')
    sys.exit(3)
# Files first, then the libraries: a library packed first would have its own files left out anyway.
for op in (bpy.ops.file.pack_all, bpy.ops.file.pack_libraries):
    try:
        op()
    except Exception as e:
        print('VELOTRIX_PACK_WARNING', e)
bpy.ops.wm.save_as_mainfile(filepath=dest, copy=True, relative_remap=True)
print('VELOTRIX_PACKED')
)PY";

namespace {

// Must stay equal to the prefix list_files_script prints; the JSON follows it directly, with no
// separator.
constexpr std::string_view files_marker = "VELOTRIX_FILES";

// Blender reads a relative name starting with "-" as an option.
std::string scene_argument(const fs::path& scene) {
    std::string text = platform::path_text(scene);
    // "-shot.blend" becomes "./-shot.blend", which is still the same file, so the script's
    // realpath comparison holds.
    return text.starts_with("-") ? "./" + text : text;
}

// Blender handles its arguments in order, so the scene has to come before --python-expr for the
// script to find it loaded. What follows "--" is left to the script, which looks for that
// separator in sys.argv: the scene's path first, then for packing the path of the copy.
std::expected<platform::Output, std::string> run_blender(const std::string& blender, const fs::path& scene,
                                                         std::string_view script,
                                                         std::vector<std::string> script_args) {
    platform::ProcessOptions options;
    // The user's own scene, but its scripts are not needed to list or pack it.
    options.argv = {blender, "-b", "--disable-autoexec", scene_argument(scene), "--python-expr", std::string(script),
                    "--"};
    for (auto& arg : script_args) options.argv.push_back(std::move(arg));
    // Standard output is how the scripts answer: the markers and the file list are both looked for
    // there.
    options.out = platform::Stream::Capture;
    options.err = platform::Stream::Capture;
    auto output = platform::run(options);
    if (!output) return std::unexpected("could not start Blender: " + output.error());
    // A file Blender cannot read ends it before the script starts, or leaves it another scene.
    if (output->out.find("VELOTRIX_STARTED") == std::string::npos ||
        output->out.find("VELOTRIX_NOT_OPENED") != std::string::npos)
        return std::unexpected(std::string("Blender could not open the scene"));
    // Checked after the markers, because a script that finds the wrong scene leaves with
    // sys.exit(3); testing the status first would report that number instead of the real reason.
    if (!output->status.success()) return std::unexpected("Blender failed: " + output->status.describe());
    return output;
}

}  // namespace

Json ExternalFile::to_json() const {
    Json j = Json::object();
    j["kind"] = kind;
    j["name"] = name;
    j["path"] = path;
    j["exists"] = exists;
    j["packable"] = packable;
    return j;
}

// All three keys are present whatever happened. Without Blender the answer is {"ok": false,
// "files": [], "error": "Blender is not installed"}.
Json SceneFiles::to_json() const {
    Json j = Json::object();
    j["ok"] = ok;
    Json list = Json::array();
    for (const auto& f : files) list.push_back(f.to_json());
    j["files"] = std::move(list);
    j["error"] = json::string_or_null(error);
    return j;
}

// Blender prints lines of its own around the script's, so this walks the output line by line and
// takes the first that starts with the marker. For "VELOTRIX_STARTED\nVELOTRIX_FILES[]\n" the
// first newline is at 16, the second line starts at 17, and cutting the 14 characters of the
// marker leaves "[]": a success with no files.
std::expected<std::vector<ExternalFile>, std::string> parse_file_list(std::string_view output) {
    std::string_view line;
    for (std::size_t at = 0; at < output.size();) {
        auto end = output.find('\n', at);
        // The last line may lack a newline; npos as the length then takes everything that is left.
        std::string_view candidate = output.substr(at, end == std::string_view::npos ? end : end - at);
        if (candidate.starts_with(files_marker)) {
            line = candidate;
            break;
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    // Also reached when the script raised an error before its final print, since the marker is the
    // last thing it writes.
    if (line.empty()) return std::unexpected(std::string("Blender did not list the scene's files"));
    line.remove_prefix(files_marker.size());
    auto parsed = json::parse(utf8_lossy(line));
    if (!parsed || !parsed->is_array()) return std::unexpected(std::string("Blender's file list could not be read"));
    std::vector<ExternalFile> files;
    for (const Json& item : *parsed) {
        ExternalFile f;
        f.kind = json::string_member(item, "kind").value_or("");
        f.name = json::string_member(item, "name").value_or("");
        f.path = json::string_member(item, "path").value_or("");
        const Json* exists = json::member(item, "exists");
        const Json* packable = json::member(item, "packable");
        f.exists = exists && exists->is_boolean() && exists->get<bool>();
        // Tied to exists again here, so a missing file is never reported as packable whatever the
        // JSON says. An absent or non-boolean value counts as false.
        f.packable = f.exists && packable && packable->is_boolean() && packable->get<bool>();
        // An entry without a kind is dropped, and the rest of the list is kept.
        if (f.kind.empty()) continue;
        files.push_back(std::move(f));
    }
    return files;
}

SceneFiles list_scene_files(std::string path) {
    SceneFiles answer;
    auto blender = find_blender();
    if (!blender) {
        answer.error = "Blender is not installed";
        return answer;
    }
    // The path is passed twice: once for Blender to open, and once for the script to compare with
    // what was really opened.
    auto output = run_blender(*blender, platform::path_from_text(path), list_files_script, {path});
    if (!output) {
        answer.error = output.error();
        return answer;
    }
    auto files = parse_file_list(output->out);
    if (!files) {
        answer.error = files.error();
        return answer;
    }
    answer.ok = true;
    answer.files = std::move(*files);
    return answer;
}

// Exchanging with an empty path, rather than just moving, guarantees that other no longer names
// the folder. A moved-from path has no promised value, and other's destructor would otherwise
// delete the folder now owned here.
PackedScene::PackedScene(PackedScene&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), file_(std::exchange(other.file_, {})) {}

PackedScene& PackedScene::operator=(PackedScene&& other) noexcept {
    if (this != &other) {
        // Takes over the folder held so far and removes it at the end of this block. The
        // self-assignment test above matters: without it, this would delete the folder the object
        // is meant to keep.
        PackedScene gone(std::move(*this));
        folder_ = std::exchange(other.folder_, {});
        file_ = std::exchange(other.file_, {});
    }
    return *this;
}

// An empty folder_ means nothing is owned, as after default construction or a move. Removal uses
// the error_code form so that a file that cannot be deleted does not throw from a destructor.
PackedScene::~PackedScene() {
    if (folder_.empty()) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

std::expected<PackedScene, std::string> pack_scene(const fs::path& scene) {
    auto blender = find_blender();
    if (!blender) return std::unexpected(std::string("Blender is not installed"));
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) return std::unexpected("no temporary folder: " + ec.message());
    // A folder only this run creates (create_directory answers false for one that was there).
    auto unique = platform::crypto::random_hex(12);
    if (!unique) return std::unexpected("temporary folder: " + unique.error());
    fs::path folder = temp / ("velotrix-pack-" + *unique);
    if (!fs::create_directory(folder, ec) || ec) return std::unexpected("temporary folder: " + ec.message());
    // A path that ends in a separator has no filename, and the copy still needs one.
    fs::path name = scene.filename();
    if (name.empty()) name = "scene.blend";
    // From here on the folder has an owner, so each return below cleans it up without further
    // code.
    PackedScene packed(folder, folder / name);
    auto output =
        run_blender(*blender, scene, pack_script, {platform::path_text(scene), platform::path_text(packed.file())});
    if (!output) return std::unexpected(output.error());
    // By default Blender exits normally even when a Python expression raised an error, so a good
    // status does not prove that the save happened.
    if (!fs::is_regular_file(packed.file(), ec)) return std::unexpected(std::string("Blender wrote no packed copy"));
    // Moved into the result, as PackedScene cannot be copied; the local is left with an empty
    // folder_ and deletes nothing.
    return packed;
}

}  // namespace velotrix::render_live
