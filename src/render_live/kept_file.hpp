#pragma once
// A small text file of the program's own (the render jobs the user keeps) that is replaced whole:
// a reader, or a start after a crash, sees the old text or the new one, never a mix.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace velotrix::render_live {

inline constexpr std::size_t max_kept_file_bytes = std::size_t{16} << 20;

// The file's text; nullopt when there is none yet. Larger files than the limit are refused.
std::expected<std::optional<std::string>, std::string> read_kept_file(const std::filesystem::path& path);

// Writes the text beside the file and renames it into place (creating the folder); the text and
// the rename are on the disk when it answers.
std::expected<void, std::string> replace_kept_file(const std::filesystem::path& path, const std::string& text);

}  // namespace velotrix::render_live
