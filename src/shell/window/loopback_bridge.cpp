#include "shell/window/loopback_bridge.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <httplib.h>

#include "platform/crypto.hpp"
#include "platform/net.hpp"
#include "platform/thread.hpp"
#include "shell/window/bridge.hpp"
#include "shell/window/websocket.hpp"

namespace velotrix::window {
namespace {

constexpr const char* cookie_name = "velotrix_session";
// The page's own requests are small; commands take their arguments as JSON.
constexpr std::size_t max_message_bytes = std::size_t{8} << 20;
constexpr std::size_t max_head_bytes = 16 << 10;
// Often enough that a page gone without a goodbye (its browser ended) is noticed within seconds:
// the second write after the other end closed fails.
constexpr auto keep_alive_every = std::chrono::seconds(1);
// An event stream nobody reads is cut off rather than left to grow.
constexpr std::size_t max_queued_events = 4096;
constexpr const char* socket_path = "/bridge/socket";
// A request's head and body (a socket's opening request) must be complete this long after their
// first byte, or for a new connection after it opened: a client that drips bytes or sends nothing
// holds a connection no longer.
constexpr auto request_time = std::chrono::seconds(5);
// How long a page's kept-alive connection may wait for its next call.
constexpr auto kept_time = std::chrono::seconds(60);
// Connections by kind. Every connection has a thread of its own, so a slow one holds up nobody
// else; the caps bound the threads. Arriving connections (nothing of ours asked yet, per port) and
// kept-alive ones between calls are the cheapest to lose: at the cap the oldest goes. The oldest
// event stream ends for a new one (a page holds one, a reload briefly two). An open page socket
// beyond its cap is refused: only our page, with its cookie, gets one.
constexpr std::size_t max_arriving = 128;
constexpr std::size_t max_kept = 16;
constexpr std::size_t max_streams = 4;
constexpr std::size_t max_sockets = 16;
// How soon a connection's thread or an acceptor notices the bridge stopping or the connection
// being dropped where the system cannot wake them at once.
constexpr auto poll_every = std::chrono::milliseconds(200);

using Clock = std::chrono::steady_clock;

// The value of one cookie in a Cookie header ("a=1; b=2"), or empty.
std::string cookie_value(const std::string& header, std::string_view name) {
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::string_view part(header.data() + at, end - at);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
        at = end + 1;
    }
    return {};
}

void forbid(httplib::Response& res) {
    res.status = 403;
    res.set_content("forbidden", "text/plain; charset=utf-8");
}

void no_store(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
}

// The bridge script goes first in <head>, so it runs before any page script.
std::string with_bridge_script(std::string html) {
    const std::string tag = "<script src=\"/velotrix-bridge.js\"></script>";
    auto head = html.find("<head>");
    if (head != std::string::npos) return html.insert(head + 6, tag);
    return tag + html;
}

struct EventStream {
    std::deque<std::string> queued;
    bool closed = false;
};

// One accepted connection. `drop` ends it from any thread: its reads return at once (Linux) or
// within their wait (Windows), and its thread sees `dropped`.
struct Peer {
    explicit Peer(platform::LoopbackConnection c) : connection(std::move(c)) {}
    platform::LoopbackConnection connection;
    std::atomic<bool> dropped{false};
    void drop() {
        dropped = true;
        connection.stop_reading();
    }
};

// One page's socket. Replies come from any thread; writes take turns.
struct PageSocket {
    std::shared_ptr<Peer> peer;
    std::mutex write_mutex;
    bool closed = false;               // no more writes
    std::set<std::uint64_t> awaiting;  // calls not answered yet

    // False once the socket is closed or failed.
    bool send_locked(const std::string& bytes) {
        if (closed) return false;
        if (!peer->connection.write_all(bytes)) closed = true;
        return !closed;
    }
    // The socket itself closes when its reader is done with it, so the frame has time to go out.
    void close_locked(std::uint16_t code) {
        if (closed) return;
        peer->connection.write_all(websocket::close_frame(code));
        closed = true;
    }
};

enum class Port { Pages, Socket };
// What a connection is doing, for the caps. Busy ones (a call being answered, a request being
// read on a kept-alive connection) are never dropped to make room.
enum class Kind { Arriving, Busy, Kept, Stream, Socket };

struct Slot {
    std::shared_ptr<Peer> peer;
    Port port = Port::Pages;
    Kind kind = Kind::Arriving;
    Clock::time_point since = Clock::now();
    std::thread thread;
    bool done = false;
    std::shared_ptr<EventStream> stream;  // for Kind::Stream
    std::shared_ptr<PageSocket> socket;   // once the socket is open
};

// A request as read off a connection: its head, the path and query taken apart, and its body.
struct Incoming {
    websocket::Request head;
    httplib::Request request;
};

std::string reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// The whole answer, headers and body in one write.
std::string answer_bytes(const httplib::Response& res, bool keep) {
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
    for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    out += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    out += res.body;
    return out;
}

std::string plain_answer(int status, std::string_view text) {
    httplib::Response res;
    res.status = status;
    res.set_content(std::string(text), "text/plain; charset=utf-8");
    return answer_bytes(res, false);
}

// A call on the socket: {"id":N,"message":M}, with M the page message exactly as the page sent it.
struct SocketCall {
    std::uint64_t id = 0;
    std::string message;
};

std::optional<SocketCall> parse_socket_call(std::string_view text) {
    constexpr std::string_view head = "{\"id\":", middle = ",\"message\":";
    if (!text.starts_with(head) || !text.ends_with('}')) return std::nullopt;
    text.remove_prefix(head.size());
    text.remove_suffix(1);
    SocketCall call;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        if (digits == 15) return std::nullopt;
        call.id = call.id * 10 + static_cast<std::uint64_t>(text[digits] - '0');
        ++digits;
    }
    if (digits == 0 || !text.substr(digits).starts_with(middle)) return std::nullopt;
    call.message = std::string(text.substr(digits + middle.size()));
    return call;
}

std::string socket_reply(std::uint64_t id, const std::string& envelope) {
    std::string out = "{\"id\":" + std::to_string(id) + ",\"reply\":";
    out += envelope;
    out += '}';
    return websocket::frame(websocket::Opcode::Text, out);
}

}  // namespace

namespace {

// The page's calls: over the program's socket (SOCKET_URL) once it is open, else over fetch.
constexpr const char* bridge_calls_script = R"JS((function () {
  "use strict";
  if (window.velotrix) return;
  // Calls go over the program's socket once it is open (a fetch costs the browser milliseconds
  // each); until then, or once it is gone, over fetch, so no call waits for it. A call the socket
  // took and lost is not sent again: a command may have done its work already.
  var socket = null, socketOpen = false, nextCall = 1, awaiting = new Map();
  function socketGone() {
    socket = null;
    socketOpen = false;
    var lost = awaiting;
    awaiting = new Map();
    lost.forEach(function (call) {
      call.reject("the connection to the program ended before it answered");
    });
  }
  if (SOCKET_URL && typeof WebSocket === "function") {
    try {
      socket = new WebSocket(SOCKET_URL);
      socket.onopen = function () { socketOpen = true; };
      socket.onmessage = function (event) {
        var answer = JSON.parse(event.data);
        var call = awaiting.get(answer.id);
        if (!call) return;
        awaiting.delete(answer.id);
        if (answer.reply.ok) call.resolve(answer.reply.value);
        else call.reject(answer.reply.error);
      };
      socket.onclose = socketGone;
    } catch (e) {
      socketGone();
    }
  }
  function post(message) {
    if (socketOpen) {
      return new Promise(function (resolve, reject) {
        var id = nextCall++;
        awaiting.set(id, { resolve: resolve, reject: reject });
        socket.send("{\"id\":" + id + ",\"message\":" + JSON.stringify(message) + "}");
      });
    }
    return fetch("/bridge", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(message)
    }).then(function (response) {
      if (!response.ok) throw "the program refused the page's request (" + response.status + ")";
      return response.json();
    }).then(function (answer) {
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
)JS";

// The program's events, and files dragged onto the window.
constexpr const char* bridge_events_script = R"JS(  var events = new EventSource("/bridge/events");
  events.onmessage = function (message) {
    var data = JSON.parse(message.data);
    emit(data.event, data.payload);
  };
  // A browser never tells a page where a dropped file lives, and left to itself it would open
  // the file in place of our pages. A file dragged over the window shows as a drag; dropped, it
  // asks for the file through the system's own dialog ("pick": no paths come with it).
  function carriesFiles(event) {
    var types = event.dataTransfer && event.dataTransfer.types;
    return !!types && Array.prototype.indexOf.call(types, "Files") >= 0;
  }
  var dragging = false;
  window.addEventListener("dragover", function (event) {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
    if (!dragging) {
      dragging = true;
      emit("drag-enter", null);
    }
  });
  window.addEventListener("dragleave", function (event) {
    if (!dragging || event.relatedTarget) return;
    dragging = false;
    emit("drag-leave", null);
  });
  window.addEventListener("drop", function (event) {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    dragging = false;
    emit("drag-drop", { paths: [], pick: true });
  });
})();
)JS";

}  // namespace

std::string loopback_bridge_script(bool hosting_open, const std::string& socket_url) {
    std::string script = bridge_calls_script + bridge_api_script(hosting_open) + bridge_events_script;
    const std::string marker = "SOCKET_URL";
    // The URL is ours ("ws://127.0.0.1:PORT/…"): nothing in it needs escaping in a string literal.
    for (int i = 0; i < 2; ++i) script.replace(script.find(marker), marker.size(), "\"" + socket_url + "\"");
    return script;
}

struct LoopbackBridge::Impl {
    LoopbackBridgeHandlers handlers;
    std::string host;    // "127.0.0.1:PORT"
    std::string origin;  // "http://127.0.0.1:PORT"

    std::mutex mutex;
    std::condition_variable changed;
    std::string launch_code;  // empty once used
    std::string session;      // empty until the launch
    bool stopping = false;
    std::list<std::shared_ptr<Slot>> slots;  // every connection, under mutex

    platform::LoopbackListener pages_listener;
    platform::LoopbackListener socket_listener;
    std::thread pages_acceptor;
    std::thread socket_acceptor;
    std::string socket_host;  // "127.0.0.1:SOCKET_PORT"
    std::string socket_url;   // "ws://127.0.0.1:SOCKET_PORT/bridge/socket"

    // A route: a method and a path (exactly, or everything below a prefix ending in "/").
    using Handler = void (Impl::*)(const httplib::Request&, httplib::Response&);
    enum class Match { Exact, Prefix };
    struct Route {
        const char* method;
        std::string_view path;
        Match match;
        Handler handle;
    };

    bool is_stopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // The checks every request but the launch must pass.
    bool allowed(const httplib::Request& req) {
        if (req.get_header_value("Host") != host) return false;
        if (req.has_header("Origin") && req.get_header_value("Origin") != origin) return false;
        // "none" is a navigation the user made (the start, a reload); other sites never get in.
        if (req.has_header("Sec-Fetch-Site")) {
            std::string site = req.get_header_value("Sec-Fetch-Site");
            if (site != "same-origin" && site != "none") return false;
        }
        std::string presented = cookie_value(req.get_header_value("Cookie"), cookie_name);
        std::lock_guard lock(mutex);
        return platform::crypto::same_secret(presented, session);
    }

    void launch(const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Host") != host) return forbid(res);
        std::string code = req.get_param_value("code");
        std::string cookie;
        {
            std::lock_guard lock(mutex);
            if (!platform::crypto::same_secret(code, launch_code)) return forbid(res);
            // No session is better than one that can be guessed: the launch fails and the code stays void.
            launch_code.clear();
            auto made = platform::crypto::random_hex(32);
            if (!made) {
                res.status = 503;
                res.set_content("the program cannot make a session: " + made.error(), "text/plain; charset=utf-8");
                return;
            }
            session = *made;
            cookie = session;
        }
        no_store(res);
        res.set_header("Set-Cookie", std::string(cookie_name) + "=" + cookie + "; Path=/; HttpOnly; SameSite=Strict");
        // Only a path on our own origin: the start page is ours, wherever the pages come from.
        std::string start = handlers.start_path;
        if (!start.starts_with('/') || start.starts_with("//") ||
            start.find_first_of("\"<>\\ \t\r\n") != std::string::npos)
            start = "/";
        res.set_content(
            "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" + start + "\">",
            "text/html; charset=utf-8");
        if (handlers.launched) handlers.launched();
    }

    void bridge(const httplib::Request& req, httplib::Response& res) {
        // A bridge call is always made by our own page's script, which always names its origin.
        if (!allowed(req) || req.get_header_value("Origin") != origin) return forbid(res);
        if (req.has_header("Sec-Fetch-Site") && req.get_header_value("Sec-Fetch-Site") != "same-origin")
            return forbid(res);
        if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) return forbid(res);
        auto answer = std::make_shared<std::promise<std::string>>();
        auto future = answer->get_future();
        auto once = std::make_shared<std::atomic<bool>>(false);
        handlers.message(req.body, [answer, once](std::string envelope) {
            if (!once->exchange(true)) answer->set_value(std::move(envelope));
        });
        while (future.wait_for(poll_every) != std::future_status::ready) {
            if (is_stopping()) {
                res.status = 503;
                res.set_content(reply_error("the program is closing"), "application/json");
                return;
            }
        }
        no_store(res);
        res.set_content(future.get(), "application/json");
    }

    void page(const httplib::Request& req, httplib::Response& res) {
        if (!allowed(req)) return forbid(res);
        no_store(res);
        if (req.path == "/velotrix-bridge.js") {
            res.set_content(loopback_bridge_script(handlers.hosting_open, socket_url),
                            "text/javascript; charset=utf-8");
            return;
        }
        auto asset = handlers.asset(req.path);
        if (!asset) {
            res.status = 404;
            res.set_content(asset.error(), "text/plain; charset=utf-8");
            return;
        }
        if (asset->mime.rfind("text/html", 0) == 0) asset->body = with_bridge_script(std::move(asset->body));
        res.set_content(std::move(asset->body), asset->mime);
    }

    // ---- Connections and their kinds ----

    void accept_on(platform::LoopbackListener& listener, Port port) {
        while (!is_stopping()) {
            auto accepted = listener.accept(poll_every);
            if (!accepted) {
                // Out of descriptors for a moment, say: try again rather than stop serving.
                if (is_stopping()) return;
                std::this_thread::sleep_for(poll_every);
                continue;
            }
            reap();
            if (!*accepted) continue;
            auto slot = std::make_shared<Slot>();
            slot->peer = std::make_shared<Peer>(std::move(**accepted));
            slot->port = port;
            std::lock_guard lock(mutex);
            if (stopping) return;
            slots.push_back(slot);
            make_room_locked(*slot);
            slot->thread = platform::start_thread([this, slot] {
                if (slot->port == Port::Pages)
                    serve_pages(*slot);
                else
                    serve_socket(*slot);
                std::size_t streams_left = 0;
                bool was_stream = false;
                {
                    std::lock_guard done_lock(mutex);
                    was_stream = slot->kind == Kind::Stream;
                    slot->kind = Kind::Busy;
                    slot->done = true;
                    streams_left = count_locked(Kind::Stream, Port::Pages);
                }
                if (was_stream && handlers.streams_changed) handlers.streams_changed(streams_left);
            });
        }
    }

    // Threads of connections that ended are collected here rather than left to pile up.
    void reap() {
        std::list<std::shared_ptr<Slot>> ended;
        {
            std::lock_guard lock(mutex);
            for (auto it = slots.begin(); it != slots.end();) {
                if (!(*it)->done) {
                    ++it;
                    continue;
                }
                ended.push_back(*it);
                it = slots.erase(it);
            }
        }
        for (auto& slot : ended) slot->thread.join();
    }

    std::size_t count_locked(Kind kind, Port port) {
        std::size_t n = 0;
        for (const auto& slot : slots)
            if (!slot->done && slot->kind == kind && slot->port == port) ++n;
        return n;
    }

    // Drops the oldest connection of `slot`'s kind and port while there are more than the cap.
    void make_room_locked(const Slot& slot) {
        std::size_t cap = 0;
        switch (slot.kind) {
            case Kind::Arriving:
                cap = max_arriving;
                break;
            case Kind::Kept:
                cap = max_kept;
                break;
            case Kind::Stream:
                cap = max_streams;
                break;
            case Kind::Busy:
            case Kind::Socket:
                return;
        }
        while (count_locked(slot.kind, slot.port) > cap) {
            std::shared_ptr<Slot> oldest;
            for (const auto& other : slots) {
                if (other.get() == &slot || other->done || other->peer->dropped || other->kind != slot.kind ||
                    other->port != slot.port)
                    continue;
                if (!oldest || other->since < oldest->since) oldest = other;
            }
            if (!oldest) return;
            oldest->peer->drop();
            if (oldest->stream) oldest->stream->closed = true;
            // Counted no more, though its thread may take a moment to end.
            oldest->kind = Kind::Busy;
        }
        changed.notify_all();
    }

    void set_kind(Slot& slot, Kind kind) {
        std::lock_guard lock(mutex);
        slot.kind = kind;
        slot.since = Clock::now();
        make_room_locked(slot);
    }

    // Waits up to `until` for more bytes; false when the connection ended, was dropped, the bridge
    // stops, or the time is up.
    bool read_more(Peer& peer, std::string& into, Clock::time_point until) {
        char buffer[16 << 10];
        for (;;) {
            if (peer.dropped || is_stopping()) return false;
            auto now = Clock::now();
            if (now >= until) return false;
            auto wait = std::min<Clock::duration>(until - now, poll_every);
            auto got = peer.connection.read_some(
                buffer, std::chrono::duration_cast<std::chrono::milliseconds>(wait) + std::chrono::milliseconds(1));
            if (!got || (*got && **got == 0)) return false;
            if (*got) {
                into.append(buffer, **got);
                return true;
            }
        }
    }

    // One request off a connection. Its head and body must be complete `request_time` after their
    // first byte (a new connection's first request: after it opened); between requests a kept-alive
    // connection waits until `idle_until`. Nullopt when the connection is to end, after any answer
    // to a request it could not take.
    std::optional<Incoming> read_request(Slot& slot, std::string& buffer, Clock::time_point idle_until, Kind kind) {
        Peer& peer = *slot.peer;
        Clock::time_point deadline = buffer.empty() ? idle_until : Clock::now() + request_time;
        std::size_t end = std::string::npos;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (buffer.size() > max_head_bytes) {
                peer.connection.write_all(plain_answer(431, "request head too large"));
                return std::nullopt;
            }
            const bool first_byte = buffer.empty();
            if (!read_more(peer, buffer, deadline)) return std::nullopt;
            if (first_byte) {
                deadline = std::min(deadline, Clock::now() + request_time);
                if (kind == Kind::Kept) set_kind(slot, Kind::Busy);
            }
        }
        if (end + 4 > max_head_bytes) {
            peer.connection.write_all(plain_answer(431, "request head too large"));
            return std::nullopt;
        }
        auto head = websocket::parse_request(std::string_view(buffer).substr(0, end + 4));
        buffer.erase(0, end + 4);
        if (!head || !head->target.starts_with('/') || (head->version != "HTTP/1.1" && head->version != "HTTP/1.0") ||
            head->count("Host") != 1 || head->count("Content-Length") > 1) {
            peer.connection.write_all(plain_answer(400, "bad request"));
            return std::nullopt;
        }
        // The page sends its calls with a length; a body without one cannot be bounded up front.
        if (head->count("Transfer-Encoding") != 0) {
            peer.connection.write_all(plain_answer(411, "a body needs a Content-Length"));
            return std::nullopt;
        }
        std::size_t length = 0;
        if (head->count("Content-Length") == 1) {
            const std::string text = head->header("Content-Length");
            if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) {
                peer.connection.write_all(plain_answer(400, "bad request"));
                return std::nullopt;
            }
            length = std::stoull(text);
            if (length > max_message_bytes) {
                peer.connection.write_all(plain_answer(413, "request body too large"));
                return std::nullopt;
            }
        }
        while (buffer.size() < length)
            if (!read_more(peer, buffer, deadline)) return std::nullopt;

        Incoming in;
        in.head = std::move(*head);
        httplib::Request& req = in.request;
        req.method = in.head.method;
        req.target = in.head.target;
        req.version = in.head.version;
        const auto query = req.target.find('?');
        req.path = httplib::detail::decode_url(req.target.substr(0, query), false);
        if (query != std::string::npos) httplib::detail::parse_query_text(req.target.substr(query + 1), req.params);
        for (const auto& [name, value] : in.head.headers) req.headers.emplace(name, value);
        req.body = buffer.substr(0, length);
        buffer.erase(0, length);
        return in;
    }

    void serve_pages(Slot& slot) {
        std::string buffer;
        Clock::time_point idle_until = slot.since + request_time;
        Kind kind = Kind::Arriving;
        for (;;) {
            auto in = read_request(slot, buffer, idle_until, kind);
            if (!in) return;
            set_kind(slot, Kind::Busy);
            const httplib::Request& req = in->request;
            if (req.method == "GET" && req.path == "/bridge/events") return serve_events(slot, req);
            httplib::Response res;
            route(req, res);
            if (res.status == -1) res.status = 200;
            // Only answered calls keep their connection: a refused client starts over each time.
            const bool keep = res.status < 400 && req.version == "HTTP/1.1" &&
                              !websocket::has_token(in->head.header("Connection"), "close") && !is_stopping();
            if (!slot.peer->connection.write_all(answer_bytes(res, keep)) || !keep) return;
            kind = Kind::Kept;
            set_kind(slot, kind);
            idle_until = Clock::now() + kept_time;
        }
    }

    void route(const httplib::Request& req, httplib::Response& res) {
        // In the order they are tried; the event stream is answered before these (it streams).
        static constexpr Route routes[] = {
            {"GET", "/launch", Match::Exact, &Impl::launch},
            {"POST", "/bridge", Match::Exact, &Impl::bridge},
            {"GET", "/", Match::Prefix, &Impl::page},
        };
        for (const auto& r : routes) {
            if (req.method != r.method) continue;
            const bool matches = r.match == Match::Exact ? req.path == r.path : req.path.starts_with(r.path);
            if (matches) return (this->*r.handle)(req, res);
        }
        forbid(res);
    }

    // Server-sent events, on the connection's own thread: {"event":name,"payload":…} per message.
    void serve_events(Slot& slot, const httplib::Request& req) {
        if (!allowed(req)) {
            httplib::Response res;
            forbid(res);
            slot.peer->connection.write_all(answer_bytes(res, false));
            return;
        }
        auto stream = std::make_shared<EventStream>();
        std::size_t open = 0;
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            slot.stream = stream;
            slot.kind = Kind::Stream;
            slot.since = Clock::now();
            make_room_locked(slot);
            open = count_locked(Kind::Stream, Port::Pages);
        }
        if (handlers.streams_changed) handlers.streams_changed(open);
        httplib::Response head;
        head.status = 200;
        no_store(head);
        std::string out = "HTTP/1.1 200 OK\r\n";
        for (const auto& [name, value] : head.headers) out += name + ": " + value + "\r\n";
        out += "Content-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        if (!slot.peer->connection.write_all(out)) return;
        for (;;) {
            std::string events;
            {
                std::unique_lock lock(mutex);
                changed.wait_for(lock, keep_alive_every,
                                 [&] { return stopping || stream->closed || !stream->queued.empty(); });
                if (stopping || stream->closed) break;
                while (!stream->queued.empty()) {
                    events += "data: " + stream->queued.front() + "\n\n";
                    stream->queued.pop_front();
                }
            }
            if (events.empty()) events = ": still here\n\n";
            char size[20];
            auto [size_end, ignored] = std::to_chars(size, size + sizeof size, events.size(), 16);
            if (!slot.peer->connection.write_all(std::string(size, size_end) + "\r\n" + events + "\r\n")) break;
        }
        slot.peer->connection.write_all("0\r\n\r\n");
    }

    // ---- The page's socket ----

    // The opening request, under the same rules as every request: our Host (this socket's port),
    // our own page's Origin, the session cookie. The answer is 101, or 403 (503 beyond the cap of
    // open sockets) and the end.
    bool socket_handshake(Slot& slot, PageSocket& socket, websocket::Reader& reader) {
        std::string head;
        auto deadline = slot.since + request_time;
        std::size_t end = std::string::npos;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            if (head.size() > max_head_bytes) return false;
            if (!read_more(*slot.peer, head, deadline)) return false;
        }
        if (end + 4 > max_head_bytes) return false;
        auto request = websocket::parse_request(std::string_view(head).substr(0, end + 4));
        bool allowed = request && socket_request_allowed(*request);
        bool room = false;
        if (allowed) {
            std::lock_guard lock(mutex);
            room = !stopping && count_locked(Kind::Socket, Port::Socket) < max_sockets;
            if (room) {
                slot.kind = Kind::Socket;
                slot.since = Clock::now();
            }
        }
        std::lock_guard lock(socket.write_mutex);
        if (!allowed) {
            socket.send_locked(plain_answer(403, "forbidden"));
            return false;
        }
        if (!room) {
            socket.send_locked(plain_answer(503, "too many sockets"));
            return false;
        }
        if (!socket.send_locked(websocket::switching_answer(request->header("Sec-WebSocket-Key")))) return false;
        reader.feed(std::string_view(head).substr(end + 4));
        return true;
    }

    bool socket_request_allowed(const websocket::Request& req) {
        auto one = [&](std::string_view name) { return req.count(name) == 1; };
        if (req.method != "GET" || req.target != socket_path || req.version != "HTTP/1.1") return false;
        if (!one("Host") || req.header("Host") != socket_host) return false;
        if (!one("Origin") || req.header("Origin") != origin) return false;
        if (!websocket::has_token(req.header("Upgrade"), "websocket") ||
            !websocket::has_token(req.header("Connection"), "upgrade"))
            return false;
        if (!one("Sec-WebSocket-Version") || req.header("Sec-WebSocket-Version") != "13") return false;
        if (!one("Sec-WebSocket-Key") || !websocket::valid_key(req.header("Sec-WebSocket-Key"))) return false;
        // Our page asks for no subprotocol; a request that does is not from it.
        if (req.count("Sec-WebSocket-Protocol") != 0) return false;
        // Our page and this socket differ only in the port: the same site, never the same origin.
        if (req.count("Sec-Fetch-Site") != 0 && req.header("Sec-Fetch-Site") != "same-site") return false;
        if (!one("Cookie")) return false;
        std::string presented = cookie_value(req.header("Cookie"), cookie_name);
        std::lock_guard lock(mutex);
        return !stopping && platform::crypto::same_secret(presented, session);
    }

    void serve_socket(Slot& slot) {
        auto socket = std::make_shared<PageSocket>();
        socket->peer = slot.peer;
        {
            std::lock_guard lock(mutex);
            slot.socket = socket;
        }
        websocket::Reader reader(max_message_bytes);
        if (socket_handshake(slot, *socket, reader)) read_socket(socket, reader);
        std::lock_guard lock(socket->write_mutex);
        socket->closed = true;
    }

    void read_socket(const std::shared_ptr<PageSocket>& socket, websocket::Reader& reader) {
        std::string buffer(64 << 10, '\0');
        for (;;) {
            while (auto event = reader.next()) {
                using EventKind = websocket::Reader::Event::Kind;
                std::unique_lock lock(socket->write_mutex);
                switch (event->kind) {
                    case EventKind::Ping:
                        if (!socket->send_locked(websocket::frame(websocket::Opcode::Pong, event->payload))) return;
                        continue;
                    case EventKind::Close:
                        socket->close_locked(websocket::normal_closure);
                        return;
                    case EventKind::Fail:
                        socket->close_locked(event->code);
                        return;
                    case EventKind::Message:
                        break;
                }
                auto call = parse_socket_call(event->payload);
                if (!call || !socket->awaiting.insert(call->id).second) {
                    socket->close_locked(websocket::policy_violation);
                    return;
                }
                // The command runs outside the lock: its reply may come on this thread, at once.
                std::weak_ptr<PageSocket> weak = socket;
                auto reply = [weak, id = call->id,
                              once = std::make_shared<std::atomic<bool>>(false)](std::string envelope) {
                    auto to = weak.lock();
                    if (!to || once->exchange(true)) return;
                    std::lock_guard reply_lock(to->write_mutex);
                    if (to->awaiting.erase(id) == 0) return;
                    to->send_locked(socket_reply(id, envelope));
                };
                lock.unlock();
                handlers.message(std::move(call->message), std::move(reply));
            }
            if (is_stopping() || socket->peer->dropped) return;
            auto got = socket->peer->connection.read_some(buffer, poll_every);
            if (!got || (*got && **got == 0)) return;
            if (*got) reader.feed(std::string_view(buffer.data(), **got));
        }
    }

    // Answers what the sockets still wait for, ends every connection and waits for their threads.
    void stop_connections() {
        pages_listener.shutdown();
        socket_listener.shutdown();
        if (pages_acceptor.joinable()) pages_acceptor.join();
        if (socket_acceptor.joinable()) socket_acceptor.join();
        std::list<std::shared_ptr<Slot>> all;
        {
            std::lock_guard lock(mutex);
            all.swap(slots);
        }
        const std::string closing = reply_error("the program is closing");
        for (auto& slot : all) {
            std::shared_ptr<PageSocket> socket;
            {
                std::lock_guard lock(mutex);
                socket = slot->socket;
            }
            if (socket) {
                std::lock_guard lock(socket->write_mutex);
                for (auto id : socket->awaiting) socket->send_locked(socket_reply(id, closing));
                socket->awaiting.clear();
                socket->close_locked(websocket::going_away);
            }
            slot->peer->drop();
        }
        for (auto& slot : all) slot->thread.join();
    }
};

LoopbackBridge::LoopbackBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackBridge::~LoopbackBridge() { stop(); }

std::expected<std::unique_ptr<LoopbackBridge>, std::string> LoopbackBridge::start(LoopbackBridgeHandlers handlers) {
    auto impl = std::make_unique<Impl>();
    Impl& m = *impl;
    m.handlers = std::move(handlers);
    auto code = platform::crypto::random_hex(32);
    if (!code) return std::unexpected("cannot make the window's launch code: " + code.error());
    m.launch_code = std::move(*code);
    auto pages = platform::LoopbackListener::listen();
    if (!pages) return std::unexpected("cannot listen on 127.0.0.1 for the window's pages: " + pages.error());
    m.pages_listener = std::move(*pages);
    m.host = "127.0.0.1:" + std::to_string(m.pages_listener.port());
    m.origin = "http://" + m.host;
    auto listener = platform::LoopbackListener::listen();
    if (!listener) return std::unexpected("cannot listen on 127.0.0.1 for the window's bridge: " + listener.error());
    m.socket_listener = std::move(*listener);
    m.socket_host = "127.0.0.1:" + std::to_string(m.socket_listener.port());
    m.socket_url = "ws://" + m.socket_host + socket_path;
    m.pages_acceptor = platform::start_thread([&m] { m.accept_on(m.pages_listener, Port::Pages); });
    m.socket_acceptor = platform::start_thread([&m] { m.accept_on(m.socket_listener, Port::Socket); });
    return std::unique_ptr<LoopbackBridge>(new LoopbackBridge(std::move(impl)));
}

std::string LoopbackBridge::origin() const { return impl_->origin; }

std::string LoopbackBridge::launch_url() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->origin + "/launch?code=" + impl_->launch_code;
}

void LoopbackBridge::emit(const std::string& event, const json::Json& payload) {
    json::Json message = json::Json::object();
    message["event"] = event;
    message["payload"] = payload;
    std::string text = message.dump(-1, ' ', false, json::Json::error_handler_t::replace);
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& slot : impl_->slots) {
            if (slot->kind != Kind::Stream || !slot->stream) continue;
            auto& stream = slot->stream;
            if (stream->queued.size() >= max_queued_events) {
                stream->closed = true;
                continue;
            }
            stream->queued.push_back(text);
        }
    }
    impl_->changed.notify_all();
}

void LoopbackBridge::stop() {
    if (!impl_) return;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return;
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->stop_connections();
}

}  // namespace velotrix::window
