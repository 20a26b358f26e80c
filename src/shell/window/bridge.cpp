/*
 * Builds the JavaScript that gives a page its `window.velotrix` object and converts between page
 * messages and C++ values as JSON text. bridge_script supplies a `post` function over the WebKit
 * message channel and wraps it around the text from bridge_api_script, which needs `post` in
 * scope. A call arrives as an envelope that parse_page_message reads, and its answer goes back
 * through reply_value or reply_error, which `post` turns into a resolved or rejected promise.
 * Events take the other way, as the script text from emit_script. The functions share no state.
 */
#include "shell/window/bridge.hpp"

#include "common/json_fields.hpp"

#include <algorithm>
#include <cctype>

namespace velotrix::window {

// `window.velotrix` on top of a `post(message)` that answers the reply envelope's value (or throws
// its error) and an `emit(name, payload)` the transport calls for each event.
std::string bridge_api_script(bool hosting_open) {
    // Each listen call wraps its handler in a new function, so a handler registered twice has two
    // entries and each returned function removes just its own. emit walks a copy of the set, so
    // handlers may unsubscribe during delivery, and it rethrows from a timeout so one failing
    // handler does not stop the others.
    std::string script = R"JS(  var listeners = new Map();
  function emit(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (handler) {
      try { handler(payload); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  Object.defineProperty(window, "__velotrixEmit", { value: emit });
  Object.defineProperty(window, "velotrix", {
    enumerable: true,
    value: Object.freeze({
      isDesktop: true,
      hosting: HOSTING_OPEN,
      invoke: function (name, args) {
        return post({ kind: "invoke", name: String(name), args: args === undefined || args === null ? {} : args });
      },
      listen: function (name, handler) {
        var key = String(name);
        if (!listeners.has(key)) listeners.set(key, new Set());
        var entry = function (payload) { handler(payload); };
        listeners.get(key).add(entry);
        return function () {
          var set = listeners.get(key);
          if (set) set.delete(entry);
        };
      },
      shell: function (service, args) {
        return post({ kind: "shell", service: String(service), args: args === undefined || args === null ? {} : args });
      }
    })
  });
)JS";
    // The text must contain this marker: find would otherwise give npos and replace would throw.
    // Just the first occurrence is replaced.
    const std::string marker = "HOSTING_OPEN";
    script.replace(script.find(marker), marker.size(), hosting_open ? "true" : "false");
    return script;
}

std::string bridge_script(bool hosting_open) {
    // Running the script twice keeps the first object, since defining these non-configurable
    // properties again would throw. Without the WebKit channel nothing is defined.
    return std::string(R"JS((function () {
  "use strict";
  if (window.velotrix) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.velotrix;
  if (!channel) return;
  function post(message) {
    return channel.postMessage(JSON.stringify(message)).then(function (text) {
      var answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
)JS") + bridge_api_script(hosting_open) +
           "})();\n";
}

std::expected<PageMessage, std::string> parse_page_message(const std::string& text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::unexpected(std::string("malformed bridge message"));
    const auto& m = *parsed;
    PageMessage message;
    auto kind = json::string_member(m, "kind");
    // Set in both accepted branches, as the last one returns: a "shell" envelope with service
    // "deeplink.current" ends up with that text as message.name.
    const char* name_key = nullptr;
    if (kind == "invoke") {
        message.kind = PageMessage::Kind::Invoke;
        name_key = "name";
    } else if (kind == "shell") {
        message.kind = PageMessage::Kind::Shell;
        name_key = "service";
    } else {
        return std::unexpected(std::string("malformed bridge message"));
    }
    auto name = json::string_member(m, name_key);
    if (!name) return std::unexpected(std::string("malformed bridge message"));
    message.name = std::move(*name);
    // Missing or null args keep the default empty object; a value of another type is passed on
    // unchanged, so the receiver must check its shape.
    if (const json::Json* args = json::member(m, "args"); args && !args->is_null()) message.args = *args;
    return message;
}

std::string reply_value(const json::Json& value) {
    json::Json j = json::Json::object();
    j["ok"] = true;
    j["value"] = value;
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default would throw.
    return j.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

std::string reply_error(const std::string& text) {
    json::Json j = json::Json::object();
    j["ok"] = false;
    j["error"] = text;
    return j.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

std::string emit_script(const std::string& event, const json::Json& payload) {
    auto dump = [](const json::Json& v) { return v.dump(-1, ' ', false, json::Json::error_handler_t::replace); };
    // The guard makes the script do nothing in a page without the bridge. Dumping the name as JSON
    // also quotes and escapes it.
    return "window.__velotrixEmit && window.__velotrixEmit(" + dump(json::Json(event)) + ", " + dump(payload) + ");";
}

std::string origin_of(const std::string& url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return url;
    auto path = url.find('/', scheme_end + 3);
    return path == std::string::npos ? url : url.substr(0, path);
}

bool openable_url(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos) return false;
    std::string scheme = url.substr(0, colon);
    // The parameter is unsigned char because tolower is undefined for negative char values.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme == "http" || scheme == "https") return url.compare(colon, 3, "://") == 0 && url.size() > colon + 3;
    return scheme == "mailto" || scheme == "tel";
}

}  // namespace velotrix::window
