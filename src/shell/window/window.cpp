#include "shell/window/window.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <vector>

#include "build_config.hpp"
#include "crash_report/crash_report.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "shell/command_table.hpp"
#include "shell/window/bridge.hpp"
#include "shell/events.hpp"
#include "shell/window/command_scheduler.hpp"
#include "shell/window/frame_files.hpp"
#include "shell/window/kept_file.hpp"
#include "shell/window/deep_link.hpp"
#include "shell/window/picker_queue.hpp"
#include "shell/window/single_instance.hpp"
#include "shell/window/updater.hpp"
#include "shell/window/webview.hpp"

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

std::string origin_of(const std::string& url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return url;
    auto path = url.find('/', scheme_end + 3);
    return path == std::string::npos ? url : url.substr(0, path);
}

bool same_origin(const std::string& page_uri, const std::string& origin) {
    return page_uri.size() >= origin.size() && page_uri.compare(0, origin.size(), origin) == 0 &&
           (page_uri.size() == origin.size() || page_uri[origin.size()] == '/' || page_uri[origin.size()] == '?' ||
            page_uri[origin.size()] == '#');
}

std::string service_arg_text(std::string_view service, std::string_view key, std::string_view description) {
    return "invalid args `" + std::string(key) + "` for service `" + std::string(service) +
           "`: " + std::string(description);
}

class App;
std::atomic<App*> running_app{nullptr};

class App final : public window::WindowHost {
public:
    App(std::vector<std::string> args, window::Backend& backend, bool automation)
        : args_(std::move(args)), backend_(backend), automation_(automation) {
        if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ignored_); !ignored_) executable_ = exe;
        if (automation_) {
            if (auto picks = platform::env_var("VELOTRIX_TEST_PICKS"); picks && !picks->empty()) picks_.emplace(*picks);
        }
        if (auto dev = platform::env_var("VELOTRIX_DEV_URL"); dev && !dev->empty()) dev_url_ = *dev;
        running_app = this;
        // Commands report progress from their own threads; the pages hear it on the UI thread.
        shell::set_event_sink([this](const std::string& name, const Json& payload) {
            backend_.post([this, name, payload] { backend_.emit(name, payload); });
        });
    }
    ~App() override {
        shell::set_event_sink(nullptr);
        running_app = nullptr;
    }

    window::WindowSettings settings() const {
        window::WindowSettings s;
        s.application_id = config::identifier;
        s.title = config::product_name;
        s.scheme = app_scheme;
        s.start_url = dev_url_.empty() ? std::string(app_origin) + "/" : dev_url_;
        s.init_script = window::bridge_script(platform::env_var("VELOTRIX_HOSTING") == "1");
        s.icon_name = config::identifier;
        s.data_dir = (platform::app_data_dir() / "webview").string();
        s.cache_dir = (platform::app_data_dir() / "webview-cache").string();
        s.developer_tools = !dev_url_.empty();
        s.automation = automation_;
        return s;
    }

    bool on_primary(bool has_session_bus) override {
        // Under automation the application is non-unique on the bus, and without a bus every
        // launch is primary: in both cases the lock and socket keep later launches forwarded.
        if (!automation_ && has_session_bus) return true;
        auto folder = window::runtime_folder();
        if (!folder) {
            std::cerr << "single instance unavailable: " << folder.error() << "\n";
            return true;
        }
        auto lock = window::InstanceLock::acquire(*folder);
        if (!lock) {
            if (lock.error() != window::InstanceLock::held_text) {
                std::cerr << "single instance unavailable: " << lock.error() << "\n";
                return true;
            }
            auto sent = window::forward_launch(*folder, this_launch());
            if (!sent) std::cerr << "could not reach the running Velotrix: " << sent.error() << "\n";
            return false;
        }
        lock_ = std::make_unique<window::InstanceLock>(std::move(*lock));
        auto listening = lock_->listen([this](window::Launch launch) {
            backend_.post([this, launch = std::move(launch)]() mutable { on_second_launch(std::move(launch)); });
        });
        if (!listening) std::cerr << "single instance unavailable: " << listening.error() << "\n";
        return true;
    }

    // On the UI thread, as are the services that read the current link.
    void on_second_launch(window::Launch launch) override {
        if (auto link = window::first_deep_link(launch.args)) {
            current_links_ = {*link};
            backend_.emit("deep-link", Json(*link));
        }
        backend_.present();
    }

    // The render jobs the user keeps, in the application data folder.
    static std::filesystem::path kept_jobs_file() { return platform::app_data_dir() / "render-jobs.json"; }

    // The page learns which notice was clicked and shows what it names.
    void on_notification_clicked(const std::string& target) override { backend_.emit("notice-clicked", Json(target)); }

    void on_page_message(const std::string& text, const std::string& page_uri, window::PageReply reply) override {
        // The bridge belongs to the program's own pages; anything the view navigated to elsewhere
        // gets no access to commands or services.
        if (!same_origin(page_uri, app_origin) && (dev_url_.empty() || !same_origin(page_uri, origin_of(dev_url_)))) {
            reply(window::reply_error("the bridge is not available to " + origin_of(page_uri)));
            return;
        }
        auto message = window::parse_page_message(text);
        if (!message) {
            reply(window::reply_error(message.error()));
            return;
        }
        if (message->kind == window::PageMessage::Kind::Shell) {
            handle_service(message->name, message->args, std::move(reply));
            return;
        }
        command_table().dispatch(
            message->name, std::move(message->args),
            [this, reply = std::move(reply)](CommandResult result) {
                deliver(reply, result ? window::reply_value(*result) : window::reply_error(result.error()));
            },
            scheduler_);
    }

    std::expected<window::ServedAsset, std::string> on_scheme_request(const std::string& path) override {
        if (window::FrameFolders::is_frame_path(path)) return frame_folders_.serve(path);
        return window::serve_asset(window::embedded_assets(), path);
    }

    // The window is gone: the program ends now. Queued commands are dropped, a new launch may take
    // over at once, what commands left running is torn down (a session whose start finishes later
    // is stopped by its closed registry), and the children of commands still running are ended
    // so those commands return.
    void on_window_destroyed() override {
        shell::set_event_sink(nullptr);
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

    std::optional<std::string> pick_folder(std::string title) {
        if (backend_.on_ui_thread()) return std::nullopt;
        auto answer = std::make_shared<std::promise<Json>>();
        auto future = answer->get_future();
        backend_.post([this, title = std::move(title), answer] {
            if (picks_) {
                answer->set_value(picks_->next(false));
                return;
            }
            window::OpenDialog request;
            request.title = title;
            request.directory = true;
            backend_.open_dialog(request, [answer](Json value) { answer->set_value(std::move(value)); });
        });
        auto value = future.get();
        if (!value.is_string()) return std::nullopt;
        return value.get<std::string>();
    }

private:
    window::Launch this_launch() const {
        std::error_code ec;
        return {args_, std::filesystem::current_path(ec).string()};
    }

    // Replies travel to the UI thread whichever thread produced them.
    void deliver(const window::PageReply& reply, std::string envelope) {
        backend_.post([reply, envelope = std::move(envelope)] { reply(envelope); });
    }

    void handle_service(const std::string& service, const Json& args, window::PageReply reply) {
        auto text_arg = [&](const char* key) -> std::expected<std::string, std::string> {
            auto it = args.is_object() ? args.find(key) : args.end();
            if (it == args.end())
                return std::unexpected(service_arg_text(service, key, "missing field `" + std::string(key) + "`"));
            auto value = json::decode<std::string>(*it);
            if (!value) return std::unexpected(service_arg_text(service, key, value.error()));
            return *value;
        };

        if (service == "deeplink.current") {
            reply(window::reply_value(current_links_.empty() ? Json(nullptr) : Json(current_links_)));
            return;
        }
        if (service == "dialog.open") {
            auto request = open_request(args);
            if (!request) return reply(window::reply_error(service_arg_text(service, "filters", request.error())));
            if (picks_) return reply(window::reply_value(picks_->next(request->multiple)));
            backend_.open_dialog(*request, [reply](Json value) { reply(window::reply_value(value)); });
            return;
        }
        if (service == "dialog.confirm") {
            auto message = text_arg("message");
            if (!message) return reply(window::reply_error(message.error()));
            window::ConfirmDialog request;
            request.message = *message;
            request.title = string_or(args, "title", config::product_name);
            request.ok_label = string_or(args, "okLabel", "OK");
            request.cancel_label = string_or(args, "cancelLabel", "Cancel");
            backend_.confirm(request, [reply](bool ok) { reply(window::reply_value(ok)); });
            return;
        }
        if (service == "opener.open") {
            auto url = text_arg("url");
            if (!url) return reply(window::reply_error(url.error()));
            if (!window::openable_url(*url)) return reply(window::reply_error("not allowed to open " + *url));
            auto opened = backend_.open_uri(*url);
            reply(opened ? window::reply_value(nullptr) : window::reply_error(opened.error()));
            return;
        }
        if (service == "frames.folder") {
            // The pages name the output folder of one of the user's render jobs; its frames are
            // then shown from under the prefix answered.
            auto path = text_arg("path");
            if (!path) return reply(window::reply_error(path.error()));
            // Absolute, so that pages served from a development server load them from here too.
            return reply(window::reply_value(std::string(app_origin) + frame_folders_.allow(*path)));
        }
        if (service == "renderJobs.read") {
            auto text = window::read_kept_file(kept_jobs_file());
            if (!text) return reply(window::reply_error("render jobs: " + text.error()));
            return reply(window::reply_value(*text ? Json(**text) : Json(nullptr)));
        }
        if (service == "renderJobs.write") {
            auto text = text_arg("text");
            if (!text) return reply(window::reply_error(text.error()));
            auto written = window::replace_kept_file(kept_jobs_file(), *text);
            return reply(written ? window::reply_value(nullptr) : window::reply_error("render jobs: " + written.error()));
        }
        if (service == "window.closeGuard") {
            // A text asks before closing; anything else (null) lets the window close at once.
            auto it = args.is_object() ? args.find("message") : args.end();
            bool guarded = it != args.end() && it->is_string() && !it->get<std::string>().empty();
            backend_.set_close_guard(guarded ? std::optional<std::string>(it->get<std::string>()) : std::nullopt);
            return reply(window::reply_value(nullptr));
        }
        if (service == "notification.send") {
            auto id = text_arg("id");
            auto title = text_arg("title");
            auto body = text_arg("body");
            auto target = text_arg("target");
            for (const auto* arg : {&id, &title, &body, &target})
                if (!*arg) return reply(window::reply_error(arg->error()));
            backend_.notify(*id, *title, *body, *target);
            return reply(window::reply_value(nullptr));
        }
        if (service == "opener.reveal") {
            auto path = text_arg("path");
            if (!path) return reply(window::reply_error(path.error()));
            auto shown = backend_.reveal(*path);
            reply(shown ? window::reply_value(nullptr) : window::reply_error(shown.error()));
            return;
        }
        if (service == "updater.check") {
            services_.post([this, reply] {
                auto found =
                    window::check_for_update(window::feed_url(config::site), window::update_target(), config::version);
                if (!found) return deliver(reply, window::reply_error(found.error()));
                {
                    std::lock_guard lock(release_mutex_);
                    offered_ = *found;
                }
                deliver(reply, window::reply_value(*found ? (*found)->to_json(config::version) : Json(nullptr)));
            });
            return;
        }
        if (service == "updater.downloadAndInstall") {
            services_.post([this, reply] { deliver(reply, install_update()); });
            return;
        }
        if (service == "process.restart") {
            auto failed = restart();
            reply(window::reply_error(failed));
            return;
        }
        reply(window::reply_error("Service " + service + " not found"));
    }

    std::string install_update() {
        std::optional<window::Release> release;
        {
            std::lock_guard lock(release_mutex_);
            if (offered_) release = *offered_;
        }
        if (!release) {
            auto found =
                window::check_for_update(window::feed_url(config::site), window::update_target(), config::version);
            if (!found) return window::reply_error(found.error());
            release = *found;
        }
        if (!release) return window::reply_error("no update is available");
        auto key = window::parse_public_key(config::update_pubkey);
        if (!key) return window::reply_error("the update cannot be verified: this build has no valid update key");
        if (executable_.empty())
            return window::reply_error("could not install the update: the program's path is unknown");
        auto installed =
            window::download_and_install(*release, *key, executable_, config::version, window::update_target(),
                                         [this](const window::DownloadEvent& e) {
                backend_.post([this, payload = e.to_json()] { backend_.emit("updater-progress", payload); });
            });
        if (!installed) return window::reply_error(installed.error());
        return window::reply_value(nullptr);
    }

    // Replaces this process with a fresh start of the (possibly updated) executable.
    std::string restart() {
        if (executable_.empty()) return "could not restart: the program's path is unknown";
        command_table().teardown();
        std::vector<std::string> args{executable_.string()};
        for (std::size_t i = 1; i < args_.size(); ++i)
            if (!args_[i].starts_with(window::link_prefix)) args.push_back(args_[i]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        lock_.reset();
        std::fflush(nullptr);
        ::execv(executable_.c_str(), argv.data());
        return std::string("could not restart: ") + std::strerror(errno);
    }

    static std::string string_or(const Json& args, const char* key, std::string fallback) {
        if (!args.is_object()) return fallback;
        auto it = args.find(key);
        if (it == args.end() || !it->is_string()) return fallback;
        return it->get<std::string>();
    }

    static std::expected<window::OpenDialog, std::string> open_request(const Json& args) {
        window::OpenDialog request;
        request.title = string_or(args, "title", "");
        if (!args.is_object()) return request;
        request.directory = args.value("directory", false) == true;
        request.multiple = args.value("multiple", false) == true;
        if (auto p = args.find("defaultPath"); p != args.end() && p->is_string())
            request.defaultPath = p->get<std::string>();
        auto filters = args.find("filters");
        if (filters == args.end() || filters->is_null()) return request;
        if (!filters->is_array()) return std::unexpected(json::invalid_type(*filters, "a sequence"));
        for (const auto& f : *filters) {
            window::FileFilter filter;
            json::ObjectReader r(f, "a filter");
            if (!r) return std::unexpected(r.error());
            auto name = r.required<std::string>("name");
            if (!name) return std::unexpected(name.error());
            auto extensions = r.required<std::vector<std::string>>("extensions");
            if (!extensions) return std::unexpected(extensions.error());
            filter.name = *name;
            filter.extensions = *extensions;
            request.filters.push_back(std::move(filter));
        }
        return request;
    }

    std::vector<std::string> args_;
    // The link of the latest launch that carried one: this launch's own, then a second launch's.
    std::vector<std::string> current_links_ = window::launch_links(args_);
    window::Backend& backend_;
    bool automation_ = false;
    std::error_code ignored_;
    std::filesystem::path executable_;
    std::string dev_url_;
    std::optional<window::PickerQueue> picks_;
    std::unique_ptr<window::InstanceLock> lock_;
    std::mutex release_mutex_;
    std::optional<window::Release> offered_;
    // Last, so their threads stop before anything they use goes away.
    window::TaskQueue services_{2};
    window::CommandScheduler scheduler_;
    window::FrameFolders frame_folders_;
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
        if (auto folder = window::runtime_folder(); folder && window::held_elsewhere(*folder)) {
            std::error_code ec;
            auto sent = window::forward_launch(*folder, {args, std::filesystem::current_path(ec).string()});
            if (sent) return 0;
            std::cerr << "could not reach the running Velotrix: " << sent.error() << "\n";
            return 1;
        }
    }

#ifdef VELOTRIX_HAVE_REMOTE
    remote::set_folder_picker([] { return pick_folder("Choose a workspace folder"); });
#endif

    auto backend = window::make_backend();
    App app(args, *backend, automation);
    auto code = backend->run(argc, argv, app.settings(), app);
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
