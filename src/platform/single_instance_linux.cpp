/*
 * Keeps one running copy per folder with an flock on a lock file, and passes later launches to its
 * holder over a Unix socket in the same folder. The holder calls acquire() and then listen(),
 * which starts one thread that serves clients in turn. A later copy calls forward_launch(), which
 * sends the launch as JSON, closes its sending side to mark the end and waits for "ok". Destroying
 * the lock wakes and joins the thread before the socket and the lock go.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/fd_linux.hpp"
#include "platform/os_error.hpp"
#include "platform/single_instance.hpp"
#include "platform/thread.hpp"

namespace velotrix::platform {
namespace {

constexpr const char* lock_name = "app.velotrix.desktop.lock";
constexpr const char* socket_name = "app.velotrix.desktop.sock";

std::string os_error(const char* what) { return std::string(what) + ": " + errno_text(errno); }

// lstat does not follow links, so a link fails the folder test even when its target would pass.
// Any group or other bit refuses the folder: 0700 passes, 0750 leaves 050 and fails.
bool owned_private_folder(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& folder) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto path = (folder / socket_name).string();
    // The path and its NUL must both fit in sun_path, hence >= and the copy of size() + 1 bytes.
    if (path.size() >= sizeof(addr.sun_path)) return std::unexpected("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // process. send may take only part of the data, so the loop goes on with the rest.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until end of stream, a limit, or the deadline passes.
std::expected<std::string, std::string> read_all(int fd, std::chrono::milliseconds limit) {
    std::string out;
    // One deadline covers the whole message, so a peer that sends a byte now and then cannot
    // stretch it.
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (out.size() < max_launch_bytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(std::string("timed out"));
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::unexpected(std::string("timed out"));
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error("read"));
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return std::unexpected(std::string("message too long"));
}

}  // namespace

struct InstanceLock::Impl {
    std::filesystem::path folder;
    Fd lock;
    Fd socket;
    Fd wake_read, wake_write;
    std::thread listener;

    // The order matters. The thread must be joined before its socket is closed, and the socket's
    // name is removed while `lock` is still open, since members are destroyed after this body.
    // Otherwise a new holder could already have bound that name and would lose its socket.
    ~Impl() {
        if (wake_write) {
            char c = 'q';
            [[maybe_unused]] auto n = ::write(wake_write.get(), &c, 1);
        }
        if (listener.joinable()) listener.join();
        if (socket) {
            socket.reset();
            std::error_code ec;
            std::filesystem::remove(folder / socket_name, ec);
        }
    }

    void serve(const Handler& handler) {
        while (true) {
            pollfd fds[2] = {{socket.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
            // There is no time limit here, so the wake pipe is what ends an idle wait.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            Fd client(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) continue;
            // Only launches by the same user may reach the window.
            ucred peer{};
            socklen_t len = sizeof peer;
            if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid())
                continue;
            // Clients are served one at a time, so a silent one may hold up the others for 2 s at
            // most.
            auto text = read_all(client.get(), std::chrono::milliseconds(2000));
            if (!text) continue;
            auto launch = decode_launch(*text);
            if (!launch) continue;
            handler(std::move(*launch));
            // Sent only after the handler returns, so a slow handler uses up the sender's
            // patience. A client dropped earlier gets no "ok".
            send_all(client.get(), "ok");
        }
    }
};

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept = default;
InstanceLock::~InstanceLock() = default;

std::expected<std::filesystem::path, std::string> runtime_folder() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg && owned_private_folder(xdg))
        return std::filesystem::path(xdg);
    std::filesystem::path folder = "/tmp/velotrix-" + std::to_string(::getuid());
    // EEXIST is normal after an earlier run; the check below decides whether the folder found
    // there will do.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error("mkdir"));
    // Someone else's folder (or a link) at our name must not receive our socket.
    if (!owned_private_folder(folder)) return std::unexpected("unsafe runtime folder " + folder.string());
    return folder;
}

bool held_elsewhere(const std::filesystem::path& folder) {
    Fd fd(::open((folder / lock_name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    // A shared lock conflicts with the holder's exclusive one but not with another probe. If it is
    // granted, it ends with `fd` on return.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;
    return errno == EWOULDBLOCK;
}

std::expected<void, std::string> forward_launch(const std::filesystem::path& folder, const Launch& launch,
                                                std::chrono::milliseconds patience) {
    auto addr = socket_address(folder);
    if (!addr) return std::unexpected(addr.error());
    const std::string text = encode_launch(launch);
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        // Each attempt takes a new socket, since the state of one after a failed connect is
        // unspecified.
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return std::unexpected(os_error("socket"));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
            // The shutdown that follows gives the holder's read_all() its end of stream, while the
            // other direction stays open for the reply.
            if (!send_all(fd.get(), text)) return std::unexpected(os_error("send"));
            ::shutdown(fd.get(), SHUT_WR);
            // The reply gets the full patience again, so by default connecting and waiting can
            // take about 5 s each.
            auto reply = read_all(fd.get(), patience);
            if (!reply) return std::unexpected("no answer from the running copy: " + reply.error());
            if (*reply != "ok") return std::unexpected("the running copy refused the launch");
            return {};
        }
        // The running copy may hold the lock but not listen yet.
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(os_error("connect"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::expected<InstanceLock, std::string> InstanceLock::acquire(const std::filesystem::path& folder) {
    // The file stays behind on exit; only the flock on it counts, and the kernel drops that even
    // after a crash. O_CLOEXEC keeps programs started from here from inheriting the descriptor and
    // holding the lock on.
    Fd fd(::open((folder / lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(os_error("open lock"));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::unexpected(std::string(held_text));
        return std::unexpected(os_error("flock"));
    }
    auto impl = std::make_unique<Impl>();
    impl->folder = folder;
    impl->lock = std::move(fd);
    return InstanceLock(std::move(impl));
}

std::expected<void, std::string> InstanceLock::listen(Handler handler) {
    auto& self = *impl_;
    auto addr = socket_address(self.folder);
    if (!addr) return std::unexpected(addr.error());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(os_error("socket"));
    // Holding the lock makes any socket left at our name a stale one.
    ::unlink(addr->sun_path);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
        return std::unexpected(os_error("bind"));
    ::chmod(addr->sun_path, 0600);
    if (::listen(fd.get(), 8) != 0) return std::unexpected(os_error("listen"));
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(os_error("pipe"));
    // Filled in before the thread starts, because serve() reads these fields without a mutex. An
    // earlier failure leaves them empty, so ~Impl has nothing to stop.
    self.wake_read = Fd(wake[0]);
    self.wake_write = Fd(wake[1]);
    self.socket = std::move(fd);
    // The thread refers to the Impl on the heap, which stays in place when the InstanceLock is
    // moved.
    self.listener = start_thread([&self, handler = std::move(handler)] { self.serve(handler); });
    return {};
}

}  // namespace velotrix::platform
