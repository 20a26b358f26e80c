/*
 * Handles the handshake and framing on plain strings, without touching a connection. A request
 * head becomes a Request, whose headers has_token and valid_key can then judge, and
 * switching_answer builds the reply around accept_value. After that, frame and close_frame build
 * outgoing bytes, while Reader collects incoming ones and next() cuts them into events. Reader
 * keeps its place between calls, so input may arrive split at any byte.
 */
#include "shell/window/websocket.hpp"

#include <algorithm>
#include <cctype>

#include "common/sha1.hpp"
#include "common/utf8.hpp"
#include "platform/crypto.hpp"

namespace velotrix::window::websocket {
namespace {

// Sizes are compared first, so std::equal cannot run past the end of b. The casts matter because
// std::tolower is undefined for negative char values.
bool same_text_any_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The result is a view into the same characters, so it lives only as long as they do.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string accept_value(std::string_view key) {
    std::string text(key);
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    // The key is hashed as the text that was sent, not decoded first, and the digest's raw bytes
    // are encoded, not a hex form of them.
    auto digest = sha1(text);
    return platform::crypto::base64_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::size_t Request::count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(),
                                                  [&](const auto& h) { return same_text_any_case(h.first, name); }));
}

std::string Request::header(std::string_view name) const {
    // The first match wins, so repeats show only through count. A missing header and one with an
    // empty value look the same here.
    for (const auto& [key, value] : headers)
        if (same_text_any_case(key, name)) return value;
    return {};
}

std::optional<Request> parse_request(std::string_view head) {
    Request request;
    bool first = true;
    while (!head.empty()) {
        auto end = head.find("\r\n");
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view line = head.substr(0, end);
        head.remove_prefix(end + 2);
        // The empty line must be the last thing in the head and must follow a request line: "\r\n"
        // alone fails, and so do bytes after the end.
        if (line.empty()) return head.empty() && !first ? std::optional<Request>(std::move(request)) : std::nullopt;
        // The length 3 is spelled out because the literal begins with a NUL, which would otherwise
        // end it at once. A lone CR or LF inside a line is refused too.
        if (line.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return std::nullopt;
        if (first) {
            auto a = line.find(' ');
            auto b = a == std::string_view::npos ? a : line.find(' ', a + 1);
            // Exactly two spaces are allowed. In "GET /s HTTP/1.1" they sit at 3 and 6, so the
            // target is the 2 characters from 4.
            if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) return std::nullopt;
            request.method = line.substr(0, a);
            request.target = line.substr(a + 1, b - a - 1);
            request.version = line.substr(b + 1);
            first = false;
            continue;
        }
        // Only the first colon divides, so a value such as "a:80" keeps its own.
        auto colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
        std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), token_char)) return std::nullopt;
        request.headers.emplace_back(name, trim(line.substr(colon + 1)));
    }
    return std::nullopt;
}

bool has_token(std::string_view value, std::string_view token) {
    while (true) {
        auto comma = value.find(',');
        // With no comma left, substr(0, npos) takes the whole rest, so the last item is compared
        // before the loop gives up.
        if (same_text_any_case(trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

bool valid_key(std::string_view key) {
    auto bytes = platform::crypto::base64_decode(key);
    return bytes && bytes->size() == 16;
}

std::string switching_answer(std::string_view key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept_value(key) + "\r\n\r\n";
}

std::string frame(Opcode opcode, std::string_view payload) {
    std::string out;
    // The longest header is 10 bytes: two, plus an eight-byte length.
    out.reserve(payload.size() + 10);
    out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
    std::uint64_t size = payload.size();
    // The shortest length form is used, high byte first: 125 fits in one byte, while 300 becomes
    // 126, 1, 44.
    if (size < 126) {
        out.push_back(static_cast<char>(size));
    } else if (size <= 0xffff) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xff));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
    }
    out.append(payload);
    return out;
}

std::string close_frame(std::uint16_t code) {
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    // The length is passed because the array has no terminator. Code 1000 gives the payload bytes
    // 3 and 232.
    return frame(Opcode::Close, std::string_view(payload, 2));
}

std::optional<Reader::Event> Reader::next() {
    auto fail = [this](std::uint16_t code) {
        ended_ = true;
        return Event{Event::Kind::Fail, {}, code};
    };
    while (!ended_) {
        // What was consumed goes once it is a good part of the buffer, not at every frame.
        if (at_ > 0 && at_ * 2 >= buffer_.size()) {
            buffer_.erase(0, at_);
            at_ = 0;
        }
        // This view points into buffer_, so it is taken after the erase above, which would
        // invalidate it.
        std::string_view in(buffer_.data() + at_, buffer_.size() - at_);
        // Returning early leaves at_ alone, so the next call reads the same frame again from its
        // first byte.
        if (in.size() < 2) return std::nullopt;
        auto b0 = static_cast<std::uint8_t>(in[0]), b1 = static_cast<std::uint8_t>(in[1]);
        bool fin = b0 & 0x80;
        if (b0 & 0x70) return fail(protocol_error);     // no extension was agreed
        if (!(b1 & 0x80)) return fail(protocol_error);  // a client masks every frame
        auto opcode = static_cast<Opcode>(b0 & 0x0f);
        std::uint64_t size = b1 & 0x7f;
        std::size_t head = 2;
        if (size == 126) {
            if (in.size() < 4) return std::nullopt;
            size = std::uint64_t{static_cast<std::uint8_t>(in[2])} << 8 | static_cast<std::uint8_t>(in[3]);
            head = 4;
        } else if (size == 127) {
            if (in.size() < 10) return std::nullopt;
            size = 0;
            for (int i = 2; i < 10; ++i) size = size << 8 | static_cast<std::uint8_t>(in[i]);
            head = 10;
            if (size >> 63) return fail(protocol_error);
        }
        bool control = static_cast<std::uint8_t>(opcode) >= 8;
        // A continuation needs an open message and a new text needs none open. Control frames
        // leave in_message_ as it is, so they may arrive between the pieces of a message.
        switch (opcode) {
            case Opcode::Continuation:
                if (!in_message_) return fail(protocol_error);
                break;
            case Opcode::Text:
                if (in_message_) return fail(protocol_error);
                break;
            case Opcode::Binary:
                return fail(unsupported_data);
            case Opcode::Close:
            case Opcode::Ping:
            case Opcode::Pong:
                if (!fin || size > 125) return fail(protocol_error);
                break;
            default:
                return fail(protocol_error);
        }
        // Refused from its length alone, before any of it is kept.
        if (!control && size > max_message_ - std::min(max_message_, message_.size())) return fail(message_too_big);
        if (in.size() < head + 4 + size) return std::nullopt;
        const char* mask = in.data() + head;
        std::string payload(in.substr(head + 4, static_cast<std::size_t>(size)));
        // The four mask bytes repeat, so payload byte 4 uses mask[0] again.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        at_ += head + 4 + static_cast<std::size_t>(size);

        if (opcode == Opcode::Ping) return Event{Event::Kind::Ping, std::move(payload), 0};
        // A pong yields no event; the loop goes on to the next buffered frame.
        if (opcode == Opcode::Pong) continue;
        if (opcode == Opcode::Close) {
            ended_ = true;
            if (payload.size() == 1) return fail(protocol_error);
            std::uint16_t code = 1005;  // none given
            if (payload.size() >= 2) {
                code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 |
                                                  static_cast<std::uint8_t>(payload[1]));
                // The reason after the code is checked as UTF-8 but not passed on.
                if (!valid_utf8(std::string_view(payload).substr(2))) return fail(invalid_payload);
            }
            return Event{Event::Kind::Close, {}, code};
        }
        message_ += payload;
        in_message_ = true;
        if (!fin) continue;
        in_message_ = false;
        // Checked only once the message is whole, because a character may be split between two
        // frames.
        if (!valid_utf8(message_)) return fail(invalid_payload);
        // The exchange empties message_, so the next message starts with the full size allowance.
        return Event{Event::Kind::Message, std::exchange(message_, {}), 0};
    }
    return std::nullopt;
}

}  // namespace velotrix::window::websocket
