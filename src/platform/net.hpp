#pragma once
// Loopback ports for local tunnels, and TCP on 127.0.0.1 for servers of our own that the standard
// library cannot provide: a listener on a port the system picks, and its connections. Every
// connection has Nagle's delay off, since what goes over them are small messages answered at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velotrix::platform {

// A TCP port on 127.0.0.1 that was free a moment ago (bound, then released for a child to take).
std::expected<std::uint16_t, std::string> reserve_loopback_port();

// Whether something accepts TCP connections on 127.0.0.1:port.
bool loopback_port_accepts(std::uint16_t port);

class LoopbackConnection {
public:
    LoopbackConnection();
    ~LoopbackConnection();
    LoopbackConnection(LoopbackConnection&&) noexcept;
    LoopbackConnection& operator=(LoopbackConnection&&) noexcept;

    // A client connection to 127.0.0.1:port.
    static std::expected<LoopbackConnection, std::string> connect(std::uint16_t port);

    // Waits up to `wait` for bytes: how many came (0 when the other end closed), or none when
    // nothing came in time.
    std::expected<std::optional<std::size_t>, std::string> read_some(std::span<char> into,
                                                                     std::chrono::milliseconds wait);
    // False when the connection failed.
    bool write_all(std::string_view bytes);
    // Takes no more bytes in, leaving what was written to go out; thread-safe. A read waiting on
    // another thread returns at once on Linux, at the end of its wait on Windows (where ending the
    // reading side at once may cut off what was just written).
    void stop_reading();

    struct Handle;

private:
    explicit LoopbackConnection(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
    friend class LoopbackListener;
};

class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(LoopbackListener&&) noexcept;
    LoopbackListener& operator=(LoopbackListener&&) noexcept;

    // Listens on 127.0.0.1 at a port the system picks, with the system's longest queue of
    // connections not yet accepted (a burst of them is not refused).
    static std::expected<LoopbackListener, std::string> listen();
    std::uint16_t port() const;

    // Waits up to `wait` for the next connection; none when nothing came in time.
    std::expected<std::optional<LoopbackConnection>, std::string> accept(std::chrono::milliseconds wait);
    // Stops taking connections; thread-safe, and an accept waiting on another thread returns soon after.
    void shutdown();

    struct Handle;

private:
    explicit LoopbackListener(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

}  // namespace velotrix::platform
