#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/files.hpp"

namespace velotrix::platform {

namespace {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

const char* const not_regular = "not a regular file";

}  // namespace

bool is_regular_no_follow(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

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
    if (::lstat(path.c_str(), &named) != 0) return std::unexpected(os_error(errno));
    if (!S_ISREG(named.st_mode)) return std::unexpected(std::string(not_regular));

    // O_NONBLOCK: a FIFO swapped in after the look must not hang the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP) return std::unexpected(std::string(not_regular));
        return std::unexpected(os_error(err));
    }
    RegularFile file(fd, 0);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return std::unexpected(os_error(errno));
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
