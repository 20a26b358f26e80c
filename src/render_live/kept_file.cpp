#include "shell/window/kept_file.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace velotrix::window {

namespace fs = std::filesystem;

std::expected<std::optional<std::string>, std::string> read_kept_file(const fs::path& path) {
    std::error_code ec;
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
    fs::path temp = path;
    temp += ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            fs::remove(temp, ec);
            return std::unexpected("could not write " + temp.string());
        }
    }
    fs::rename(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::unexpected(ec.message());
    }
    return {};
}

}  // namespace velotrix::window
