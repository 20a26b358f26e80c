#pragma once
// Loopback ports for local tunnels.

#include <cstdint>
#include <expected>
#include <string>

namespace velotrix::platform {

// A TCP port on 127.0.0.1 that was free a moment ago (bound, then released for a child to take).
std::expected<std::uint16_t, std::string> reserve_loopback_port();

// Whether something accepts TCP connections on 127.0.0.1:port.
bool loopback_port_accepts(std::uint16_t port);

}  // namespace velotrix::platform
