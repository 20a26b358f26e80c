#pragma once
// Files. Secrets and user configuration are written so they are never exposed or half-written.
// Files in folders that others write into (a render worker's output): looked at and opened without
// following links, so a planted link can never turn a read of "our" frame into a read of the
// user's key or of /proc, and a planted FIFO can never block the reader.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velotrix::platform {

// std::fopen for a path in the system's own form (UTF-16 names on Windows); errno tells why not.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Creates (or replaces) a file readable and writable by its owner only (Windows: an access list
// naming only the current user). The permissions apply from creation on, so the content is never
// visible to others, not even for a moment.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view content);

// Replaces the file's content in one rename of a sibling temporary file, keeping the existing
// file's permissions (new files get owner-only ones). A symbolic link is followed, so a linked
// configuration stays linked. When it answers, the content and the rename are on the disk: a power
// cut afterwards finds the new file whole.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& path, std::string_view content);

// The temporary sibling of a file being replaced is named the file's name, this, and a suffix.
inline constexpr const char* replace_temp_infix = ".velotrix-";
// Removes the temporary siblings a replacement of `file` left when it was cut short (regular files
// under that name pattern only, never a link); answers how many went. For a start, while nothing
// else writes the file.
int remove_replace_leftovers(const std::filesystem::path& file);

// Puts the files' content and then the folder's entries (the names the files got by a rename) on
// the disk, so a power cut afterwards finds them whole. Links are not followed. On Windows, where a
// folder cannot be flushed, the files only.
std::expected<void, std::string> flush_to_disk(const std::vector<std::filesystem::path>& files,
                                               const std::filesystem::path& folder);

// Creates an empty owner-only file in `folder` named `stem` followed by a number no existing file
// there has (created exclusively, never an existing file or link), for a download that no other
// process may share. Answers its path.
std::expected<std::filesystem::path, std::string> create_unique_file(const std::filesystem::path& folder,
                                                                     std::string_view stem);

// Puts `file` in place of the program file `target` in one step: made executable, then renamed
// over it within their folder, so a running copy keeps the old program and a new start finds the
// whole new one (Windows, which cannot replace a running program, first moves it aside to
// target + ".old"). On failure `target` is as it was.
std::expected<void, std::string> replace_executable(const std::filesystem::path& file,
                                                    const std::filesystem::path& target);

// Whether path is itself a regular file: a link counts as a link, whatever it points to.
bool is_regular_no_follow(const std::filesystem::path& path);

// A regular file held open for reading; closed when the handle goes.
class RegularFile {
public:
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    std::uint64_t size() const { return size_; }
    // A name for exactly this open file, for interfaces that take a path: whatever later happens
    // to the name it was opened by, this one reads the same file.
    std::filesystem::path path() const;

private:
    friend std::expected<RegularFile, std::string> open_regular_no_follow(const std::filesystem::path& path);
    RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Opens path for reading only when it is a regular file itself: a link in its last component is
// never followed and a FIFO, socket or device is never opened; the open descriptor is checked again,
// so a name swapped between the look and the open is refused too. Fails with "not a regular file"
// or the system's description.
std::expected<RegularFile, std::string> open_regular_no_follow(const std::filesystem::path& path);

// Whether the program's standard error is a terminal a person watches (not a file or a pipe).
bool stderr_is_terminal();

}  // namespace velotrix::platform
