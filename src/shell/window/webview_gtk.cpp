// The WebKitGTK 4.1 (GTK 3) backend. The only file that sees GTK, GIO and WebKit types.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "shell/window/bridge.hpp"
#include "shell/window/browser_window.hpp"
#include "shell/window/webview.hpp"

namespace velotrix::window {
namespace {

using Task = std::function<void()>;

// The reply of one script message and the script context that created it; released on the UI
// thread whichever thread drops the last reference.
struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    bool answered = false;
    ~PendingReply() {
        if (reply) webkit_script_message_reply_unref(reply);
        if (context) g_object_unref(context);
    }
};

void release_on_ui(PendingReply* pending) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            delete static_cast<PendingReply*>(p);
            return G_SOURCE_REMOVE;
        },
        pending, nullptr);
}

// The C and POSIX locales, with or without an encoding ("C.UTF-8"), name no language.
bool no_language(std::string_view locale) {
    const auto base = locale.substr(0, locale.find('.'));
    return base == "C" || base == "POSIX";
}

std::string error_text(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// A page that has not answered a close request in this long is taken to be stuck: the next
// close asks natively instead.
constexpr auto kPageAnswerLimit = std::chrono::seconds(10);
// How long a start at login waits for the pages to resume hosting before it shows the window.
constexpr auto kHiddenStartLimit = std::chrono::seconds(60);
// How long pages loaded out of sight get to renew the sign-in, and when they are tried again.
constexpr auto kRenewLimit = std::chrono::seconds(60);
constexpr auto kRenewAgain = std::chrono::minutes(5);

// The close question's notice and what its click and buttons name.
constexpr const char* close_notice_id = "rentals-close";
constexpr const char* notice_open = "close-question:open";
constexpr const char* notice_release = "close-question:release";
constexpr const char* notice_keep = "close-question:keep";

bool is_text_type(const std::string& mime) {
    return mime.starts_with("text/") || mime == "application/json" || mime == "application/manifest+json" ||
           mime == "image/svg+xml";
}

class GtkBackend final : public Backend {
public:
    std::expected<int, std::string> run(int argc, char** argv, const WindowSettings& settings,
                                        WindowHost& host) override {
        ui_thread_ = std::this_thread::get_id();
        settings_ = settings;
        host_ = &host;
        if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));

        auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                    (settings.automation ? G_APPLICATION_NON_UNIQUE : 0));
        app_ = gtk_application_new(settings.application_id.c_str(), flags);
        g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
        GSimpleAction* show_notice = g_simple_action_new("show-notice", G_VARIANT_TYPE_STRING);
        g_signal_connect(show_notice, "activate", G_CALLBACK(on_show_notice), this);
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(show_notice));
        g_object_unref(show_notice);
        // Quitting closes the window, so it asks what closing asks.
        GSimpleAction* quit = g_simple_action_new("quit", nullptr);
        g_signal_connect(quit, "activate", G_CALLBACK(on_quit), this);
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
        g_object_unref(quit);
        const char* quit_keys[] = {"<Primary>q", nullptr};
        gtk_application_set_accels_for_action(app_, "app.quit", quit_keys);
        GError* error = nullptr;
        if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
            g_object_unref(app_);
            return std::unexpected(error_text(error));
        }
        if (!g_application_get_is_remote(G_APPLICATION(app_))) {
            const bool has_bus = g_application_get_dbus_connection(G_APPLICATION(app_)) != nullptr;
            if (!host.on_primary(has_bus)) {
                g_object_unref(app_);
                return 0;
            }
        }
        // A remote instance hands its command line to the primary here and returns at once.
        int status = g_application_run(G_APPLICATION(app_), argc, argv);
        stop_windowless_watch();
        icon_.reset();
        g_object_unref(app_);
        app_ = nullptr;
        if (browser_) browser_->stop();
        return status;
    }

    void post(Task task) override {
        if (on_ui_thread()) {
            task();
            return;
        }
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<Task*>(p))();
                return G_SOURCE_REMOVE;
            },
            new Task(std::move(task)), [](gpointer p) { delete static_cast<Task*>(p); });
    }

    bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }

    void emit(const std::string& event, const json::Json& payload) override {
        if (browser_) {
            browser_->emit(event, payload);
            return;
        }
        if (!view_) return;
        auto script = emit_script(event, payload);
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    void present() override {
        if (windowless_) {
            // Back from the icon, a second launch or a link: a new view on the running program (or
            // the one renewing the sign-in out of sight, shown).
            windowless_ = false;
            stop_windowless_watch();
            if (!window_) create_window();
            g_application_release(G_APPLICATION(app_));
        }
        if (window_ && hidden_) {
            hidden_ = false;
            gtk_widget_show_all(window_);
        }
        if (window_) gtk_window_present(GTK_WINDOW(window_));
        // Launched again while the closed browser window's question waits: the window comes back.
        if (waiting_for_notice_) reopen_browser_window();
    }

    void open_dialog(const OpenDialog& request, std::function<void(json::Json)> done) override {
        auto action = request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                        window_ ? GTK_WINDOW(window_) : nullptr, action, nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, request.multiple);
        for (const auto& f : request.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& ext : f.extensions) {
                std::string lower, upper;
                for (char c : ext) {
                    lower += static_cast<char>(g_ascii_tolower(c));
                    upper += static_cast<char>(g_ascii_toupper(c));
                }
                gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
                if (upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
            }
            gtk_file_chooser_add_filter(chooser, filter);
        }
        // Without a start the chooser would open on "Recent", where a folder cannot be chosen.
        if (!request.defaultPath) {
            const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
            std::error_code ec;
            const bool has_pictures = pictures && std::filesystem::is_directory(pictures, ec);
            gtk_file_chooser_set_current_folder(chooser, has_pictures ? pictures : g_get_home_dir());
        }
        if (request.directory) gtk_file_chooser_set_create_folders(chooser, TRUE);
        if (request.defaultPath) {
            std::error_code ec;
            std::filesystem::path p = *request.defaultPath;
            if (std::filesystem::is_directory(p, ec))
                gtk_file_chooser_set_current_folder(chooser, p.c_str());
            else if (std::filesystem::exists(p, ec))
                gtk_file_chooser_set_filename(chooser, p.c_str());
            else if (p.has_parent_path())
                gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        }
        auto* pending = new PendingPick{std::move(done), request.multiple};
        g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), pending);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    void set_close_guard(std::optional<std::string> message) override { close_guard_ = std::move(message); }

    std::optional<std::string> set_close_question(std::optional<std::string> question) override {
        close_question_ = std::move(question);
        if (!close_question_) asking_page_ = false;
        return std::exchange(pending_choice_, std::nullopt);
    }

    void answer_close(bool close) override {
        asking_page_ = false;
        if (!close) return;
        if (browser_) {
            finish_browser_close();
            return;
        }
        page_answered_ = true;
        if (window_) gtk_window_close(GTK_WINDOW(window_));
    }

    void notify(const std::string& id, const std::string& title, const std::string& body, const std::string& target,
                const std::vector<NoticeButton>& buttons) override {
        if (!app_) return;
        GNotification* note = g_notification_new(title.c_str());
        g_notification_set_body(note, body.c_str());
        g_notification_set_default_action_and_target_value(note, "app.show-notice",
                                                           g_variant_new_string(target.c_str()));
        for (const auto& b : buttons)
            g_notification_add_button_with_target_value(note, b.label.c_str(), "app.show-notice",
                                                        g_variant_new_string(b.target.c_str()));
        g_application_send_notification(G_APPLICATION(app_), id.c_str(), note);
        g_object_unref(note);
    }

    void confirm(const ConfirmDialog& request, std::function<void(bool)> done) override {
        GtkWidget* dialog =
            gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr,
                                   static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                   GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", request.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), request.cancel_label.c_str(), GTK_RESPONSE_CANCEL,
                               request.ok_label.c_str(), GTK_RESPONSE_OK, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        g_signal_connect_data(dialog, "response", G_CALLBACK(on_confirm_response), new ConfirmDone(std::move(done)),
                              release_confirm, static_cast<GConnectFlags>(0));
        gtk_widget_show_all(dialog);
    }

    std::expected<void, std::string> open_uri(const std::string& uri) override {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
            return std::unexpected("could not open " + uri + ": " + error_text(error));
        return {};
    }

    std::expected<void, std::string> reveal(const std::string& path) override {
        GFile* file = g_file_new_for_path(path.c_str());
        char* uri = g_file_get_uri(file);
        g_object_unref(file);
        std::string file_uri = uri;
        g_free(uri);
        // The file manager's own interface selects the file; without it, open the folder.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            const char* uris[] = {file_uri.c_str(), nullptr};
            GVariant* result = g_dbus_connection_call_sync(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                nullptr);
            g_object_unref(bus);
            if (result) {
                g_variant_unref(result);
                return {};
            }
        }
        std::filesystem::path folder = std::filesystem::path(path).parent_path();
        GFile* parent = g_file_new_for_path(folder.empty() ? "." : folder.c_str());
        char* parent_uri = g_file_get_uri(parent);
        g_object_unref(parent);
        auto opened = open_uri(parent_uri);
        g_free(parent_uri);
        if (!opened) return std::unexpected("could not reveal " + path + ": " + opened.error());
        return {};
    }

private:
    static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self_ptr) {
        auto* self = static_cast<GtkBackend*>(self_ptr);
        if (!g_application_command_line_get_is_remote(command_line)) {
            self->start_status_icon();
            self->hidden_ = self->settings_.start_hidden && self->settings_.browser.empty() && self->icon_;
            self->create_window();
            if (self->hidden_) self->watch_hidden_start();
            return 0;
        }
        int argc = 0;
        char** argv = g_application_command_line_get_arguments(command_line, &argc);
        Launch launch;
        for (int i = 0; i < argc; ++i) launch.args.emplace_back(argv[i]);
        g_strfreev(argv);
        if (const char* cwd = g_application_command_line_get_cwd(command_line)) launch.cwd = cwd;
        self->host_->on_second_launch(std::move(launch));
        return 0;
    }

    void create_window() {
        if (!settings_.browser.empty()) {
            if (!browser_) start_browser_window();
            return;
        }
        if (window_) return;
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", settings_.data_dir.empty() ? nullptr : settings_.data_dir.c_str(),
            "base-cache-directory", settings_.cache_dir.empty() ? nullptr : settings_.cache_dir.c_str(), nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);

        webkit_web_context_register_uri_scheme(context_, settings_.scheme.c_str(), on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, settings_.scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, settings_.scheme.c_str());
        // Under the C locale (no LANG, as on a bare system or a service) the engine gives the pages
        // "C" as their language, a tag every Intl formatter refuses: the pages' numbers and dates
        // would fail to format. They get plain English instead.
        if (const gchar* const* names = g_get_language_names(); names && names[0] && no_language(names[0])) {
            const gchar* english[] = {"en-US", nullptr};
            webkit_web_context_set_preferred_languages(context_, english);
        }

        // Automation must be allowed before the view exists; otherwise it stays off.
        if (settings_.automation) {
            webkit_web_context_set_automation_allowed(context_, TRUE);
            g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
        }

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        WebKitUserScript* script =
            webkit_user_script_new(settings_.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        const std::string signal = std::string("script-message-with-reply-received::") + message_handler_name;
        g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler_name, nullptr);

        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                             content, "is-controlled-by-automation", settings_.automation, nullptr));
        g_object_unref(content);
        WebKitSettings* web_settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(web_settings, settings_.developer_tools);
        webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
        g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
        // Files dragged from the desktop reach the page as paths, which the web engine alone never
        // reveals. Connected before the view's own handlers, which they replace for file drags.
        g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
        g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
        g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
        g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);

        window_ = gtk_application_window_new(app_);
        gtk_window_set_title(GTK_WINDOW(window_), settings_.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), settings_.width, settings_.height);
        GdkGeometry geometry{};
        geometry.min_width = settings_.min_width;
        geometry.min_height = settings_.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        if (!settings_.icon_name.empty()) gtk_window_set_default_icon_name(settings_.icon_name.c_str());
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroy), this);
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
        webkit_web_view_load_uri(view_, settings_.start_url.c_str());
        if (!hidden_) gtk_widget_show_all(window_);
    }

    // ---- The status icon and the program without its window ----

    void start_status_icon() {
        auto actions = host_->status_icon_actions();
        if (!actions) return;
        actions->open = [this] { present(); };
        actions->quit = [this] { quit_everything(); };
        icon_ = make_status_icon(settings_.application_id, settings_.title, std::move(*actions));
    }

    bool can_go_windowless() const {
        return !quitting_ && icon_ && icon_->reachable() && settings_.browser.empty() &&
               host_->keep_running_without_window();
    }

    // The window is gone but the loop hosts on: the web engine's processes end with the view and
    // its context, the icon stays, and the program ends when hosting does.
    void go_windowless() {
        if (context_) {
            g_object_unref(context_);
            context_ = nullptr;
        }
        // An automation session lives in the context that just went: a window opened later is
        // the user's own.
        settings_.automation = false;
        if (windowless_) return;  // back from renewing the sign-in out of sight
        windowless_ = true;
        g_application_hold(G_APPLICATION(app_));
        host_->on_window_hidden();
        windowless_watch_ = g_timeout_add_seconds(
            1,
            +[](gpointer p) -> gboolean {
                auto* self = static_cast<GtkBackend*>(p);
                if (!self->host_->keep_running_without_window()) {
                    self->windowless_watch_ = 0;
                    self->quit_everything();
                    return G_SOURCE_REMOVE;
                }
                self->renew_out_of_sight();
                return G_SOURCE_CONTINUE;
            },
            this);
    }

    // Only the pages can sign in afresh: shortly before the loop's access token runs out they load
    // out of sight, hand the loop a new one and go again. Pages that cannot (no network, signed
    // out) go after a while too, and are tried again later.
    void renew_out_of_sight() {
        const auto now = std::chrono::steady_clock::now();
        if (window_ && hidden_) {
            if (host_->needs_pages() && now - renewing_since_ < kRenewLimit) return;
            if (!host_->needs_pages()) next_renewal_ = now;
            gtk_widget_destroy(window_);
            return;
        }
        if (window_ || !host_->needs_pages() || now < next_renewal_) return;
        renewing_since_ = now;
        next_renewal_ = now + kRenewAgain;
        hidden_ = true;
        create_window();
    }

    void stop_windowless_watch() {
        if (windowless_watch_) g_source_remove(windowless_watch_);
        windowless_watch_ = 0;
    }

    // Started at login: the pages load out of sight and resume hosting with the saved sign-in;
    // once the loop runs and the icon is in the tray the view goes. Without that in time, the
    // window shows, as a plain start would.
    void watch_hidden_start() {
        hidden_started_at_ = std::chrono::steady_clock::now();
        g_timeout_add(
            250,
            +[](gpointer p) -> gboolean {
                auto* self = static_cast<GtkBackend*>(p);
                if (!self->hidden_ || !self->window_) return G_SOURCE_REMOVE;
                if (self->can_go_windowless()) {
                    gtk_widget_destroy(self->window_);
                    return G_SOURCE_REMOVE;
                }
                if (std::chrono::steady_clock::now() - self->hidden_started_at_ < kHiddenStartLimit)
                    return G_SOURCE_CONTINUE;
                self->present();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // The icon's Quit: through the window's own close (which may ask about running rentals) when
    // there is one.
    void quit_everything() {
        quitting_ = true;
        if (window_) {
            if (hidden_) {
                gtk_widget_destroy(window_);
                return;
            }
            gtk_window_close(GTK_WINDOW(window_));
            return;
        }
        if (!windowless_) return;
        windowless_ = false;
        stop_windowless_watch();
        host_->on_window_destroyed();
        g_application_release(G_APPLICATION(app_));
    }

    // The pages in a browser's app window, served with the bridge on loopback. The application
    // stays up while that window is open, though it has no window of its own.
    void start_browser_window() {
        auto opened = BrowserWindow::open(
            settings_, *host_,
            {[this](std::function<void()> task) { post(std::move(task)); }, [this] { on_browser_gone(); }});
        if (!opened) return fail_browser_window(opened.error());
        browser_ = std::move(*opened);
        g_application_hold(G_APPLICATION(app_));
    }

    // A browser's window closes without asking us. While rentals bill, the question goes out as a
    // notice and the program stays until it is answered: keep them running and quit, or open the
    // window again (releasing at once when that was the choice).
    void on_browser_gone() {
        if (browser_finished_) return;
        if (!close_question_ || page_answered_) return finish_browser_close();
        // Without a session bus no notice can be shown, and a program without a window nobody can
        // reach must not linger: the page asked as it closed.
        if (!app_ || !g_application_get_dbus_connection(G_APPLICATION(app_))) return finish_browser_close();
        waiting_for_notice_ = true;
        notify(close_notice_id, *close_question_, "Velotrix's window was closed while they run.", notice_open,
               {{"Release and close", notice_release}, {"Keep running and close", notice_keep}});
    }

    void finish_browser_close() {
        if (browser_finished_) return;
        browser_finished_ = true;
        waiting_for_notice_ = false;
        if (app_) g_application_withdraw_notification(G_APPLICATION(app_), close_notice_id);
        host_->on_window_destroyed();
        if (app_) g_application_release(G_APPLICATION(app_));
    }

    void reopen_browser_window() {
        waiting_for_notice_ = false;
        if (browser_) {
            browser_->stop();
            browser_.reset();
        }
        start_browser_window();
        // The new window holds the application itself; the old one's hold goes.
        if (browser_ && app_) g_application_release(G_APPLICATION(app_));
    }

    // A notice's answer to the close question: true when it was one.
    bool answer_close_notice(const std::string& target) {
        if (!waiting_for_notice_) return target == notice_keep || target == notice_release || target == notice_open;
        if (target == notice_keep) {
            finish_browser_close();
            return true;
        }
        if (target == notice_release || target == notice_open) {
            if (target == notice_release) pending_choice_ = "release";
            reopen_browser_window();
            return true;
        }
        return false;
    }

    void fail_browser_window(const std::string& why) {
        std::cerr << "velotrix: the browser window cannot open: " << why << "\n";
        if (app_) g_application_quit(G_APPLICATION(app_));
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
        auto* self = static_cast<GtkBackend*>(self_ptr);
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto served = self->host_->on_scheme_request(path ? path : "");
        if (!served) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto* body = new std::string(std::move(served->body));
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
        const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
        g_object_unref(stream);
        std::string type = served->mime;
        if (is_text_type(type)) type += "; charset=utf-8";
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self_ptr) {
        auto* self = static_cast<GtkBackend*>(self_ptr);
        char* text = jsc_value_to_string(value);
        std::string message = text ? text : "";
        g_free(text);
        const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;

        auto* pending = new PendingReply;
        pending->reply = webkit_script_message_reply_ref(reply);
        pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        std::shared_ptr<PendingReply> holder(pending, release_on_ui);
        self->host_->on_page_message(message, uri ? uri : "", [holder](std::string envelope) {
            if (holder->answered) return;
            holder->answered = true;
            JSCValue* answer = jsc_value_new_string(holder->context, envelope.c_str());
            webkit_script_message_reply_return_value(holder->reply, answer);
            g_object_unref(answer);
        });
        return TRUE;
    }

    // Links that would open a new browsing context go to the default browser instead.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self_ptr) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* self = static_cast<GtkBackend*>(self_ptr);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const guint modifiers = webkit_navigation_action_get_modifiers(action);
        const bool modified_click =
            webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !modified_click) return FALSE;
        if (uri && openable_url(uri)) (void)self->open_uri(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self_ptr) {
        auto* self = static_cast<GtkBackend*>(self_ptr);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && openable_url(uri)) (void)self->open_uri(uri);
        return nullptr;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "Velotrix");
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self_ptr);
    }

    static GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

    static bool carries_files(GdkDragContext* context) {
        for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
            if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
        return false;
    }

    static json::Json drag_paths(GtkSelectionData* data) {
        json::Json paths = json::Json::array();
        char** uris = gtk_selection_data_get_uris(data);
        for (char** u = uris; u && *u; ++u) {
            if (char* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                paths.push_back(path);
                g_free(path);
            }
        }
        g_strfreev(uris);
        return paths;
    }

    static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                   gpointer self_ptr) {
        auto* self = static_cast<GtkBackend*>(self_ptr);
        if (!carries_files(context)) return FALSE;
        self->drag_leave_pending_ = false;
        if (!self->drag_inside_) {
            self->drag_inside_ = true;
            self->drag_dropping_ = false;
            gtk_drag_get_data(widget, context, uri_list_atom(), time);
        }
        gdk_drag_status(context, GDK_ACTION_COPY, time);
        return TRUE;
    }

    // GTK reports a leave before every drop too: the page hears "drag-leave" only when no drop follows.
    static void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer self_ptr) {
        auto* self = static_cast<GtkBackend*>(self_ptr);
        if (!self->drag_inside_ || !carries_files(context)) return;
        self->drag_leave_pending_ = true;
        g_timeout_add(
            50,
            +[](gpointer p) -> gboolean {
                auto* backend = static_cast<GtkBackend*>(p);
                if (backend->drag_leave_pending_ && !backend->drag_dropping_) {
                    backend->drag_leave_pending_ = false;
                    backend->drag_inside_ = false;
                    backend->emit("drag-leave", nullptr);
                }
                return G_SOURCE_REMOVE;
            },
            self);
    }

    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                 gpointer self_ptr) {
        auto* self = static_cast<GtkBackend*>(self_ptr);
        if (!carries_files(context)) return FALSE;
        self->drag_dropping_ = true;
        gtk_drag_get_data(widget, context, uri_list_atom(), time);
        return TRUE;
    }

    static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                                      guint, guint time, gpointer self_ptr) {
        auto* self = static_cast<GtkBackend*>(self_ptr);
        if (gtk_selection_data_get_target(data) != uri_list_atom()) return;
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        json::Json payload = {{"paths", drag_paths(data)}};
        if (self->drag_dropping_) {
            self->drag_dropping_ = false;
            self->drag_inside_ = false;
            self->drag_leave_pending_ = false;
            gtk_drag_finish(context, TRUE, FALSE, time);
            self->emit("drag-drop", payload);
            return;
        }
        self->emit("drag-enter", payload);
    }

    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self) {
        return static_cast<GtkBackend*>(self)->view_;
    }

    static void on_view_close(WebKitWebView*, gpointer self) {
        auto* backend = static_cast<GtkBackend*>(self);
        if (backend->window_) gtk_widget_destroy(backend->window_);
    }

    static void on_show_notice(GSimpleAction*, GVariant* target, gpointer self_ptr) {
        auto* self = static_cast<GtkBackend*>(self_ptr);
        if (!target || !g_variant_is_of_type(target, G_VARIANT_TYPE_STRING)) {
            self->present();
            return;
        }
        const std::string named = g_variant_get_string(target, nullptr);
        if (self->answer_close_notice(named)) return;
        self->present();
        self->host_->on_notification_clicked(named);
    }

    static void on_quit(GSimpleAction*, GVariant*, gpointer self_ptr) {
        auto* self = static_cast<GtkBackend*>(self_ptr);
        if (self->window_) {
            gtk_window_close(GTK_WINDOW(self->window_));
            return;
        }
        if (self->waiting_for_notice_) return;
        if (self->browser_ && self->app_ && !self->close_question_) g_application_quit(G_APPLICATION(self->app_));
    }

    // While rentals bill, the page asks (it can release them); with work in flight the user is
    // asked before the window (and the program) goes away.
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self_ptr) {
        auto* self = static_cast<GtkBackend*>(self_ptr);
        if (self->close_question_ && !self->page_answered_) {
            const auto now = std::chrono::steady_clock::now();
            if (!self->asking_page_ || now - self->asked_page_at_ < kPageAnswerLimit) {
                if (!self->asking_page_) self->asked_page_at_ = now;
                self->asking_page_ = true;
                self->present();
                self->emit("close-requested", nullptr);
                return TRUE;
            }
            // The page has not answered: it cannot release anything, but the user still hears why
            // closing matters.
            ConfirmDialog ask;
            ask.message = *self->close_question_;
            ask.title = self->settings_.title;
            ask.ok_label = "Keep running and close";
            self->confirm(ask, [self](bool close) {
                self->asking_page_ = false;
                if (!close || !self->window_) return;
                self->page_answered_ = true;
                gtk_window_close(GTK_WINDOW(self->window_));
            });
            return TRUE;
        }
        if (!self->close_guard_ || self->closing_confirmed_) return FALSE;
        ConfirmDialog ask;
        ask.message = *self->close_guard_;
        ask.title = self->settings_.title;
        ask.ok_label = "Close";
        self->confirm(ask, [self](bool close) {
            // Staying asks the page again on the next close.
            if (!close) self->page_answered_ = false;
            if (!close || !self->window_) return;
            self->closing_confirmed_ = true;
            gtk_window_close(GTK_WINDOW(self->window_));
        });
        return TRUE;
    }

    static void on_window_destroy(GtkWidget*, gpointer self) {
        auto* backend = static_cast<GtkBackend*>(self);
        backend->window_ = nullptr;
        backend->view_ = nullptr;
        backend->hidden_ = false;
        if (backend->can_go_windowless()) return backend->go_windowless();
        if (backend->windowless_) {
            // Pages loaded out of sight went while hosting ended: the program ends with them.
            backend->windowless_ = false;
            backend->stop_windowless_watch();
            backend->host_->on_window_destroyed();
            g_application_release(G_APPLICATION(backend->app_));
            return;
        }
        backend->host_->on_window_destroyed();
    }

    struct PendingPick {
        std::function<void(json::Json)> done;
        bool multiple = false;
    };

    static void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
        std::unique_ptr<PendingPick> pending(static_cast<PendingPick*>(data));
        json::Json answer = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
            auto* chooser = GTK_FILE_CHOOSER(dialog);
            if (pending->multiple) {
                answer = json::Json::array();
                GSList* names = gtk_file_chooser_get_filenames(chooser);
                for (GSList* n = names; n; n = n->next) {
                    answer.push_back(static_cast<char*>(n->data));
                    g_free(n->data);
                }
                g_slist_free(names);
            } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
                answer = name;
                g_free(name);
            }
        }
        pending->done(std::move(answer));
        g_object_unref(dialog);
    }

    using ConfirmDone = std::function<void(bool)>;

    static void on_confirm_response(GtkDialog* dialog, gint response, gpointer data) {
        auto* pending = static_cast<ConfirmDone*>(data);
        if (*pending) std::exchange(*pending, ConfirmDone{})(response == GTK_RESPONSE_OK);
        gtk_widget_destroy(GTK_WIDGET(dialog));
    }

    // Destroyed without an answer (the window went away): the page hears Cancel.
    static void release_confirm(gpointer data, GClosure*) {
        auto* pending = static_cast<ConfirmDone*>(data);
        if (*pending) (*pending)(false);
        delete pending;
    }

    std::thread::id ui_thread_;
    WindowSettings settings_;
    WindowHost* host_ = nullptr;
    GtkApplication* app_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::optional<std::string> close_guard_;
    std::optional<std::string> close_question_;
    // A choice made in the close notice, for the next page to carry out.
    std::optional<std::string> pending_choice_;
    std::chrono::steady_clock::time_point asked_page_at_;
    std::unique_ptr<BrowserWindow> browser_;
    bool closing_confirmed_ = false;
    bool asking_page_ = false;
    bool page_answered_ = false;
    bool waiting_for_notice_ = false;
    bool browser_finished_ = false;
    bool drag_inside_ = false;
    bool drag_dropping_ = false;
    bool drag_leave_pending_ = false;
    std::unique_ptr<StatusIcon> icon_;
    bool windowless_ = false;  // the window closed while hosting: only the icon is left
    bool hidden_ = false;      // started at login: the window exists but is not shown
    bool quitting_ = false;
    guint windowless_watch_ = 0;
    std::chrono::steady_clock::time_point hidden_started_at_;
    std::chrono::steady_clock::time_point renewing_since_;
    std::chrono::steady_clock::time_point next_renewal_;
};

}  // namespace

}  // namespace velotrix::window

// The module's one entry point (webview_gtk_loader.cpp loads it). The backend is deleted through
// its virtual destructor, which stays here: the module is never unloaded.
extern "C" __attribute__((visibility("default"))) velotrix::window::Backend* velotrix_gtk_backend() {
    return new velotrix::window::GtkBackend();
}
