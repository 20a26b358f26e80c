// The backend for systems whose web view cannot be embedded here (Windows): the pages in the
// system browser engine's app window, bridged over loopback, with the system's own dialogs, opener
// and file manager. The UI thread is the thread that runs `run`, working through posted tasks;
// dialogs wait on threads of their own so the bridge keeps answering while one is open.
//
// While the program hosts, the notification-area icon keeps it reachable: a window closed then
// leaves the program running without pages (the browser and its engine are gone with the window)
// until hosting stops, Quit is chosen, or the icon, a second launch or a link opens a new window.
// Only the pages can renew the sign-in: shortly before the loop's access token runs out they load
// out of sight (the browser's headless mode, same profile), hand the loop a new one and go again.
// Started at login (`--hidden`), the pages load out of sight too, resume hosting, and go once the
// icon is in the notification area; without that in time the window opens as on a plain start.
// The same icon carries the desktop notices (balloons); it shows just for them while nothing is
// hosted.

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/desktop.hpp"
#include "platform/sysinfo.hpp"
#include "platform/thread.hpp"
#include "dispatch/task_queue.hpp"
#include "shell/window/browser_backend.hpp"
#include "shell/window/browser_window.hpp"
#include "shell/window/webview.hpp"

namespace velotrix::window {
namespace {

using Task = std::function<void()>;

// Set once; a thread waiting on it between its rounds ends at once.
struct StopSignal {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        changed.notify_all();
    }
    // True once stopped, false when `wait` passed first.
    bool wait_for(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, wait, [this] { return stopped; });
    }
};

class BrowserBackend final : public Backend {
public:
    explicit BrowserBackend(BrowserBackendParts parts) : parts_(std::move(parts)) {}

    std::expected<int, std::string> run(int, char**, const WindowSettings& settings, WindowHost& host) override {
        ui_thread_ = std::this_thread::get_id();
        settings_ = settings;
        host_ = &host;
        if (!host.on_primary(false)) return 0;
        if (settings_.browser.empty()) {
            auto found = platform::app_browser();
            if (!found)
                return cannot_open(
                    "Microsoft Edge was not found. Install it, or set VELOTRIX_BROWSER to the browser that shows "
                    "the window.");
            settings_.browser = platform::path_text(*found);
        }
        start_icon();
        WindowSettings first = settings_;
        first.headless = starting_hidden_ = settings_.start_hidden && icon_ && icon_shows_hosting_;
        auto opened = parts_.open_window(first, host, hooks());
        if (!opened) {
            icon_.reset();
            return cannot_open("The window cannot open: " + opened.error());
        }
        window_ = std::move(*opened);
        if (starting_hidden_) {
            hidden_started_at_ = std::chrono::steady_clock::now();
            start_watch([this] { hidden_start_tick(); });
        }
        loop_->run();
        stop_watch();
        icon_.reset();
        // Pages out of sight have no window anyone closes: their browser ends here.
        if ((renewing_ || starting_hidden_) && window_) window_->end_browser();
        // Dialogs may still answer; what they post from now on is dropped.
        loop_->close();
        if (window_) window_->stop();
        return 0;
    }

    void post(Task task) override {
        if (on_ui_thread()) {
            task();
            return;
        }
        loop_->post(std::move(task));
    }

    bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }

    void emit(const std::string& event, const json::Json& payload) override {
        if (window_) window_->emit(event, payload);
    }

    // Without its window (closed while hosting), the program opens a new one.
    void present() override {
        if (starting_hidden_) return show_after_hidden_start();
        if (windowless_) {
            // A headless browser cannot be shown: the window opens afresh.
            if (renewing_) end_renewal();
            return reopen();
        }
        if (window_) platform::bring_forward(window_->browser_pid());
    }

    void open_dialog(const OpenDialog& request, std::function<void(json::Json)> done) override {
        platform::FileChoice choice;
        choice.title = request.title;
        choice.folder = request.directory;
        choice.multiple = request.multiple;
        for (const auto& f : request.filters) choice.filters.emplace_back(f.name, f.extensions);
        if (request.defaultPath) choice.start = platform::path_from_text(*request.defaultPath);
        const bool multiple = request.multiple;
        on_dialog_thread([choice = std::move(choice), multiple, owner = browser_pid(),
                          done = std::move(done)](dispatch::TaskQueue& loop) mutable {
            auto chosen = platform::choose_files(choice, owner);
            json::Json answer = nullptr;
            if (chosen && !chosen->empty()) answer = multiple ? json::Json(*chosen) : json::Json(chosen->front());
            loop.post([done = std::move(done), answer = std::move(answer)] { done(answer); });
        });
    }

    void confirm(const ConfirmDialog& request, std::function<void(bool)> done) override {
        on_dialog_thread([request, owner = browser_pid(), done = std::move(done)](dispatch::TaskQueue& loop) mutable {
            auto ok = platform::ask_ok_cancel(request.title, request.message, owner);
            loop.post([done = std::move(done), answer = ok && *ok] { done(answer); });
        });
    }

    std::expected<void, std::string> open_uri(const std::string& uri) override {
        return platform::open_with_default(uri);
    }

    std::expected<void, std::string> reveal(const std::string& path) override {
        return platform::reveal_in_folder(platform::path_from_text(path));
    }

    // A browser's window cannot be kept from closing from outside it; the page's own leave guard
    // is what asks there.
    void set_close_guard(std::optional<std::string>) override {}

    // The page asks through the browser as it closes (its unload is held while anything bills);
    // once the window is gone the system's question box asks again, since a balloon has no buttons
    // to answer with (see on_window_gone).
    std::optional<std::string> set_close_question(std::optional<std::string> question) override {
        close_question_ = std::move(question);
        return std::exchange(pending_choice_, std::nullopt);
    }

    // Only the window opened again to release what billed, or one asked by the icon's Quit, closes
    // the program from the page.
    void answer_close(bool close) override {
        if (close && (reopened_ || quitting_)) finish();
    }

    // A balloon on the status icon. It has no buttons: a click takes the notice's own target.
    void notify(const std::string&, const std::string& title, const std::string& body, const std::string& target,
                const std::vector<NoticeButton>&) override {
        if (!icon_) return;
        icon_->notify(title, body, [this, target] {
            if (finished_) return;
            present();
            host_->on_notification_clicked(target);
        });
    }

private:
    // Each window's hooks name it, so a window replaced since cannot end its successor.
    BrowserWindow::Hooks hooks() {
        const int opened = ++windows_opened_;
        return {[this](Task task) { post(std::move(task)); },
                [this, opened] {
                    if (opened == windows_opened_) on_window_gone();
                }};
    }

    // The icon shows while hosting is open; without hosting it has nothing to show but still
    // carries notices.
    void start_icon() {
        auto offered = host_->status_icon_actions();
        icon_shows_hosting_ = offered.has_value();
        IconActions actions = offered.value_or(IconActions{});
        actions.open = [this] { present(); };
        actions.quit = [this] { quit_everything(); };
        actions.post = [this](Task task) { post(std::move(task)); };
        if (parts_.make_icon) icon_ = parts_.make_icon(settings_.application_id, settings_.title, std::move(actions));
    }

    bool can_go_windowless() {
        if (quitting_ || finished_ || !icon_ || !host_->keep_running_without_window()) return false;
        icon_->refresh();
        return icon_->reachable();
    }

    // The browser closed its window without us. While rentals bill, the user chooses: release
    // them (the window opens again and does it) or keep them running and quit. While hosting, the
    // program goes on without its window.
    void on_window_gone() {
        if (finished_) return;
        if (starting_hidden_) return show_after_hidden_start();
        if (renewing_) {
            // The pages out of sight went by themselves: tried again later.
            renewing_ = false;
            if (window_) window_->stop();
            window_.reset();
            return;
        }
        if (!close_question_) return can_go_windowless() ? go_windowless() : finish();
        const std::string message =
            *close_question_ +
            "\n\nOK releases them (Velotrix opens its window again to do it). Cancel keeps them running and "
            "closes Velotrix.";
        on_dialog_thread([title = settings_.title, message, this](dispatch::TaskQueue& loop) {
            auto release = platform::ask_ok_cancel(title, message, 0);
            loop.post([this, release = release && *release] { release ? reopen_to_release() : finish(); });
        });
    }

    void reopen_to_release() {
        if (window_) window_->stop();
        pending_choice_ = "release";
        if (open_in_sight("the window cannot open again")) reopened_ = true;
    }

    // A new window with the pages in sight; when none can open, the program ends saying why.
    bool open_in_sight(const char* failure) {
        auto opened = parts_.open_window(settings_, *host_, hooks());
        if (!opened) {
            std::cerr << "velotrix: " << failure << ": " << opened.error() << "\n";
            finish();
            return false;
        }
        window_ = std::move(*opened);
        return true;
    }

    // The loop hosts on: the icon stays, and every so often the program asks whether it still
    // hosts, ending when it no longer does.
    void go_windowless() {
        if (window_) window_->stop();
        window_.reset();
        windowless_ = true;
        host_->on_window_hidden();
        start_watch([this] { still_hosting(); });
    }

    // Posts `tick` to the UI thread every `watch_every` until stop_watch.
    void start_watch(Task tick) {
        stop_watch();
        watch_stop_ = std::make_shared<StopSignal>();
        watch_ = platform::start_thread(
            [stop = watch_stop_, loop = loop_, every = parts_.watch_every, tick = std::move(tick)] {
                while (!stop->wait_for(every)) loop->post(tick);
            });
    }

    // Started at login: once the pages out of sight resumed hosting and the icon is in the
    // notification area they go; the window shows when that does not happen in time.
    void hidden_start_tick() {
        if (!starting_hidden_) return;
        if (can_go_windowless()) {
            starting_hidden_ = false;
            stop_watch();
            drop_pages_out_of_sight();
            return go_windowless();
        }
        if (std::chrono::steady_clock::now() - hidden_started_at_ >= parts_.hidden_start_limit)
            show_after_hidden_start();
    }

    void show_after_hidden_start() {
        starting_hidden_ = false;
        stop_watch();
        drop_pages_out_of_sight();
        open_in_sight("the window cannot open");
    }

    // Ends the headless browser and forgets its window, whose late report then names no window.
    void drop_pages_out_of_sight() {
        ++windows_opened_;
        if (!window_) return;
        window_->end_browser();
        window_->stop();
        window_.reset();
    }

    void still_hosting() {
        if (!windowless_) return;
        if (!host_->keep_running_without_window()) return quit_everything();
        renew_out_of_sight();
    }

    // Pages that cannot renew (no network, signed out) go after a while too, and are tried again
    // later; pages done go at once.
    void renew_out_of_sight() {
        const auto now = std::chrono::steady_clock::now();
        if (renewing_) {
            if (host_->needs_pages() && now - renewing_since_ < parts_.renew_limit) return;
            if (!host_->needs_pages()) next_renewal_ = now;
            return end_renewal();
        }
        if (!host_->needs_pages() || now < next_renewal_) return;
        renewing_since_ = now;
        next_renewal_ = now + parts_.renew_again;
        WindowSettings out_of_sight = settings_;
        out_of_sight.headless = true;
        auto opened = parts_.open_window(out_of_sight, *host_, hooks());
        if (!opened) {
            std::cerr << "velotrix: the pages cannot load out of sight: " << opened.error() << "\n";
            return;
        }
        window_ = std::move(*opened);
        renewing_ = true;
    }

    void end_renewal() {
        renewing_ = false;
        drop_pages_out_of_sight();
    }

    void stop_watch() {
        if (watch_stop_) watch_stop_->stop();
        if (watch_.joinable()) watch_.join();
        watch_stop_.reset();
    }

    // Back from the icon, a second launch, a link or a notice: a new window on the running program.
    void reopen() {
        windowless_ = false;
        stop_watch();
        open_in_sight("the window cannot open again");
    }

    // The icon's Quit. A browser's window cannot be asked to close from outside it: while rentals
    // bill its page is asked instead (it may release them, and answers through answer_close);
    // otherwise everything ends, the browser with the program's other children.
    void quit_everything() {
        if (finished_) return;
        quitting_ = true;
        if (!windowless_ && !starting_hidden_ && window_ && close_question_) {
            platform::bring_forward(window_->browser_pid());
            window_->emit("close-requested", nullptr);
            return;
        }
        finish();
    }

    void finish() {
        if (finished_) return;
        finished_ = true;
        windowless_ = false;
        host_->on_window_destroyed();
        loop_->quit();
    }

    // Not a fault of the program: the user is told why, and the program ends.
    int cannot_open(const std::string& why) {
        std::cerr << "velotrix: " << why << "\n";
        platform::tell_user(settings_.title, why);
        host_->on_window_destroyed();
        return 1;
    }

    int browser_pid() const { return window_ ? window_->browser_pid() : 0; }

    template <class Work>
    void on_dialog_thread(Work work) {
        platform::start_thread([loop = loop_, work = std::move(work)]() mutable { work(*loop); }).detach();
    }

    BrowserBackendParts parts_;
    std::thread::id ui_thread_;
    WindowSettings settings_;
    WindowHost* host_ = nullptr;
    // The UI thread's tasks, shared with the dialog threads, which may answer after the window ended.
    std::shared_ptr<dispatch::TaskQueue> loop_ =
        std::make_shared<dispatch::TaskQueue>(dispatch::TaskQueue::DrainedByCaller{});
    std::unique_ptr<PagesWindow> window_;
    int windows_opened_ = 0;
    std::unique_ptr<StatusIcon> icon_;
    bool windowless_ = false;          // the window closed while hosting: only the icon is left
    bool renewing_ = false;            // without a window, the pages out of sight renew the sign-in
    bool starting_hidden_ = false;     // started at login: the pages out of sight resume hosting
    bool icon_shows_hosting_ = false;  // the icon shows hosting (not only notices)
    std::chrono::steady_clock::time_point hidden_started_at_;
    std::chrono::steady_clock::time_point renewing_since_;
    std::chrono::steady_clock::time_point next_renewal_;
    bool quitting_ = false;
    std::shared_ptr<StopSignal> watch_stop_;
    std::thread watch_;
    std::optional<std::string> close_question_;
    // A choice the user made after the window had gone, for the next page to carry out.
    std::optional<std::string> pending_choice_;
    bool reopened_ = false;
    bool finished_ = false;
};

}  // namespace

BrowserBackendParts browser_backend_parts() {
    BrowserBackendParts parts;
    parts.open_window = [](const WindowSettings& settings, WindowHost& host,
                           BrowserWindow::Hooks hooks) -> std::expected<std::unique_ptr<PagesWindow>, std::string> {
        auto opened = BrowserWindow::open(settings, host, std::move(hooks));
        if (!opened) return std::unexpected(opened.error());
        return std::unique_ptr<PagesWindow>(std::move(*opened));
    };
    parts.make_icon = make_status_icon;
    return parts;
}

std::unique_ptr<Backend> make_browser_backend(BrowserBackendParts parts) {
    return std::make_unique<BrowserBackend>(std::move(parts));
}

bool pages_in_browser_only() { return true; }

std::expected<std::unique_ptr<Backend>, std::string> make_backend() {
    return make_browser_backend(browser_backend_parts());
}

}  // namespace velotrix::window
