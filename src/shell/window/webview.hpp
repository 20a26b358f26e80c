#pragma once
// The window backend: one native window with a web view, the app's URI scheme, the script
// bridge, native dialogs and the opener. One implementation per platform (webview_gtk.cpp);
// nothing outside the backend file sees toolkit or web-engine types.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/json_fields.hpp"
#include "shell/window/assets.hpp"
#include "shell/window/status_icon.hpp"
#include "platform/single_instance.hpp"

namespace velotrix::window {

using platform::Launch;

struct WindowSettings {
    std::string application_id;
    std::string title;
    int width = 1200;
    int height = 800;
    int min_width = 720;
    int min_height = 560;
    std::string scheme;         // the app's own URI scheme, e.g. "velotrix-app"
    std::string start_url;      // the entry page
    std::string init_script;    // runs at document start in the top frame, before page scripts
    bool hosting_open = false;  // window.velotrix.hosting in a browser window's bridge script
    std::string icon_name;
    std::string data_dir;  // local storage and other website data
    std::string cache_dir;
    bool developer_tools = false;
    bool automation = false;  // started by WebKitWebDriver: non-unique, view controlled by automation
    // A browser executable: when set, the pages open in that browser's app mode, served with the
    // bridge on loopback, instead of in a web view of our own.
    std::string browser;
    // Tests only: print the launch page's location instead of starting the browser.
    bool print_launch = false;
    // The browser in its headless mode: the pages load out of sight, with the same profile, while
    // the program has no window (only they can renew the sign-in).
    bool headless = false;
    // Started at login: the window opens only if the program cannot go on without it (hosting is
    // off, or no status icon can be shown); otherwise the pages resume hosting out of sight and
    // the icon stays.
    bool start_hidden = false;
};

// Answers one page message exactly once, on the UI thread, with the bridge's JSON envelope text.
using PageReply = std::function<void(std::string envelope)>;

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;

    static json::Result<FileFilter> from_json(const json::Json& value) {
        json::FieldReader r(value, "a filter");
        FileFilter f;
        r.required("name", f.name);
        r.required("extensions", f.extensions);
        if (auto e = r.error()) return std::unexpected(*e);
        return f;
    }
};

struct OpenDialog {
    std::string title;
    bool directory = false;
    bool multiple = false;
    std::vector<FileFilter> filters;
    std::optional<std::string> defaultPath;
};

// A button of a desktop notice; clicking it calls `clicked` with its own target.
struct NoticeButton {
    std::string label;
    std::string target;

    static json::Result<NoticeButton> from_json(const json::Json& value) {
        json::FieldReader r(value, "a notice button");
        NoticeButton b;
        r.required("label", b.label);
        r.required("target", b.target);
        if (auto e = r.error()) return std::unexpected(*e);
        return b;
    }
};

struct ConfirmDialog {
    std::string message;
    std::string title;
    std::string ok_label = "OK";
    std::string cancel_label = "Cancel";
};

// What the backend calls back into; every call arrives on the UI thread.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    // The application is registered and primary. Returns false when the launch was handed to a
    // running copy instead and the process should end.
    virtual bool on_primary(bool has_session_bus) = 0;
    // A later launch handed over by the session bus (the first copy's own launch is not reported).
    virtual void on_second_launch(Launch launch) = 0;
    virtual void on_page_message(const std::string& text, const std::string& page_uri, PageReply reply) = 0;
    virtual std::expected<ServedAsset, std::string> on_scheme_request(const std::string& path) = 0;
    virtual void on_window_destroyed() = 0;
    // A notification sent with `notify` was clicked; `target` is what it was sent with.
    virtual void on_notification_clicked(const std::string& target) = 0;
    // What the status icon shows and its Pause; nullopt: the program shows no icon. The backend
    // adds Open and Quit.
    virtual std::optional<IconActions> status_icon_actions() { return std::nullopt; }
    // Whether the program goes on when its window closes (it hosts): the icon keeps it reachable.
    virtual bool keep_running_without_window() { return false; }
    // The window closed and the program goes on without pages until it opens again.
    virtual void on_window_hidden() {}
    // Without its window the program needs its pages a moment (out of sight): the sign-in the
    // loop works with is about to run out, and only the pages can renew it.
    virtual bool needs_pages() { return false; }
};

class Backend {
public:
    virtual ~Backend() = default;
    // Runs the application until its window is gone; answers the process exit code, or why the
    // window could not be started.
    virtual std::expected<int, std::string> run(int argc, char** argv, const WindowSettings& settings,
                                                WindowHost& host) = 0;

    // Thread-safe: runs `task` on the UI thread (at once when called there).
    virtual void post(std::function<void()> task) = 0;
    virtual bool on_ui_thread() const = 0;

    // UI thread only.
    virtual void emit(const std::string& event, const json::Json& payload) = 0;
    virtual void present() = 0;
    virtual void open_dialog(const OpenDialog& request, std::function<void(json::Json)> done) = 0;
    virtual void confirm(const ConfirmDialog& request, std::function<void(bool)> done) = 0;
    virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;
    virtual std::expected<void, std::string> reveal(const std::string& path) = 0;
    // While a message is set, closing the window asks with it first (OK closes, Cancel keeps
    // the window); nullopt closes at once again.
    virtual void set_close_guard(std::optional<std::string> message) = 0;
    // While a question is set, closing the window (or quitting) asks the page instead: it hears
    // "close-requested" and answers with `answer_close`. Where the window closes without asking
    // (a browser's app window), the question goes out as a desktop notice once the window is gone.
    // Answers a choice the user made in that notice which the page has yet to carry out
    // ("release"), or nullopt.
    virtual std::optional<std::string> set_close_question(std::optional<std::string> question) = 0;
    // The page's answer to "close-requested": close goes ahead (through the close guard above),
    // or the window stays.
    virtual void answer_close(bool close) = 0;
    // A desktop notification; clicking it brings the window forward and calls `clicked` with
    // `target` (or a button's own) on the UI thread. A notification with the same id replaces
    // the earlier one.
    virtual void notify(const std::string& id, const std::string& title, const std::string& body,
                        const std::string& target, const std::vector<NoticeButton>& buttons) = 0;
};

// The system's backend, or why it cannot start (a library the window needs is missing).
std::expected<std::unique_ptr<Backend>, std::string> make_backend();

// Whether this system's backend shows the pages only in a browser's app window (no embedded view).
bool pages_in_browser_only();

}  // namespace velotrix::window
