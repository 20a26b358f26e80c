#include "render_live/blender.hpp"

#include <filesystem>
#include <system_error>

#include "platform/process.hpp"
#include "common/utf8.hpp"

namespace velotrix::render_live {

namespace {

namespace fs = std::filesystem;

bool exists(const fs::path& path) {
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
#ifdef _WIN32
    const fs::path foundation = "C:\\Program Files\\Blender Foundation";
    const fs::path main = foundation / "Blender" / "blender.exe";
    if (exists(main)) return main.string();
    std::error_code ec;
    for (fs::directory_iterator it(foundation, ec), end; !ec && it != end; it.increment(ec)) {
        fs::path candidate = it->path().string() + "\\blender.exe";
        if (exists(candidate)) return candidate.string();
    }
#else
    for (const char* place : {"/usr/bin/blender", "/usr/local/bin/blender", "/snap/bin/blender",
                              "/opt/blender/blender", "/var/lib/flatpak/exports/bin/org.blender.Blender"}) {
        if (exists(place)) return std::string(place);
    }
#endif
    return std::nullopt;
}

}  // namespace

std::optional<std::string> find_blender() {
    if (auto configured = platform::env_var("VELOTRIX_BLENDER");
        configured && valid_utf8(*configured) && !configured->empty() && exists(*configured))
        return configured;
    if (answers_version("blender")) return std::string("blender");
    return first_install_place();
}

}  // namespace velotrix::render_live
