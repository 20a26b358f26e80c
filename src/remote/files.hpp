#pragma once
// Files that hold secrets or user configuration, written so they are never exposed or half-written.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velotrix::remote {

// Creates (or replaces) a file readable and writable by its owner only. The permissions apply from
// creation on, so the content is never visible to others, not even for a moment.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view content);

// Replaces the file's content in one rename of a sibling temporary file, keeping the existing
// file's permissions (new files get owner-only ones). A symbolic link is followed, so a linked
// configuration stays linked.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace velotrix::remote
