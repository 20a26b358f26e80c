#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/net.hpp"
#include "platform/os_error_windows.hpp"

namespace velotrix::platform {

namespace {

bool winsock_ready() {
    // A static local is initialized once even when several threads arrive together; later calls
    // get the stored result, success or not.
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

// Port 0 leaves the choice to bind; getsockname then tells which port it was.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

SOCKET open_socket() {
    // Not inherited: a child started meanwhile must not keep the port.
    return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// Winsock keeps the last error per thread and a later call may replace it, so this has to run
// right after the call that failed.
std::string socket_error() { return windows_error_text(static_cast<DWORD>(WSAGetLastError())); }

void no_delay(SOCKET s) {
    BOOL on = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

bool set_blocking(SOCKET s, bool blocking) {
    // FIONBIO takes 1 for non-blocking, the reverse of the parameter.
    u_long mode = blocking ? 0 : 1;
    return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}

// 1 when the socket became readable (or closed) within `wait`, 0 when not, -1 on error.
int wait_readable(SOCKET s, std::chrono::milliseconds wait) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    // A closed or failed connection also counts as ready, through flags WSAPoll sets without being
    // asked; the recv or accept that follows finds out which. The wait must fit an INT of
    // milliseconds, and a negative one waits without limit.
    int n = ::WSAPoll(&p, 1, static_cast<INT>(wait.count()));
    if (n == SOCKET_ERROR) return -1;
    return n > 0 ? 1 : 0;
}

// Sole owner of a socket handle, with INVALID_SOCKET meaning it holds none. Declaring the moves
// rules out copies, which would close the same handle twice.
struct Socket {
    SOCKET s = INVALID_SOCKET;
    Socket() = default;
    explicit Socket(SOCKET v) : s(v) {}
    Socket(Socket&& o) noexcept : s(std::exchange(o.s, INVALID_SOCKET)) {}
    Socket& operator=(Socket&& o) noexcept {
        // Without this check, moving a Socket onto itself would close the handle it should keep.
        if (this != &o) {
            reset();
            s = std::exchange(o.s, INVALID_SOCKET);
        }
        return *this;
    }
    ~Socket() { reset(); }
    void reset() {
        if (s != INVALID_SOCKET) ::closesocket(s);
        s = INVALID_SOCKET;
    }
};

}  // namespace

std::expected<std::uint16_t, std::string> reserve_loopback_port() {
    if (!winsock_ready()) return std::unexpected(windows_error_text(WSAGetLastError()));
    SOCKET s = open_socket();
    if (s == INVALID_SOCKET) return std::unexpected(windows_error_text(WSAGetLastError()));
    sockaddr_in addr = loopback(0);
    int len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Read before closesocket, which may replace the last error.
        int e = WSAGetLastError();
        closesocket(s);
        return std::unexpected(windows_error_text(e));
    }
    // Closing the listening socket frees the port for the process that is meant to take it.
    closesocket(s);
    return ntohs(addr.sin_port);
}

// Tests the port by connecting for real, so a server there sees a short connection without data.
// Any failure, even of Winsock itself, reads as false.
bool loopback_port_accepts(std::uint16_t port) {
    if (!winsock_ready()) return false;
    SOCKET s = open_socket();
    if (s == INVALID_SOCKET) return false;
    sockaddr_in addr = loopback(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    closesocket(s);
    return ok;
}

struct LoopbackConnection::Handle {
    Socket socket;
};

// accept reads `shut` while another thread may set it, hence the atomic; it also makes Handle
// immovable, so listeners move the pointer.
struct LoopbackListener::Handle {
    Socket socket;
    std::uint16_t port = 0;
    std::atomic<bool> shut{false};
};

// Defaulted here because deleting a Handle needs its full definition. A default-built connection
// has none, and reads and writes on it fail.
LoopbackConnection::LoopbackConnection() = default;
LoopbackConnection::LoopbackConnection(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
LoopbackConnection::~LoopbackConnection() = default;
LoopbackConnection::LoopbackConnection(LoopbackConnection&&) noexcept = default;
LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&&) noexcept = default;

std::expected<LoopbackConnection, std::string> LoopbackConnection::connect(std::uint16_t port) {
    if (!winsock_ready()) return std::unexpected(socket_error());
    Socket s(open_socket());
    if (s.s == INVALID_SOCKET) return std::unexpected(socket_error());
    sockaddr_in addr = loopback(port);
    if (::connect(s.s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(socket_error());
    no_delay(s.s);
    auto handle = std::make_unique<Handle>();
    handle->socket = std::move(s);
    return LoopbackConnection(std::move(handle));
}

std::expected<std::optional<std::size_t>, std::string> LoopbackConnection::read_some(std::span<char> into,
                                                                                     std::chrono::milliseconds wait) {
    if (!handle_) return std::unexpected(std::string("not connected"));
    int ready = wait_readable(handle_->socket.s, wait);
    if (ready < 0) return std::unexpected(socket_error());
    if (ready == 0) return std::optional<std::size_t>();
    // recv takes an int length. A 3 GiB buffer cast directly would turn negative, so at most 1 GiB
    // is offered per call; the returned count tells the caller how much was filled.
    int size = into.size() > 1u << 30 ? 1 << 30 : static_cast<int>(into.size());
    int n = ::recv(handle_->socket.s, into.data(), size, 0);
    if (n == SOCKET_ERROR) {
        // The socket looked ready but had nothing to give, which counts as a timeout.
        if (WSAGetLastError() == WSAEWOULDBLOCK) return std::optional<std::size_t>();
        return std::unexpected(socket_error());
    }
    return std::optional<std::size_t>(static_cast<std::size_t>(n));
}

bool LoopbackConnection::write_all(std::string_view bytes) {
    if (!handle_) return false;
    while (!bytes.empty()) {
        // Sent in pieces of at most 1 GiB to fit the int length: 2.5 GiB needs at least three
        // rounds. The loop moves on by what send took, which may be less than offered.
        int size = bytes.size() > 1u << 30 ? 1 << 30 : static_cast<int>(bytes.size());
        int n = ::send(handle_->socket.s, bytes.data(), size, 0);
        if (n == SOCKET_ERROR || n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Makes no socket call, so a read under way lasts until bytes, a close or the end of its wait; the
// reading thread has to stop calling read_some by itself.
void LoopbackConnection::stop_reading() {}

LoopbackListener::LoopbackListener() = default;
LoopbackListener::LoopbackListener(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
LoopbackListener::~LoopbackListener() = default;
LoopbackListener::LoopbackListener(LoopbackListener&&) noexcept = default;
LoopbackListener& LoopbackListener::operator=(LoopbackListener&&) noexcept = default;

std::expected<LoopbackListener, std::string> LoopbackListener::listen() {
    if (!winsock_ready()) return std::unexpected(socket_error());
    Socket s(open_socket());
    if (s.s == INVALID_SOCKET) return std::unexpected(socket_error());
    // Only this process may take the port, and an accept after a client gave up returns.
    BOOL exclusive = TRUE;
    ::setsockopt(s.s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    // getsockname overwrites this address, so the port stored below is the one picked.
    sockaddr_in addr = loopback(0);
    int len = sizeof addr;
    if (::bind(s.s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.s, SOMAXCONN) != 0 ||
        ::getsockname(s.s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || !set_blocking(s.s, false))
        return std::unexpected(socket_error());
    auto handle = std::make_unique<Handle>();
    handle->socket = std::move(s);
    handle->port = ntohs(addr.sin_port);
    return LoopbackListener(std::move(handle));
}

std::uint16_t LoopbackListener::port() const { return handle_ ? handle_->port : 0; }

std::expected<std::optional<LoopbackConnection>, std::string> LoopbackListener::accept(std::chrono::milliseconds wait) {
    if (!handle_ || handle_->shut) return std::unexpected(std::string("no longer listening"));
    int ready = wait_readable(handle_->socket.s, wait);
    if (ready < 0) return std::unexpected(socket_error());
    // shutdown does not wake WSAPoll here, so the flag is looked at before the timeout result.
    // With a wait of 100 ms and a shutdown after 30, accept reports the end at about 100 ms, or
    // sooner if a client arrives, which is then not accepted.
    if (handle_->shut) return std::unexpected(std::string("no longer listening"));
    if (ready == 0) return std::optional<LoopbackConnection>();
    // Owned from the start, so the returns below close it.
    Socket s(::accept(handle_->socket.s, nullptr, nullptr));
    if (s.s == INVALID_SOCKET) {
        int e = WSAGetLastError();
        // A client that reset its connection before it was accepted is no fault of the listener;
        // the caller just sees that nothing came and can go on accepting.
        if (e == WSAEWOULDBLOCK || e == WSAECONNRESET || e == WSAEINTR) return std::optional<LoopbackConnection>();
        return std::unexpected(socket_error());
    }
    // An accepted socket inherits the listener's non-blocking mode; its reads wait through WSAPoll.
    if (!set_blocking(s.s, true)) return std::unexpected(socket_error());
    no_delay(s.s);
    auto connection = std::make_unique<LoopbackConnection::Handle>();
    connection->socket = std::move(s);
    return std::optional<LoopbackConnection>(LoopbackConnection(std::move(connection)));
}

void LoopbackListener::shutdown() {
    // A waiting accept sees the flag at its next wake-up; the socket itself stays until destruction.
    if (handle_) handle_->shut = true;
}

}  // namespace velotrix::platform
