#pragma once
// The page-facing side of the bridge: the script that defines `window.velotrix` before any page
// script runs, and the envelopes carried by script messages.
//
// Page → native: a JSON text {"kind":"invoke","name":..,"args":{..}} or
//                {"kind":"shell","service":..,"args":{..}}.
// Native → page: the reply {"ok":true,"value":..} or {"ok":false,"error":"text"}, and events
//                through window.__velotrixEmit(name, payload).

#include <expected>
#include <string>

#include "common/json.hpp"

namespace velotrix::window {

inline constexpr const char* message_handler_name = "velotrix";

// `hosting_open` becomes window.velotrix.hosting: whether the pages show the hosting switch.
std::string bridge_script(bool hosting_open = false);
// The transport-free part of the bridge script, shared by every way of carrying messages.
std::string bridge_api_script(bool hosting_open);

struct PageMessage {
    enum class Kind { Invoke, Shell };
    Kind kind = Kind::Invoke;
    std::string name;  // command or service
    json::Json args = json::Json::object();
};

std::expected<PageMessage, std::string> parse_page_message(const std::string& text);

std::string reply_value(const json::Json& value);
std::string reply_error(const std::string& text);

// The script that delivers one event to the page's listeners.
std::string emit_script(const std::string& event, const json::Json& payload);

// "scheme://host[:port]" of a URL (the URL itself when it has no "://").
std::string origin_of(const std::string& url);

// http, https, mailto and tel: the only URLs handed to the default browser.
bool openable_url(const std::string& url);

}  // namespace velotrix::window
