#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/fd_linux.hpp"
#include "platform/net.hpp"
#include "platform/os_error.hpp"

namespace velotrix::platform {

namespace {
// Address and port go in network byte order, as the socket calls expect. Port 0 makes bind pick a
// free one.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}
}  // namespace

std::expected<std::uint16_t, std::string> reserve_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text(errno));
    sockaddr_in addr = loopback(0);
    // The length is both input and output for getsockname, which replaces the 0 in addr with the
    // port bind picked.
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Kept before close, which may overwrite errno.
        int e = errno;
        ::close(fd);
        return std::unexpected(errno_text(e));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Makes a real connection and drops it, so a server on that port sees a client that comes and goes
// without sending anything. Failure of any kind counts as false.
bool loopback_port_accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr = loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

struct LoopbackConnection::Handle {
    Fd fd;
};

// The atomic cannot be moved, so the listener moves the pointer to its Handle instead, and the
// flag keeps its address.
struct LoopbackListener::Handle {
    Fd fd;
    std::uint16_t port = 0;
    std::atomic<bool> shut{false};
};

namespace {

void no_delay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Whether the socket became readable (or closed) within `wait`; -1 on error.
int wait_readable(int fd, std::chrono::milliseconds wait) {
    // poll also reports POLLHUP and POLLERR, though only POLLIN is asked for, so a closed or
    // failed socket ends the wait too and the call that follows tells which it was. The wait has
    // to fit an int of milliseconds (about 24 days); a negative one waits without limit.
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int n = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

}  // namespace

// These are defaulted here rather than in the header because unique_ptr can delete a Handle only
// where its definition is known.
LoopbackConnection::LoopbackConnection() = default;
LoopbackConnection::LoopbackConnection(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
LoopbackConnection::~LoopbackConnection() = default;
LoopbackConnection::LoopbackConnection(LoopbackConnection&&) noexcept = default;
LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&&) noexcept = default;

std::expected<LoopbackConnection, std::string> LoopbackConnection::connect(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(errno_text(errno));
    sockaddr_in addr = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(errno_text(errno));
    no_delay(fd.get());
    // The descriptor moves into the Handle only once connected; on the earlier returns the local
    // Fd still owns it.
    auto handle = std::make_unique<Handle>();
    handle->fd = std::move(fd);
    return LoopbackConnection(std::move(handle));
}

// Waits once and then receives once, so it may return fewer bytes than `into` holds. `into` must
// not be empty: recv would answer 0, which callers take for the other end having closed.
std::expected<std::optional<std::size_t>, std::string> LoopbackConnection::read_some(std::span<char> into,
                                                                                     std::chrono::milliseconds wait) {
    if (!handle_) return std::unexpected(std::string("not connected"));
    int ready = wait_readable(handle_->fd.get(), wait);
    if (ready < 0) return std::unexpected(errno_text(errno));
    if (ready == 0) return std::optional<std::size_t>();
    for (;;) {
        ssize_t n = ::recv(handle_->fd.get(), into.data(), into.size(), 0);
        if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        if (errno == EINTR) continue;
        // Readiness was only a hint; finding nothing after all counts as a timeout, not a failure.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
        return std::unexpected(errno_text(errno));
    }
}

bool LoopbackConnection::write_all(std::string_view bytes) {
    if (!handle_) return false;
    // send may take only part: of 10 bytes it may accept 6, and the next round offers the
    // remaining 4. MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE
    // would by default end the program.
    while (!bytes.empty()) {
        ssize_t n = ::send(handle_->fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void LoopbackConnection::stop_reading() {
    // Only the receiving half is shut. A read waiting in poll wakes, and recv answers 0 once
    // queued bytes are used up, just as when the other end closes.
    if (handle_) ::shutdown(handle_->fd.get(), SHUT_RD);
}

LoopbackListener::LoopbackListener() = default;
LoopbackListener::LoopbackListener(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
LoopbackListener::~LoopbackListener() = default;
LoopbackListener::LoopbackListener(LoopbackListener&&) noexcept = default;
LoopbackListener& LoopbackListener::operator=(LoopbackListener&&) noexcept = default;

std::expected<LoopbackListener, std::string> LoopbackListener::listen() {
    // Non-blocking, so an accept after a client gave up returns instead of waiting for the next.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(errno_text(errno));
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), SOMAXCONN) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected(errno_text(errno));
    auto handle = std::make_unique<Handle>();
    handle->fd = std::move(fd);
    handle->port = ntohs(addr.sin_port);
    return LoopbackListener(std::move(handle));
}

std::uint16_t LoopbackListener::port() const { return handle_ ? handle_->port : 0; }

std::expected<std::optional<LoopbackConnection>, std::string> LoopbackListener::accept(std::chrono::milliseconds wait) {
    if (!handle_ || handle_->shut) return std::unexpected(std::string("no longer listening"));
    int ready = wait_readable(handle_->fd.get(), wait);
    if (ready < 0) return std::unexpected(errno_text(errno));
    // Checked before the timeout and before accept4: a shut socket also wakes poll, and accept4
    // would then fail with a misleading system error.
    if (handle_->shut) return std::unexpected(std::string("no longer listening"));
    if (ready == 0) return std::optional<LoopbackConnection>();
    // On Linux the new socket does not inherit the listener's non-blocking mode, so write_all on
    // it can block until there is room.
    int fd = ::accept4(handle_->fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        // The client may have given up between the wake-up and the accept.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
            return std::optional<LoopbackConnection>();
        return std::unexpected(errno_text(errno));
    }
    no_delay(fd);
    auto connection = std::make_unique<LoopbackConnection::Handle>();
    connection->fd = Fd(fd);
    return std::optional<LoopbackConnection>(LoopbackConnection(std::move(connection)));
}

void LoopbackListener::shutdown() {
    if (!handle_) return;
    // Set before the socket is shut, so that an accept woken by it already sees the flag.
    handle_->shut = true;
    // Wakes a poll waiting on the socket at once; the descriptor itself stays until destruction.
    ::shutdown(handle_->fd.get(), SHUT_RDWR);
}

}  // namespace velotrix::platform
