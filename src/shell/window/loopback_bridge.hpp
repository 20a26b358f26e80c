#pragma once
// The pages and the bridge served on 127.0.0.1 for a window that is an ordinary browser process
// (a browser in its app mode): the same `window.velotrix` as the embedded web view, carried over
// HTTP instead of script messages.
//
// Only the window this program started may use it. The browser is started on a one-time launch URL;
// its first request trades the code for an HttpOnly, SameSite=Strict session cookie and the code is
// void from then on. Every other request needs that cookie, a Host header naming exactly this
// address and port (no DNS rebinding), and no foreign Origin; a bridge call must carry our own
// Origin. Anything else is answered 403 and reaches no command.
//
//   GET  /launch?code=…   the cookie, and a page of ours that moves on to the start page (a
//                         navigation our own origin starts, so the strict cookie goes with it
//                         even when the launch came from a local file)
//   POST /bridge          a page message (see bridge.hpp) → its reply envelope
//   GET  /bridge/events   server-sent events: {"event":name,"payload":…} per message
//   GET  /velotrix-bridge.js, and every other path: the pages (HTML gets the bridge script first)
//
// The page's calls go over a WebSocket once it is open, since a fetch costs the browser
// milliseconds a call. It listens on a second port of 127.0.0.1, named in the bridge script:
//
//   GET ws://127.0.0.1:SOCKET_PORT/bridge/socket   text messages {"id":N,"message":<page message>}
//                                                  → {"id":N,"reply":<envelope>}
//
// Its opening request must carry the session cookie (cookies do not depend on the port), Host
// exactly 127.0.0.1:SOCKET_PORT, our pages' Origin, and if it says, Sec-Fetch-Site "same-site";
// anything else is answered 403 and closed. Unmasked, binary or oversized frames close it.
//
// Slow clients cannot stall it: each connection has its own thread, a request (or an opening
// request) must be complete within seconds of its first byte, and connections are capped by kind
// (arriving, kept-alive, event streams, sockets), the cheapest to lose making room first.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "shell/window/assets.hpp"

namespace velotrix::window {

struct LoopbackBridgeHandlers {
    // A page file by its URL path.
    std::function<std::expected<ServedAsset, std::string>(const std::string& url_path)> asset;
    // One page message; `reply` must be called exactly once, from any thread, with the envelope.
    std::function<void(std::string text, std::function<void(std::string envelope)> reply)> message;
    // The launch code was used (optional): whatever carried it can go.
    std::function<void()> launched;
    // The number of open event streams changed (optional): every page of ours holds one, so none
    // for a while means no page is showing.
    std::function<void(std::size_t open)> streams_changed;
    // Becomes window.velotrix.hosting, as in the web view.
    bool hosting_open = false;
    // Where the launch moves on to: a path on our origin, with its query.
    std::string start_path = "/";
};

// The script that defines `window.velotrix` on top of the bridge's socket at `socket_url` (fetch
// while it is not open), and EventSource.
std::string loopback_bridge_script(bool hosting_open = false, const std::string& socket_url = "");

class LoopbackBridge {
public:
    // Listens on 127.0.0.1 at a port the system picks, for this run only.
    static std::expected<std::unique_ptr<LoopbackBridge>, std::string> start(LoopbackBridgeHandlers handlers);
    ~LoopbackBridge();
    LoopbackBridge(const LoopbackBridge&) = delete;
    LoopbackBridge& operator=(const LoopbackBridge&) = delete;

    // "http://127.0.0.1:PORT"
    std::string origin() const;
    // The one-time URL the browser is started on. Holds a secret: never log it.
    std::string launch_url() const;

    // Thread-safe: delivers an event to every open event stream.
    void emit(const std::string& event, const json::Json& payload);

    // Ends the event streams, answers waiting bridge calls with an error and stops listening.
    void stop();

    struct Impl;

private:
    explicit LoopbackBridge(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velotrix::window
