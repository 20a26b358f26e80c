#pragma once
// The backend whose pages show in a browser's app window (webview_browser.cpp), made from the
// parts it opens windows and its status icon with, so its tests can put fakes in their place.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/window/browser_window.hpp"
#include "shell/window/status_icon.hpp"
#include "shell/window/webview.hpp"

namespace velotrix::window {

struct BrowserBackendParts {
    using OpenWindow = std::function<std::expected<std::unique_ptr<PagesWindow>, std::string>(
        const WindowSettings&, WindowHost&, BrowserWindow::Hooks)>;
    using MakeIcon =
        std::function<std::unique_ptr<StatusIcon>(const std::string& id, const std::string& title, IconActions)>;
    OpenWindow open_window;
    MakeIcon make_icon;
    // How often a program without its window asks whether it still hosts (and whether its pages
    // must renew the sign-in out of sight).
    std::chrono::milliseconds watch_every{1000};
    // How long pages loaded out of sight get to renew the sign-in, and when they are tried again.
    std::chrono::milliseconds renew_limit{std::chrono::seconds(60)};
    std::chrono::milliseconds renew_again{std::chrono::minutes(5)};
    // How long a start at login waits for the pages to resume hosting before it shows the window.
    std::chrono::milliseconds hidden_start_limit{std::chrono::seconds(60)};
};

// The parts the program runs with: BrowserWindow::open and make_status_icon.
BrowserBackendParts browser_backend_parts();

std::unique_ptr<Backend> make_browser_backend(BrowserBackendParts parts);

}  // namespace velotrix::window
