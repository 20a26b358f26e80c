#pragma once
// SHA-1, for protocols that name it as a fixed transform (the WebSocket handshake's accept value).
// Not for anything that must resist a forger.

#include <array>
#include <cstdint>
#include <string_view>

namespace velotrix {

std::array<std::uint8_t, 20> sha1(std::string_view bytes);

}  // namespace velotrix
