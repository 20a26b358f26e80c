#include "shell/window/loopback_bridge.hpp"

#include <atomic>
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
// Often enough that a page gone without a goodbye (its browser ended) is noticed within seconds:
// the second write after the other end closed fails.
constexpr auto keep_alive_every = std::chrono::seconds(1);
// An event stream nobody reads is cut off rather than left to grow.
constexpr std::size_t max_queued_events = 4096;
// The page's socket: where it connects, how long its opening request may take and how big it may
// be, and how many may be open at once (a page holds one; a reload briefly two).
constexpr const char* socket_path = "/bridge/socket";
constexpr auto socket_handshake_time = std::chrono::seconds(10);
constexpr std::size_t max_socket_head_bytes = 16 << 10;
constexpr std::size_t max_sockets = 16;
// How soon a socket's reader or the acceptor notices the bridge stopping where the system cannot
// wake them at once.
constexpr auto socket_poll_every = std::chrono::milliseconds(200);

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

// One page's socket. Replies come from any thread; writes take turns.
struct PageSocket {
    platform::LoopbackConnection connection;
    std::mutex write_mutex;
    bool closed = false;               // no more writes
    std::set<std::uint64_t> awaiting;  // calls not answered yet

    // False once the socket is closed or failed.
    bool send_locked(const std::string& bytes) {
        if (closed) return false;
        if (!connection.write_all(bytes)) closed = true;
        return !closed;
    }
    // The socket itself closes when its reader is done with it, so the frame has time to go out.
    void close_locked(std::uint16_t code) {
        if (closed) return;
        connection.write_all(websocket::close_frame(code));
        closed = true;
    }
};

struct SocketWorker {
    std::shared_ptr<PageSocket> socket;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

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

std::string loopback_bridge_script(bool hosting_open, const std::string& socket_url) {
    std::string script = R"JS((function () {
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
)JS" + bridge_api_script(hosting_open) +
                         R"JS(  var events = new EventSource("/bridge/events");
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
    const std::string marker = "SOCKET_URL";
    // The URL is ours ("ws://127.0.0.1:PORT/…"): nothing in it needs escaping in a string literal.
    for (int i = 0; i < 2; ++i) script.replace(script.find(marker), marker.size(), "\"" + socket_url + "\"");
    return script;
}

struct LoopbackBridge::Impl {
    LoopbackBridgeHandlers handlers;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string host;    // "127.0.0.1:PORT"
    std::string origin;  // "http://127.0.0.1:PORT"

    std::mutex mutex;
    std::condition_variable changed;
    std::string launch_code;  // empty once used
    std::string session;      // empty until the launch
    std::list<std::shared_ptr<EventStream>> streams;
    bool stopping = false;

    platform::LoopbackListener socket_listener;
    std::thread socket_acceptor;
    std::string socket_host;                 // "127.0.0.1:SOCKET_PORT"
    std::string socket_url;                  // "ws://127.0.0.1:SOCKET_PORT/bridge/socket"
    std::list<SocketWorker> socket_workers;  // under mutex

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
            launch_code.clear();
            session = platform::crypto::random_hex(32);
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
        while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
            std::lock_guard lock(mutex);
            if (stopping) {
                res.status = 503;
                res.set_content(reply_error("the program is closing"), "application/json");
                return;
            }
        }
        no_store(res);
        res.set_content(future.get(), "application/json");
    }

    void events(const httplib::Request& req, httplib::Response& res) {
        if (!allowed(req)) return forbid(res);
        auto stream = std::make_shared<EventStream>();
        std::size_t open = 0;
        {
            std::lock_guard lock(mutex);
            if (stopping) return forbid(res);
            streams.push_back(stream);
            open = streams.size();
        }
        if (handlers.streams_changed) handlers.streams_changed(open);
        no_store(res);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](std::size_t, httplib::DataSink& sink) {
                std::unique_lock lock(mutex);
                changed.wait_for(lock, keep_alive_every,
                                 [&] { return stopping || stream->closed || !stream->queued.empty(); });
                if (stopping || stream->closed) return false;
                std::string out;
                while (!stream->queued.empty()) {
                    out += "data: " + stream->queued.front() + "\n\n";
                    stream->queued.pop_front();
                }
                lock.unlock();
                if (out.empty()) out = ": still here\n\n";
                return sink.write(out.data(), out.size());
            },
            [this, stream](bool) {
                std::size_t open = 0;
                {
                    std::lock_guard lock(mutex);
                    streams.remove(stream);
                    open = streams.size();
                }
                if (handlers.streams_changed) handlers.streams_changed(open);
            });
    }

    bool is_stopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void accept_sockets() {
        while (!is_stopping()) {
            auto accepted = socket_listener.accept(socket_poll_every);
            if (!accepted) return;
            std::lock_guard lock(mutex);
            // Threads of sockets that ended are collected here rather than left to pile up.
            for (auto it = socket_workers.begin(); it != socket_workers.end();) {
                if (!*it->done) {
                    ++it;
                    continue;
                }
                it->thread.join();
                it = socket_workers.erase(it);
            }
            if (!*accepted || stopping || socket_workers.size() >= max_sockets) continue;
            auto& worker = socket_workers.emplace_back();
            worker.socket = std::make_shared<PageSocket>();
            worker.socket->connection = std::move(**accepted);
            worker.thread = platform::start_thread([this, socket = worker.socket, done = worker.done] {
                serve_socket(socket);
                *done = true;
            });
        }
    }

    // The opening request, under the same rules as every request: our Host (this socket's port),
    // our own page's Origin, the session cookie. The answer is 101, or 403 and the end.
    bool socket_handshake(PageSocket& socket, websocket::Reader& reader) {
        std::string head;
        char buffer[4096];
        auto deadline = std::chrono::steady_clock::now() + socket_handshake_time;
        std::size_t end = std::string::npos;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            if (head.size() > max_socket_head_bytes || std::chrono::steady_clock::now() > deadline || is_stopping())
                return false;
            auto got = socket.connection.read_some(buffer, socket_poll_every);
            if (!got || (*got && **got == 0)) return false;
            if (*got) head.append(buffer, **got);
        }
        if (end + 4 > max_socket_head_bytes) return false;
        auto request = websocket::parse_request(std::string_view(head).substr(0, end + 4));
        bool allowed = request && socket_request_allowed(*request);
        std::lock_guard lock(socket.write_mutex);
        if (!allowed) {
            socket.send_locked(
                "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
                "Connection: close\r\n\r\nforbidden");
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

    void serve_socket(const std::shared_ptr<PageSocket>& socket) {
        websocket::Reader reader(max_message_bytes);
        if (socket_handshake(*socket, reader)) read_socket(socket, reader);
        std::lock_guard lock(socket->write_mutex);
        socket->closed = true;
    }

    void read_socket(const std::shared_ptr<PageSocket>& socket, websocket::Reader& reader) {
        std::string buffer(64 << 10, '\0');
        for (;;) {
            while (auto event = reader.next()) {
                using Kind = websocket::Reader::Event::Kind;
                std::unique_lock lock(socket->write_mutex);
                switch (event->kind) {
                    case Kind::Ping:
                        if (!socket->send_locked(websocket::frame(websocket::Opcode::Pong, event->payload))) return;
                        continue;
                    case Kind::Close:
                        socket->close_locked(websocket::normal_closure);
                        return;
                    case Kind::Fail:
                        socket->close_locked(event->code);
                        return;
                    case Kind::Message:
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
            if (is_stopping()) return;
            auto got = socket->connection.read_some(buffer, socket_poll_every);
            if (!got || (*got && **got == 0)) return;
            if (*got) reader.feed(std::string_view(buffer.data(), **got));
        }
    }

    // Answers what the sockets still wait for, closes them and waits for their threads.
    void stop_sockets() {
        socket_listener.shutdown();
        if (socket_acceptor.joinable()) socket_acceptor.join();
        std::list<SocketWorker> workers;
        {
            std::lock_guard lock(mutex);
            workers.swap(socket_workers);
        }
        const std::string closing = reply_error("the program is closing");
        for (auto& worker : workers) {
            auto& socket = *worker.socket;
            std::lock_guard lock(socket.write_mutex);
            for (auto id : socket.awaiting) socket.send_locked(socket_reply(id, closing));
            socket.awaiting.clear();
            socket.close_locked(websocket::going_away);
            socket.connection.stop_reading();
        }
        for (auto& worker : workers) worker.thread.join();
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
};

LoopbackBridge::LoopbackBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackBridge::~LoopbackBridge() { stop(); }

std::expected<std::unique_ptr<LoopbackBridge>, std::string> LoopbackBridge::start(LoopbackBridgeHandlers handlers) {
    auto impl = std::make_unique<Impl>();
    Impl& m = *impl;
    m.handlers = std::move(handlers);
    m.launch_code = platform::crypto::random_hex(32);
    m.server.set_payload_max_length(max_message_bytes);
    // Answers are small and go out in more than one write; without this each waits for the
    // browser's delayed acknowledgement (tens of milliseconds a call).
    m.server.set_tcp_nodelay(true);
    // The page's calls share a kept-alive connection instead of opening one every few calls.
    m.server.set_keep_alive_max_count(100000);
    // Each open event stream holds a worker; pages open one, a reload briefly two.
    m.server.new_task_queue = [] { return new httplib::ThreadPool(8); };
    m.server.Get("/launch", [&m](const httplib::Request& req, httplib::Response& res) { m.launch(req, res); });
    m.server.Post("/bridge", [&m](const httplib::Request& req, httplib::Response& res) { m.bridge(req, res); });
    m.server.Get("/bridge/events", [&m](const httplib::Request& req, httplib::Response& res) { m.events(req, res); });
    m.server.Get(".*", [&m](const httplib::Request& req, httplib::Response& res) { m.page(req, res); });
    m.server.Put(".*", [](const httplib::Request&, httplib::Response& res) { forbid(res); });
    m.server.Delete(".*", [](const httplib::Request&, httplib::Response& res) { forbid(res); });
    m.server.Patch(".*", [](const httplib::Request&, httplib::Response& res) { forbid(res); });
    m.server.Options(".*", [](const httplib::Request&, httplib::Response& res) { forbid(res); });
    m.server.Post(".*", [](const httplib::Request&, httplib::Response& res) { forbid(res); });
    m.port = m.server.bind_to_any_port("127.0.0.1");
    if (m.port <= 0) return std::unexpected(std::string("cannot listen on 127.0.0.1 for the window's pages"));
    m.host = "127.0.0.1:" + std::to_string(m.port);
    m.origin = "http://" + m.host;
    auto listener = platform::LoopbackListener::listen();
    if (!listener) return std::unexpected("cannot listen on 127.0.0.1 for the window's bridge: " + listener.error());
    m.socket_listener = std::move(*listener);
    m.socket_host = "127.0.0.1:" + std::to_string(m.socket_listener.port());
    m.socket_url = "ws://" + m.socket_host + socket_path;
    m.socket_acceptor = platform::start_thread([&m] { m.accept_sockets(); });
    m.thread = std::thread([&m] { m.server.listen_after_bind(); });
    while (!m.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
        for (auto& stream : impl_->streams) {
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
    impl_->stop_sockets();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace velotrix::window
