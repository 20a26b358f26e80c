#include "shell/window/window.hpp"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "build_config.hpp"
#include "crash_report/crash_report.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "platform/sysinfo.hpp"
#include "shell/commands.hpp"
#include "shell/window/bridge.hpp"
#include "dispatch/events.hpp"
#include "shell/window/command_scheduler.hpp"
#include "shell/window/deep_link.hpp"
#include "shell/window/services.hpp"
#include "shell/window/webview.hpp"
#include "seller/hosting_commands.hpp"

#ifdef VELOTRIX_HAVE_REMOTE
#include "remote/virtual_cuda.hpp"
#endif

namespace velotrix::shell {
namespace {

using json::Json;

constexpr const char* app_scheme = "velotrix-app";
// How long the commands that were running when the window closed get to return after their
// children were ended.
constexpr auto kExitGrace = std::chrono::milliseconds(1500);
constexpr const char* app_origin = "velotrix-app://localhost";

bool same_origin(const std::string& page_uri, const std::string& origin) {
    return page_uri.size() >= origin.size() && page_uri.compare(0, origin.size(), origin) == 0 &&
           (page_uri.size() == origin.size() || page_uri[origin.size()] == '/' || page_uri[origin.size()] == '?' ||
            page_uri[origin.size()] == '#');
}

class App;
std::atomic<App*> running_app{nullptr};

std::optional<window::IconState> icon_state(const std::optional<seller::HostingGlance>& glance) {
    if (!glance) return std::nullopt;
    window::IconState state;
    const auto& st = glance->status;
    state.look = st.state == seller::HostingState::Rendering ? window::IconLook::Rendering
                 : st.state == seller::HostingState::Paused || st.state == seller::HostingState::Error
                     ? window::IconLook::Paused
                     : window::IconLook::Waiting;
    state.state_line = seller::glance_line(st);
    state.today_line = seller::today_line(*glance);
    state.paused_by_host = glance->pausedByHost;
    return state;
}

bool in_browser_window(const std::vector<std::string>& args) {
    return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--browser-window") != args.end() ||
           window::pages_in_browser_only();
}

// Where the pages load frames from: our scheme in the embedded web view; in a browser's app window
// the page's own loopback origin, which serves them behind the session cookie (an address relative
// to the page, since the port is only known once the bridge listens).
std::string frames_origin(const std::vector<std::string>& args) {
    return in_browser_window(args) ? std::string() : std::string(app_origin);
}

class App final : public window::WindowHost {
public:
    App(std::vector<std::string> args, window::Backend& backend, bool automation)
        : args_(std::move(args)),
          backend_(backend),
          automation_(automation),
          services_(backend, {args_, frames_origin(args_), automation, [this] {
                                  // The new copy starts without this one's commands, lock or
                                  // children (a browser window of ours among them).
                                  command_table().teardown();
                                  lock_.reset();
                                  platform::end_running_children();
                              }}) {
        if (auto dev = platform::env_var("VELOTRIX_DEV_URL"); dev && !dev->empty()) dev_url_ = *dev;
        running_app = this;
        // Commands report progress from their own threads; the pages hear it on the UI thread.
        dispatch::set_event_sink([this](const std::string& name, const Json& payload) {
            backend_.post([this, name, payload] { backend_.emit(name, payload); });
        });
    }
    ~App() override {
        dispatch::set_event_sink(nullptr);
        running_app = nullptr;
    }

    window::WindowSettings settings() const {
        window::WindowSettings s;
        s.application_id = config::identifier;
        s.title = config::product_name;
        s.scheme = app_scheme;
        s.start_url = dev_url_.empty() ? std::string(app_origin) + "/" : dev_url_;
        s.hosting_open = seller::hosting_open();
        s.start_hidden = std::find(args_.begin() + (args_.empty() ? 0 : 1), args_.end(), "--hidden") != args_.end();
        s.init_script = window::bridge_script(s.hosting_open);
        s.icon_name = config::identifier;
        s.data_dir = platform::path_text(platform::app_data_dir() / "webview");
        s.cache_dir = platform::path_text(platform::app_data_dir() / "webview-cache");
        s.developer_tools = !dev_url_.empty();
        s.automation = automation_;
        // `--browser-window`: the pages in a browser's app window (VELOTRIX_BROWSER, else Chromium),
        // bridged over loopback, as on systems whose web view cannot be embedded here.
        // Where that is the only window there is, an empty browser means the system's own.
        if (in_browser_window(args_)) {
            s.browser =
                platform::env_var("VELOTRIX_BROWSER").value_or(window::pages_in_browser_only() ? "" : "chromium");
            s.print_launch = platform::env_var("VELOTRIX_PRINT_LAUNCH").value_or("") == "1";
        }
        return s;
    }

    bool on_primary(bool has_session_bus) override {
        // Under automation the application is non-unique on the bus, and without a bus every
        // launch is primary: in both cases the lock and socket keep later launches forwarded.
        if (!automation_ && has_session_bus) return true;
        auto folder = platform::runtime_folder();
        if (!folder) {
            std::cerr << "single instance unavailable: " << folder.error() << "\n";
            return true;
        }
        auto lock = platform::InstanceLock::acquire(*folder);
        if (!lock) {
            if (lock.error() != platform::InstanceLock::held_text) {
                std::cerr << "single instance unavailable: " << lock.error() << "\n";
                return true;
            }
            auto sent = platform::forward_launch(*folder, this_launch());
            if (!sent) std::cerr << "could not reach the running Velotrix: " << sent.error() << "\n";
            return false;
        }
        lock_ = std::make_unique<platform::InstanceLock>(std::move(*lock));
        // Links open in this program again, even when another copy registered itself since.
        if (auto registered =
                platform::register_link_scheme(window::link_scheme, config::product_name, platform::own_executable());
            !registered)
            std::cerr << registered.error() << "\n";
        auto listening = lock_->listen([this](window::Launch launch) {
            backend_.post([this, launch = std::move(launch)]() mutable { on_second_launch(std::move(launch)); });
        });
        if (!listening) std::cerr << "single instance unavailable: " << listening.error() << "\n";
        return true;
    }

    // On the UI thread, as are the services that read the current link.
    void on_second_launch(window::Launch launch) override {
        if (auto link = window::first_deep_link(launch.args)) {
            services_.set_current_link(*link);
            backend_.emit("deep-link", Json(*link));
        }
        backend_.present();
    }

    std::optional<window::IconActions> status_icon_actions() override {
        if (!seller::hosting_open()) return std::nullopt;
        window::IconActions actions;
        actions.read = [] { return icon_state(seller::hosting_glance()); };
        actions.pause = [](bool pause) { seller::set_paused_by_host(pause); };
        return actions;
    }

    bool keep_running_without_window() override { return seller::hosting_glance().has_value(); }

    bool needs_pages() override {
        const auto expires = seller::hosting_token_expiry();
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // The pages' client renews on load once the token has less than 90 seconds left.
        return expires && *expires - now < 60;
    }

    // The page takes the clicked notice's target and shows what it names. The click may have
    // opened a new window whose page is not listening yet: it takes the target when it loads.
    void on_notification_clicked(const std::string& target) override {
        services_.set_clicked_notice(target);
        backend_.emit("notice-clicked", Json(target));
    }

    void on_page_message(const std::string& text, const std::string& page_uri, window::PageReply reply) override {
        // The bridge belongs to the program's own pages; anything the view navigated to elsewhere
        // gets no access to commands or services.
        if (!same_origin(page_uri, app_origin) &&
            (dev_url_.empty() || !same_origin(page_uri, window::origin_of(dev_url_)))) {
            reply(window::reply_error("the bridge is not available to " + window::origin_of(page_uri)));
            return;
        }
        auto message = window::parse_page_message(text);
        if (!message) {
            reply(window::reply_error(message.error()));
            return;
        }
        auto answer = [this, reply = std::move(reply)](dispatch::CommandResult result) {
            deliver(reply, result ? window::reply_value(*result) : window::reply_error(result.error()));
        };
        if (message->kind == window::PageMessage::Kind::Shell)
            services_.call(message->name, std::move(message->args), std::move(answer));
        else
            command_table().dispatch(message->name, std::move(message->args), std::move(answer), scheduler_);
    }

    std::expected<window::ServedAsset, std::string> on_scheme_request(const std::string& path) override {
        if (window::FrameFolders::is_frame_path(path)) return services_.frame_folders().serve(path);
        return window::serve_asset(window::embedded_assets(), path);
    }

    // The window is gone: the program ends now. Queued commands are dropped, a new launch may take
    // over at once, what commands left running is torn down (a session whose start finishes later
    // is stopped by its closed registry), and the children of commands still running are ended
    // so those commands return.
    void on_window_destroyed() override {
        dispatch::set_event_sink(nullptr);
        lock_.reset();
        scheduler_.close();
        services_.close();
        command_table().teardown();
        platform::end_running_children();
    }

    // Whether every command and service task ended within `limit` after the window went away.
    bool finished_within(std::chrono::milliseconds limit) {
        return scheduler_.wait_idle(limit) && services_.wait_idle(std::chrono::milliseconds(0));
    }

    std::optional<std::string> pick_folder(std::string title) { return services_.pick_folder(std::move(title)); }

private:
    window::Launch this_launch() const {
        std::error_code ec;
        return {args_, platform::path_text(std::filesystem::current_path(ec))};
    }

    // Replies travel to the UI thread whichever thread produced them.
    void deliver(const window::PageReply& reply, std::string envelope) {
        backend_.post([reply, envelope = std::move(envelope)] { reply(envelope); });
    }

    std::vector<std::string> args_;
    window::Backend& backend_;
    bool automation_ = false;
    std::string dev_url_;
    std::unique_ptr<platform::InstanceLock> lock_;
    // Last, so their threads stop before anything they use goes away.
    window::WindowServices services_;
    window::CommandScheduler scheduler_;
};

}  // namespace

std::optional<std::string> pick_folder(std::string title) {
    App* app = running_app.load();
    if (!app) return std::nullopt;
    return app->pick_folder(std::move(title));
}

int run_window(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const bool automation = platform::env_var("WEBKIT_INSPECTOR_SERVER").has_value();

    // A copy already holding the fallback lock (no session bus, or started by automation) gets
    // this launch before anything else starts.
    if (!automation) {
        if (auto folder = platform::runtime_folder(); folder && platform::held_elsewhere(*folder)) {
            std::error_code ec;
            auto sent =
                platform::forward_launch(*folder, {args, platform::path_text(std::filesystem::current_path(ec))});
            if (sent) return 0;
            std::cerr << "could not reach the running Velotrix: " << sent.error() << "\n";
            return 1;
        }
    }

#ifdef VELOTRIX_HAVE_REMOTE
    remote::set_folder_picker([] { return pick_folder("Choose a workspace folder"); });
#endif

    auto backend = window::make_backend();
    if (!backend) {
        // Not a fault of the program: the system lacks what the window needs.
        std::cerr << "velotrix: the window cannot open: " << backend.error() << "\n";
        return 1;
    }
    App app(args, **backend, automation);
    auto code = (*backend)->run(argc, argv, app.settings(), app);
    if (!code) crash_report::fatal("error while running Velotrix: " + code.error());
    // A command that is still running (a render has no time limit, a dialog may wait for a window
    // that is gone) must not keep a windowless program alive: its threads cannot be joined, so
    // the program ends without unwinding.
    if (!app.finished_within(kExitGrace)) {
        std::fflush(nullptr);
        std::_Exit(*code);
    }
    return *code;
}

}  // namespace velotrix::shell
