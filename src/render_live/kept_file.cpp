/*
 * Reads and replaces one small file under a shared size limit, giving failures as text and a
 * missing file as an empty optional, so that callers can tell a file not made yet from one they
 * could not read.
 */
#include "render_live/kept_file.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/files.hpp"

namespace velotrix::render_live {

namespace fs = std::filesystem;

std::expected<std::optional<std::string>, std::string> read_kept_file(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as present and is refused
    // below instead of passing for a missing file.
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::unexpected(std::string("not a regular file"));
    auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(ec.message());
    if (size > max_kept_file_bytes) return std::unexpected(std::string("file too large"));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string("could not open the file"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::expected<void, std::string> replace_kept_file(const fs::path& path, const std::string& text) {
    if (text.size() > max_kept_file_bytes) return std::unexpected(std::string("text too large"));
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    return platform::replace_file_atomically(path, text);
}

}  // namespace velotrix::render_live
