#pragma once
// The pages in a browser's app window: a browser process of its own (its own profile folder, no
// browser interface) pointed at the loopback bridge. Shared by every backend that shows the pages
// this way; the backend supplies its UI thread and what happens when the browser window is gone.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "shell/window/loopback_bridge.hpp"
#include "shell/window/webview.hpp"

namespace velotrix::window {

// The browser's command line: its app mode on `launch` (or, with `settings.headless`, its headless
// mode on it), a profile folder of ours, no first-run prompts and nothing the window does not need.
std::vector<std::string> browser_arguments(const WindowSettings& settings, const std::string& launch,
                                           const std::filesystem::path& profile);

// Makes the browser profile at `profile_dir` offer nothing of its own over our pages: no saving of
// passwords or form entries, no translation. Chromium-based browsers read these from the profile's
// Preferences, which this merges into (keeping whatever else the browser keeps there).
std::expected<void, std::string> quiet_browser_profile(const std::filesystem::path& profile_dir);

// The launch page is opened by its file URI (platform/http.hpp).
using platform::file_uri;

// What a backend needs of the window that shows the pages (its tests put a fake in its place).
class PagesWindow {
public:
    virtual ~PagesWindow() = default;
    virtual void emit(const std::string& event, const json::Json& payload) = 0;
    // The browser's process id (0 while none was started).
    virtual int browser_pid() const = 0;
    // Stops serving and waits for the watch on the browser to end.
    virtual void stop() = 0;
    // Ends the browser itself (pages loaded out of sight have no window to close).
    virtual void end_browser() = 0;
};

// The window counts as gone once the browser process has ended and no page has held the event
// stream for a short while. The process alone does not tell: a browser may hand the window to a
// copy already running and end at once, and a program started through a compatibility layer may
// leave no process to wait for; a page being reloaded drops its stream only briefly. A window
// whose page never connected counts as gone a minute after its process ended.
class BrowserWindow final : public PagesWindow {
public:
    struct Hooks {
        // Runs a task on the backend's UI thread.
        std::function<void(std::function<void()>)> post;
        // On the UI thread, once, when the window is gone: the browser process has ended and no
        // page of ours holds its event stream (see below).
        std::function<void()> closed;
    };

    // Serves the pages, writes the launch page (owner-only, under `settings.data_dir`) and starts
    // the browser on it; with `settings.print_launch` prints the launch page's URI instead.
    static std::expected<std::unique_ptr<BrowserWindow>, std::string> open(const WindowSettings& settings,
                                                                           WindowHost& host, Hooks hooks);
    ~BrowserWindow() override;
    BrowserWindow(const BrowserWindow&) = delete;
    BrowserWindow& operator=(const BrowserWindow&) = delete;

    void emit(const std::string& event, const json::Json& payload) override { bridge_->emit(event, payload); }
    int browser_pid() const override { return browser_pid_; }
    void stop() override;
    void end_browser() override;

private:
    struct Liveness;
    BrowserWindow();
    std::shared_ptr<Liveness> liveness_;
    std::unique_ptr<LoopbackBridge> bridge_;
    std::thread watch_;
    std::shared_ptr<platform::Process> browser_;
    int browser_pid_ = 0;
};

}  // namespace velotrix::window
