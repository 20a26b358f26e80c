#pragma once
// A file descriptor closed when it goes out of scope (platform files only).

#include <unistd.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velotrix::platform {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Writes all of `content`, on through interrupted and partial writes; the error's text otherwise.
std::expected<void, std::string> write_all(int fd, std::string_view content);

}  // namespace velotrix::platform
