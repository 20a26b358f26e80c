#pragma once
// The server side of the WebSocket protocol, without the sockets: the opening handshake's request
// and answer, and the frames. Only what a page of ours needs: text messages, possibly in pieces;
// pings; the closing handshake. No extensions, no subprotocols, and the client's frames must be
// masked (any other client is not a browser).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velotrix::window::websocket {

// Status codes of a closing frame.
inline constexpr std::uint16_t normal_closure = 1000;
inline constexpr std::uint16_t going_away = 1001;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t unsupported_data = 1003;
inline constexpr std::uint16_t invalid_payload = 1007;
inline constexpr std::uint16_t policy_violation = 1008;
inline constexpr std::uint16_t message_too_big = 1009;

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string accept_value(std::string_view key);

// An HTTP/1.1 request head, up to the empty line.
struct Request {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;

    // How many times a header (by name, in any case) appears.
    std::size_t count(std::string_view name) const;
    // A header's value, or empty.
    std::string header(std::string_view name) const;
};

// Nullopt when the head is not a well-formed request.
std::optional<Request> parse_request(std::string_view head);

// Whether a comma-separated header value holds `token`, in any case ("keep-alive, Upgrade").
bool has_token(std::string_view value, std::string_view token);

// The Sec-WebSocket-Key names 16 bytes in base64.
bool valid_key(std::string_view key);

// The 101 answer that completes the handshake.
std::string switching_answer(std::string_view key);

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// One whole, unmasked frame as a server sends it.
std::string frame(Opcode opcode, std::string_view payload);
std::string close_frame(std::uint16_t code);

// Client frames in, whole messages and control frames out.
class Reader {
public:
    struct Event {
        enum class Kind { Message, Ping, Close, Fail } kind;
        std::string payload;     // the message's text, or the ping's bytes
        std::uint16_t code = 0;  // for Close, the peer's code; for Fail, the one to close with
    };

    explicit Reader(std::size_t max_message_bytes) : max_message_(max_message_bytes) {}

    void feed(std::string_view bytes) { buffer_.append(bytes.data(), bytes.size()); }
    // The next event the bytes fed so far complete; nullopt until more bytes come. After Fail or
    // Close, nothing more is read.
    std::optional<Event> next();

private:
    std::size_t max_message_;
    std::string buffer_;
    std::size_t at_ = 0;
    std::string message_;
    bool in_message_ = false;
    bool ended_ = false;
};

}  // namespace velotrix::window::websocket
