/*
 * Turns folder names into numbered URL prefixes and answers requests under them with the PNG
 * bytes. A folder has to be registered through allow() first; its index in the shared,
 * mutex-guarded list is the id that serve() parses back out of the path. Every failure comes back
 * as a text reason.
 */
#include "shell/window/frame_files.hpp"

#include <charconv>
#include <fstream>
#include <iterator>

#include "platform/files.hpp"
#include "platform/sysinfo.hpp"

namespace velotrix::window {

namespace {

constexpr std::string_view prefix = "/frames/";

// "frame_" + at least four digits + ".png": nothing else a folder holds is ever served.
bool is_frame_name(std::string_view name) {
    if (!name.starts_with("frame_") || !name.ends_with(".png")) return false;
    // The two affixes take 6 + 4 characters and cannot overlap, so the size is at least 10 here
    // and the subtraction cannot wrap: "frame_0001.png" (14) leaves "0001".
    std::string_view digits = name.substr(6, name.size() - 10);
    if (digits.size() < 4 || digits.size() > 10) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::string FrameFolders::allow(const std::string& folder) {
    std::string trimmed = folder;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    std::lock_guard lock(mutex_);
    std::size_t id = 0;
    while (id < folders_.size() && folders_[id] != trimmed) ++id;
    // Entries are only ever appended, so an id already handed out keeps meaning the same folder.
    if (id == folders_.size()) folders_.push_back(trimmed);
    return std::string(prefix) + std::to_string(id) + "/";
}

bool FrameFolders::is_frame_path(std::string_view url_path) { return url_path.starts_with(prefix); }

std::expected<ServedAsset, std::string> FrameFolders::serve(std::string_view url_path) const {
    if (!is_frame_path(url_path)) return std::unexpected(std::string("not a frame"));
    std::string_view rest = url_path.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::unexpected(std::string("not a frame"));
    std::size_t id = 0;
    auto id_text = rest.substr(0, slash);
    auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    // Rejects an empty id, one that overflows, and trailing characters such as "1x".
    if (ec != std::errc{} || end != id_text.data() + id_text.size()) return std::unexpected(std::string("not a frame"));
    // Takes everything after the first slash, so a deeper path or ".." fails the name check.
    std::string_view name = rest.substr(slash + 1);
    if (!is_frame_name(name)) return std::unexpected(std::string("not a frame"));
    std::string folder;
    {
        std::lock_guard lock(mutex_);
        if (id >= folders_.size()) return std::unexpected(std::string("no such frame folder"));
        // Copied so that file reading happens without the lock, while allow() may reallocate the
        // list.
        folder = folders_[id];
    }
    auto file = platform::open_regular_no_follow(platform::path_from_text(folder + "/" + std::string(name)));
    if (!file) return std::unexpected(file.error());
    if (file->size() > max_frame_bytes) return std::unexpected(std::string("frame too large to show"));
    std::ifstream in(file->path(), std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) return std::unexpected(std::string("could not read the frame"));
    // Checked again because the file may have grown since its size was taken.
    if (body.size() > max_frame_bytes) return std::unexpected(std::string("frame too large to show"));
    return ServedAsset{std::string(name), "image/png", std::move(body)};
}

}  // namespace velotrix::window
