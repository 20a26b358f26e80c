/*
 * Writes, replaces, opens and cleans up files on Linux through raw system calls, reporting
 * failures as text in std::expected. Writers share write_all for partial writes and sync_folder
 * for making directory entries durable. replace_file_atomically builds a temporary sibling and
 * renames it over the target; if the process dies in between, remove_replace_leftovers finds the
 * sibling by its name prefix. For reading, open_regular_no_follow checks a path, opens it and
 * checks the descriptor again, then hands a RegularFile that owns the descriptor to the caller.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/fd_linux.hpp"

namespace velotrix::platform {

namespace {

const char* const not_regular = "not a regular file";

// An empty folder stands for the current directory, since parent_path() of a bare name such as
// "a.json" is empty and open("") would fail.
std::expected<void, std::string> sync_folder(const std::filesystem::path& folder) {
    Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
    return {};
}

}  // namespace

// write() may take fewer bytes than offered, so the view shrinks by what was accepted: of 10 bytes
// with 4 taken, the next call offers the remaining 6. A signal before any byte was written (EINTR)
// just repeats the call. Empty content succeeds without a system call.
std::expected<void, std::string> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view content) {
    // A previous file (maybe with wider permissions, maybe a link) is removed rather than reused.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
    // O_EXCL makes the open fail if the name has come back since the unlink, so content goes into
    // a newly created inode. The umask can narrow 0600 but not widen it.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(errno_text(errno));
    auto written = write_all(fd.get(), content);
    // close() can report a late write error, so it counts as part of the write. release() gives up
    // ownership first, or the descriptor would be closed a second time by Fd.
    if (written && ::close(fd.release()) != 0) written = std::unexpected(errno_text(errno));
    if (!written) {
        ::unlink(path.c_str());
        return written;
    }
    return {};
}

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path target = path;
    std::error_code ec;
    // rename() would replace the link itself, so the link is resolved first: the file it points to
    // is replaced and the link stays.
    if (std::filesystem::is_symlink(path, ec)) {
        auto resolved = std::filesystem::weakly_canonical(path, ec);
        if (ec) return std::unexpected(ec.message());
        target = resolved;
    }
    // An existing target passes its permission bits on to the new file; a missing one (ENOENT)
    // leaves 0600.
    mode_t mode = 0600;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    else if (errno != ENOENT)
        return std::unexpected(errno_text(errno));

    // The temporary file sits beside the target because rename() cannot cross file systems.
    // mkostemp overwrites the six X characters in place, so temp then holds the real name.
    std::string temp = target.string() + replace_temp_infix + "XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errno_text(errno));
    // The error number arrives as an argument, read before unlink() can overwrite errno.
    auto fail = [&](int error_number) -> std::expected<void, std::string> {
        ::unlink(temp.c_str());
        return std::unexpected(errno_text(error_number));
    };
    // mkostemp creates the file with 0600; fchmod sets the wanted mode exactly, as the umask does
    // not apply to it.
    if (::fchmod(fd.get(), mode) != 0) return fail(errno);
    if (auto w = write_all(fd.get(), content); !w) {
        ::unlink(temp.c_str());
        return w;
    }
    // Content must be on disk before the rename, or a power cut could leave the final name on an
    // incomplete file.
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    // The rename is an entry of the folder: until the folder is on disk too, a power cut may bring
    // back the old file, or none.
    return sync_folder(target.parent_path());
}

std::expected<void, std::string> flush_to_disk(const std::vector<std::filesystem::path>& files,
                                               const std::filesystem::path& folder) {
    // fsync works on a read-only descriptor too. The files go first and the folder holding their
    // names last; the first failure stops the loop.
    for (const auto& file : files) {
        Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0 || ::fsync(fd.get()) != 0)
            return std::unexpected(file.filename().string() + ": " + errno_text(errno));
    }
    return sync_folder(folder);
}

// Returns how many files were removed. A folder that cannot be read ends the loop through ec,
// giving 0 if it fails at the start.
int remove_replace_leftovers(const std::filesystem::path& file) {
    const std::string prefix = file.filename().string() + replace_temp_infix;
    int removed = 0;
    std::error_code ec;
    const auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(prefix)) continue;
        // Only files of ours: a link (or anything else) under such a name is left alone.
        if (!is_regular_no_follow(it->path())) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

std::expected<std::filesystem::path, std::string> create_unique_file(const std::filesystem::path& folder,
                                                                     std::string_view stem) {
    // The counter is shared by the threads of the process and the pid separates processes. With
    // stem "a-" and pid 42 the first names are a-42-0 and a-42-1. A name already taken (EEXIST)
    // costs one of the 100 attempts; other errors return at once.
    static std::atomic<unsigned> next{0};
    const std::string prefix = std::string(stem) + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = folder / (prefix + std::to_string(next++));
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // The new file stays behind, empty, to reserve the name; the caller opens it again by
        // path.
        if (fd) return path;
        if (errno != EEXIST) return std::unexpected(errno_text(errno));
    }
    return std::unexpected(std::string("no free file name"));
}

std::expected<void, std::string> replace_executable(const std::filesystem::path& file,
                                                    const std::filesystem::path& target) {
    // The mode is set before the rename, so the target name does not show the new file without its
    // execute bits.
    if (::chmod(file.c_str(), 0755) != 0) return std::unexpected(errno_text(errno));
    // rename() within one folder swaps the file atomically: a running copy keeps its old inode.
    if (::rename(file.c_str(), target.c_str()) != 0) return std::unexpected(errno_text(errno));
    return {};
}

bool is_regular_no_follow(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// -1 marks a RegularFile that owns nothing, so the moved-from object closes nothing.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Opening this name reopens the inode the descriptor holds, not whatever the original name means now.
std::filesystem::path RegularFile::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

std::expected<RegularFile, std::string> open_regular_no_follow(const std::filesystem::path& path) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISREG(named.st_mode)) return std::unexpected(std::string(not_regular));

    // O_NONBLOCK: a FIFO swapped in after the look must not hang the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        // With O_NOFOLLOW, ELOOP is the answer when the last component became a link after
        // lstat().
        if (err == ELOOP) return std::unexpected(std::string(not_regular));
        return std::unexpected(errno_text(err));
    }
    // From here on the RegularFile owns fd, so the early returns below close it.
    RegularFile file(fd, 0);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return std::unexpected(errno_text(errno));
    // Device and inode number together identify a file. If they differ from what lstat() saw, the
    // name was pointed at another file between the two calls.
    if (!S_ISREG(opened.st_mode) || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return std::unexpected(std::string(not_regular));
    // Reads on a regular file never block; dropping the flag keeps later readers of the descriptor plain.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    file.size_ = static_cast<std::uint64_t>(opened.st_size);
    return file;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace velotrix::platform
