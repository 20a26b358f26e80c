// The backend for systems whose web view cannot be embedded here (Windows): the pages in the
// system browser engine's app window, bridged over loopback, with the system's own dialogs, opener
// and file manager. The UI thread is the thread that runs `run`, working through posted tasks;
// dialogs wait on threads of their own so the bridge keeps answering while one is open.

#include <iostream>
#include <memory>
#include <thread>
#include <utility>

#include "platform/desktop.hpp"
#include "platform/sysinfo.hpp"
#include "platform/thread.hpp"
#include "dispatch/task_queue.hpp"
#include "shell/window/browser_window.hpp"
#include "shell/window/webview.hpp"

namespace velotrix::window {
namespace {

using Task = std::function<void()>;

class BrowserBackend final : public Backend {
public:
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
        auto opened = BrowserWindow::open(settings_, host, hooks());
        if (!opened) return cannot_open("The window cannot open: " + opened.error());
        window_ = std::move(*opened);
        loop_->run();
        // Dialogs may still answer; what they post from now on is dropped.
        loop_->close();
        window_->stop();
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

    void present() override {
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
    // once the window is gone the system's question box asks again, since this backend has no
    // notices (see on_window_gone).
    std::optional<std::string> set_close_question(std::optional<std::string> question) override {
        close_question_ = std::move(question);
        return std::exchange(pending_choice_, std::nullopt);
    }

    // Only the window opened again to release what billed closes the program from the page.
    void answer_close(bool close) override {
        if (close && reopened_) finish();
    }

    // No notices from this backend yet: the page shows what ended when it is next looked at.
    void notify(const std::string&, const std::string&, const std::string&, const std::string&,
                const std::vector<NoticeButton>&) override {}

private:
    BrowserWindow::Hooks hooks() {
        return {[this](Task task) { post(std::move(task)); }, [this] { on_window_gone(); }};
    }

    // The browser closed its window without us. While rentals bill, the user chooses: release
    // them (the window opens again and does it) or keep them running and quit.
    void on_window_gone() {
        if (!close_question_) return finish();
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
        auto opened = BrowserWindow::open(settings_, *host_, hooks());
        if (!opened) {
            std::cerr << "velotrix: the window cannot open again: " << opened.error() << "\n";
            return finish();
        }
        window_ = std::move(*opened);
        reopened_ = true;
    }

    void finish() {
        if (finished_) return;
        finished_ = true;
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

    std::thread::id ui_thread_;
    WindowSettings settings_;
    WindowHost* host_ = nullptr;
    // The UI thread's tasks, shared with the dialog threads, which may answer after the window ended.
    std::shared_ptr<dispatch::TaskQueue> loop_ =
        std::make_shared<dispatch::TaskQueue>(dispatch::TaskQueue::DrainedByCaller{});
    std::unique_ptr<BrowserWindow> window_;
    std::optional<std::string> close_question_;
    // A choice the user made after the window had gone, for the next page to carry out.
    std::optional<std::string> pending_choice_;
    bool reopened_ = false;
    bool finished_ = false;
};

}  // namespace

bool pages_in_browser_only() { return true; }

std::expected<std::unique_ptr<Backend>, std::string> make_backend() { return std::make_unique<BrowserBackend>(); }

}  // namespace velotrix::window
