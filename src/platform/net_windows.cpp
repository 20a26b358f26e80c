#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/net.hpp"
#include "platform/os_error_windows.hpp"

namespace velotrix::platform {

namespace {

bool winsock_ready() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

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

}  // namespace

std::expected<std::uint16_t, std::string> reserve_loopback_port() {
    if (!winsock_ready()) return std::unexpected(windows_error_text(WSAGetLastError()));
    SOCKET s = open_socket();
    if (s == INVALID_SOCKET) return std::unexpected(windows_error_text(WSAGetLastError()));
    sockaddr_in addr = loopback(0);
    int len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int e = WSAGetLastError();
        closesocket(s);
        return std::unexpected(windows_error_text(e));
    }
    closesocket(s);
    return ntohs(addr.sin_port);
}

bool loopback_port_accepts(std::uint16_t port) {
    if (!winsock_ready()) return false;
    SOCKET s = open_socket();
    if (s == INVALID_SOCKET) return false;
    sockaddr_in addr = loopback(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    closesocket(s);
    return ok;
}

}  // namespace velotrix::platform
