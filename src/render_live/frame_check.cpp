#include "render_live/frame_check.hpp"

#include <array>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/files.hpp"

namespace velotrix::render_live {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view png_signature{"\x89PNG\r\n\x1a\n", 8};
// The last chunk of every PNG: no data, type IEND, and its CRC.
constexpr std::string_view png_end{"\0\0\0\0IEND\xae\x42\x60\x82", 12};

}  // namespace

bool whole_png(std::string_view head, std::string_view tail) {
    return head.starts_with(png_signature) && tail.ends_with(png_end);
}

bool frame_is_home(const fs::path& file, std::optional<std::uint64_t> stated_size) {
    // Opened without following a link, so the size and bytes read are those of this very file.
    auto opened = platform::open_regular_no_follow(file);
    if (!opened) return false;
    const std::uint64_t size = opened->size();
    if (stated_size) return size == *stated_size;
    if (size < png_signature.size() + png_end.size()) return false;
    std::ifstream in(opened->path(), std::ios::binary);
    std::array<char, 8> head{};
    std::array<char, 12> tail{};
    if (!in.read(head.data(), head.size())) return false;
    in.seekg(static_cast<std::streamoff>(size - tail.size()));
    if (!in.read(tail.data(), tail.size())) return false;
    return whole_png({head.data(), head.size()}, {tail.data(), tail.size()});
}

}  // namespace velotrix::render_live
