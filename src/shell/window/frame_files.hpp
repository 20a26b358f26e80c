#pragma once
// Rendered frames shown in the window, served through the app's own scheme from the output
// folders of the user's render jobs: "/frames/<folder id>/frame_0001.png". Only folders the
// pages named are served, only frame files directly inside them, and never through a link.

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window/assets.hpp"

namespace velotrix::window {

class FrameFolders {
public:
    // The path prefix the folder's frames are served under ("/frames/0/"); the same folder keeps
    // its prefix.
    std::string allow(const std::string& folder);

    // Whether the request path is one of ours at all.
    static bool is_frame_path(std::string_view url_path);

    // Serves a frame of an allowed folder; anything else fails with a reason.
    std::expected<ServedAsset, std::string> serve(std::string_view url_path) const;

    // Frames larger than this are not shown (no image of a render frame comes close).
    static constexpr std::uint64_t max_frame_bytes = std::uint64_t{256} << 20;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> folders_;
};

}  // namespace velotrix::window
