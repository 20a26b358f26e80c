/*
 * Finds a program string for Blender by trying sources in turn and stopping at the first that
 * passes its test: a configured or installed path only has to exist, while the bare name has to
 * run successfully.
 */
#include "render_live/blender.hpp"

#include <filesystem>
#include <system_error>

#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "common/utf8.hpp"

namespace velotrix::render_live {

namespace {

namespace fs = std::filesystem;

// A path that cannot be examined counts as absent, because this overload returns false instead of
// throwing.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool answers_version(const std::string& program) {
    platform::ProcessOptions options;
    options.argv = {program, "--version"};
    options.out = platform::Stream::Capture;
    options.err = platform::Stream::Capture;
    auto output = platform::run(options);
    return output && output->status.success();
}

std::optional<std::string> first_install_place() {
    for (const auto& place : platform::blender_install_places()) {
        if (present(place)) return platform::path_text(place);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> find_blender() {
    // An empty, non-UTF-8 or missing value is not an error; the search just goes on.
    if (auto configured = platform::env_var("VELOTRIX_BLENDER");
        configured && valid_utf8(*configured) && !configured->empty() && present(*configured))
        return configured;
    if (answers_version("blender")) return std::string("blender");
    return first_install_place();
}

}  // namespace velotrix::render_live
