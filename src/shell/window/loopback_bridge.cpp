#include "shell/window/loopback_bridge.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "platform/crypto.hpp"
#include "shell/window/bridge.hpp"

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

}  // namespace

std::string loopback_bridge_script(bool hosting_open) {
    return std::string(R"JS((function () {
  "use strict";
  if (window.velotrix) return;
  function post(message) {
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
)JS") + bridge_api_script(hosting_open) +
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

    void page(const httplib::Request& req, httplib::Response& res) {
        if (!allowed(req)) return forbid(res);
        no_store(res);
        if (req.path == "/velotrix-bridge.js") {
            res.set_content(loopback_bridge_script(handlers.hosting_open), "text/javascript; charset=utf-8");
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
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace velotrix::window
