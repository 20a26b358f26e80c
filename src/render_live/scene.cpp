/*
 * Turns a scene path into a SceneInfo that says how heavy the scene is to render. read_scene picks
 * a route from the file extension: Unreal files get fixed figures without being opened, while
 * Blender files are loaded by a Blender process that runs probe_script. The script prints one
 * tab-separated line, which parse_probe_output finds among Blender's other output and turns into
 * complexity, memory and tier. Script and parser are tied only by the order of those fields, so
 * the two must change together.
 */
#include "render_live/scene.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "render_live/blender.hpp"
#include "common/utf8.hpp"

namespace velotrix::render_live {

// Fields after the marker: first frame, last frame, width, height, samples, engine, adaptive flag,
// noise threshold, mesh count, polygon count, volume flag. Width and height are already scaled by
// the resolution percentage, so 1000 at 50 gives 500. A scene without Cycles settings reports 0
// for samples, adaptive and noise. The doubled backslashes leave the escape to Python, which
// prints real tabs.
const std::string_view probe_script =
    "import bpy\n"
    "s=bpy.context.scene\n"
    "r=s.render\n"
    "eng=s.render.engine\n"
    "cy=getattr(s,'cycles',None)\n"
    "samples=getattr(cy,'samples',0) if cy else 0\n"
    "adaptive=1 if (cy and getattr(cy,'use_adaptive_sampling',False)) else 0\n"
    "noise=getattr(cy,'adaptive_threshold',0.0) if cy else 0.0\n"
    "# scene weight signals: mesh count + total polygons + whether volumes exist\n"
    "meshes=[o for o in s.objects if o.type=='MESH']\n"
    "polys=sum(len(o.data.polygons) for o in meshes if o.data)\n"
    "vol=1 if any(o.type=='VOLUME' for o in s.objects) else 0\n"
    "print('VELOTRIX_META\\t%d\\t%d\\t%d\\t%d\\t%d\\t%s\\t%d\\t%f\\t%d\\t%d\\t%d'%(s.frame_start,s.frame_end,"
    "int(r.resolution_x*r.resolution_percentage/100),int(r.resolution_y*r.resolution_percentage/100),samples,eng,"
    "adaptive,noise,len(meshes),polys,vol))\n";

namespace {

using matching::SceneInfo;

enum class SceneKind { Blender, Unreal, Unsupported };

using platform::last_path_component;

// Only the text after the last dot of the final path component counts, so "archive.blend.zip" is
// unsupported.
SceneKind scene_kind(std::string_view path) {
    std::string_view name = last_path_component(path);
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return SceneKind::Unsupported;
    std::string_view raw = name.substr(dot + 1);
    // Only ASCII letters can lower-case into the extensions recognised below.
    if (!valid_utf8(raw)) return SceneKind::Unsupported;
    std::string ext(raw);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == "blend") return SceneKind::Blender;
    if (ext == "umap" || ext == "uasset" || ext == "uproject") return SceneKind::Unreal;
    return SceneKind::Unsupported;
}

std::string file_name_or(std::string_view path, std::string_view fallback) {
    std::string_view name = last_path_component(path);
    if (name.empty() || !valid_utf8(name)) return std::string(fallback);
    return std::string(name);
}

// Decimal digits with one optional leading "+"; nothing else, nothing out of range.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // 4294967296 does not fit a 32-bit value, so from_chars reports an error and the caller gets
    // nullopt rather than a wrapped number.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Unlike parse_unsigned, this lets through a minus sign, exponents, inf and nan.
std::optional<double> parse_double(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Keeps empty pieces, so field positions don't shift, and returns one empty part for empty text.
// The parts are views and live only as long as the buffer behind text.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(sep);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::optional<std::string_view> marker_line(std::string_view output) {
    for (std::string_view line : split(output, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("VELOTRIX_META")) return line;
    }
    return std::nullopt;
}

double complexity_of(std::uint64_t polygons, bool volume, bool adaptive, double noise) {
    double base = 0.25;
    // Log scale: 1,000,000 polygons give (6 - 4) / 3.7, about 0.54. Six polygons would go negative
    // and are raised to 0.1. A count of 0, which also stands for an unreadable field, keeps 0.25.
    if (polygons > 0) base = std::clamp((std::log10(static_cast<double>(polygons)) - 4.0) / 3.7, 0.1, 0.9);
    double volume_term = volume ? 0.25 : 0.0;
    double sampling_term = 0.0;
    if (!adaptive)
        sampling_term = 0.2;
    else if (noise > 0.0 && noise < 0.005)
        sampling_term = 0.15;
    else if (noise >= 0.05)
        sampling_term = -0.1;
    // The sum can leave the range at both ends: 0.25 + 0.9 + 0.2 is cut to 1.0, and 0.1 - 0.1 is
    // raised to 0.1.
    return std::clamp(volume_term + base + sampling_term, 0.1, 1.0);
}

SceneInfo unreal_defaults(std::string file_name) {
    SceneInfo info;
    info.engine = "unreal";
    info.frameStart = 1;
    info.frameEnd = 120;
    info.samples = 128;
    info.resolutionPx = 1920ull * 1080ull;
    info.width = 1920;
    info.height = 1080;
    info.complexity = 0.35;
    info.minVramMb = 8192;
    info.minTier = 1;
    info.shots = {matching::Shot{"sequence", 1, 120}};
    info.fileName = std::move(file_name);
    info.source = "fallback";
    info.parsed = false;
    return info;
}

}  // namespace

std::expected<SceneInfo, std::string> parse_probe_output(std::string_view output) {
    auto fail = [] { return std::unexpected(std::string(blender_parse_failed)); };
    auto line = marker_line(output);
    if (!line) return fail();
    auto parts = split(*line, '\t');
    // Seven parts are the marker plus six fields; the later ones are optional. Parts 6 (engine)
    // and 9 (mesh count) are not read but hold their places.
    if (parts.size() < 7) return fail();
    auto first = parse_unsigned<std::uint32_t>(parts[1]);
    auto last = parse_unsigned<std::uint32_t>(parts[2]);
    auto width = parse_unsigned<std::uint32_t>(parts[3]);
    auto height = parse_unsigned<std::uint32_t>(parts[4]);
    if (!first || !last || !width || !height) return fail();

    auto field = [&](std::size_t i) { return i < parts.size() ? std::optional(parts[i]) : std::nullopt; };
    std::uint32_t samples = parse_unsigned<std::uint32_t>(parts[5]).value_or(128);
    if (samples == 0) samples = 1;
    auto adaptive_field = field(7) ? parse_unsigned<std::uint32_t>(*field(7)) : std::nullopt;
    // A missing or unreadable flag counts as adaptive, which together with the 0.01 noise default
    // makes the sampling term 0.
    bool adaptive = !adaptive_field || *adaptive_field == 1;
    double noise = (field(8) ? parse_double(*field(8)) : std::nullopt).value_or(0.01);
    std::uint64_t polygons = (field(10) ? parse_unsigned<std::uint64_t>(*field(10)) : std::nullopt).value_or(0);
    bool volume = (field(11) ? parse_unsigned<std::uint32_t>(*field(11)) : std::nullopt).value_or(0) == 1;

    SceneInfo info;
    info.engine = "blender";
    info.frameStart = *first;
    // A reversed range collapses to one frame: 10 to 5 becomes 10 to 10.
    info.frameEnd = std::max(*first, *last);
    info.samples = samples;
    info.resolutionPx = static_cast<std::uint64_t>(*width) * *height;
    info.width = *width;
    info.height = *height;
    info.complexity = complexity_of(polygons, volume, adaptive, noise);
    // The divisor equals 128 samples times 1920 x 1080 pixels, so that load weighs 1. At 3840 x
    // 2160, 96 samples weigh exactly 3 and 256 exactly 8, and both land in the higher class.
    // Doubles avoid overflow of the 64-bit product.
    double weight = static_cast<double>(samples) * static_cast<double>(info.resolutionPx) / 265420800.0;
    if (weight >= 8) {
        info.minVramMb = 16384;
        info.minTier = 3;
    } else if (weight >= 3) {
        info.minVramMb = 12000;
        info.minTier = 2;
    } else {
        info.minVramMb = 8192;
        info.minTier = 1;
    }
    info.source = "blender-parse";
    info.parsed = true;
    return info;
}

std::expected<SceneInfo, std::string> read_scene(std::string path) {
    SceneKind kind = scene_kind(path);
    if (kind == SceneKind::Unsupported) return std::unexpected(std::string(unsupported_file));
    if (kind == SceneKind::Unreal) return unreal_defaults(file_name_or(path, "scene"));

    auto blender = find_blender();
    if (!blender) return std::unexpected(std::string(blender_not_installed));

    // A relative name starting with "-" would be read by Blender as an option.
    std::string scene_arg = path.starts_with("-") ? "./" + path : path;
    platform::ProcessOptions options;
    // Blender handles its arguments in order, so the scene must come before the expression, or the
    // probe would run on the startup scene.
    options.argv = {*blender, "-b", scene_arg, "--python-expr", std::string(probe_script)};
    options.out = platform::Stream::Capture;
    options.err = platform::Stream::Capture;
    auto output = platform::run(options);
    if (!output || !output->status.success()) return std::unexpected(std::string(blender_parse_failed));

    // A zero exit status is not enough: output without a marker line still fails here.
    auto info = parse_probe_output(output->out);
    if (!info) return info;
    info->fileName = file_name_or(path, "scene");
    return info;
}

}  // namespace velotrix::render_live
