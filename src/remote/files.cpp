#include "remote/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "remote/text.hpp"

namespace velotrix::remote {
namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

std::expected<void, std::string> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view content) {
    // A previous file (maybe with wider permissions, maybe a link) is removed rather than reused.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    auto written = write_all(fd.get(), content);
    if (written && ::close(fd.release()) != 0) written = std::unexpected(os_error_text(errno));
    if (!written) {
        ::unlink(path.c_str());
        return written;
    }
    return {};
}

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path target = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        auto resolved = std::filesystem::weakly_canonical(path, ec);
        if (ec) return std::unexpected(ec.message());
        target = resolved;
    }
    mode_t mode = 0600;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    else if (errno != ENOENT) return std::unexpected(os_error_text(errno));

    std::string temp = target.string() + ".velotrix-XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    auto fail = [&](int error_number) -> std::expected<void, std::string> {
        ::unlink(temp.c_str());
        return std::unexpected(os_error_text(error_number));
    };
    if (::fchmod(fd.get(), mode) != 0) return fail(errno);
    if (auto w = write_all(fd.get(), content); !w) {
        ::unlink(temp.c_str());
        return w;
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    return {};
}

}  // namespace velotrix::remote
