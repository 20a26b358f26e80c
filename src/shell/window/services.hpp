#pragma once
// The window's own services, which the pages reach with `window.velotrix.shell(name, args)`:
// deep links, dialogs, opener, the kept render jobs and rental limits, notices, the close guard
// and question, the updater and restart. They are a command table of their own (typed registration and decoding as for
// commands, with the texts the pages know for services: "Service NAME not found", "invalid args
// `KEY` for service `NAME`: missing field `KEY`"). Sync services run on the UI thread inside the
// dispatch; async ones (dialogs, which wait for the user, and the updater's network work) on the
// services' own workers.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/command_table.hpp"
#include "dispatch/task_queue.hpp"
#include "shell/window/frame_files.hpp"
#include "shell/window/picker_queue.hpp"
#include "shell/window/updater.hpp"
#include "shell/window/webview.hpp"

namespace velotrix::window {

class WindowServices {
public:
    struct Setup {
        std::vector<std::string> args;         // this launch's arguments, program path first
        std::string origin;                    // the pages' own origin, for the frame folders' addresses
        bool automation = false;               // pickers answer from VELOTRIX_TEST_PICKS
        std::function<void()> before_restart;  // ends what must not outlive this process image
    };
    WindowServices(Backend& backend, Setup setup);
    ~WindowServices();

    // UI thread: runs or starts the service and calls reply once, on the thread that ran it.
    void call(const std::string& name, json::Json args, dispatch::Reply reply);

    // UI thread: a later launch carried this link; deeplink.current answers it from now on.
    void set_current_link(std::string link);
    // UI thread: a notice was clicked; notice.take hands its target to one page, once. A click
    // that opens a new window comes before that window's page listens.
    void set_clicked_notice(std::string target);
    // UI thread: serves the frames of the folders the pages were allowed.
    const FrameFolders& frame_folders() const { return frame_folders_; }

    // Off the UI thread: a folder picked by the user (nullopt when cancelled), for native code.
    std::optional<std::string> pick_folder(std::string title);

    // The window is gone: queued services are dropped. Whether the running ones ended in `limit`.
    void close();
    bool wait_idle(std::chrono::milliseconds limit);

private:
    dispatch::CommandResult current_links();
    dispatch::CommandResult take_clicked_notice();
    dispatch::CommandResult open_dialog(std::optional<std::string> title, std::optional<bool> directory,
                                        std::optional<bool> multiple, std::optional<std::string> defaultPath,
                                        std::optional<std::vector<FileFilter>> filters);
    dispatch::CommandResult confirm(std::string message, std::optional<std::string> title,
                                    std::optional<std::string> okLabel, std::optional<std::string> cancelLabel);
    dispatch::CommandResult open_url(std::string url);
    dispatch::CommandResult reveal(std::string path);
    dispatch::CommandResult frames_folder(std::string path);
    dispatch::CommandResult read_render_jobs(std::string account);
    dispatch::CommandResult write_render_jobs(std::string text, std::string account);
    dispatch::CommandResult close_guard(std::optional<json::Json> message);
    dispatch::CommandResult close_question(std::optional<json::Json> question);
    dispatch::CommandResult answer_close(bool close);
    dispatch::CommandResult notify(std::string id, std::string title, std::string body, std::string target,
                                   std::optional<std::vector<NoticeButton>> buttons);
    dispatch::CommandResult read_rental_limits();
    dispatch::CommandResult write_rental_limits(std::string text);
    dispatch::CommandResult check_update();
    dispatch::CommandResult install_update();
    dispatch::CommandResult restart();

    // Runs `ask` on the UI thread and waits for the answer it gives its callback.
    json::Json ask_on_ui_thread(std::function<void(std::function<void(json::Json)>)> ask);

    class Scheduler final : public dispatch::Scheduler {
    public:
        void run_sync(std::function<void()> task) override { task(); }
        void run_async(std::function<void()> task) override { workers.post(std::move(task)); }
        dispatch::TaskQueue workers{4};
    };

    Backend& backend_;
    Setup setup_;
    // The link of the latest launch that carried one: this launch's own, then a later launch's.
    std::vector<std::string> current_links_;
    std::optional<std::string> clicked_notice_;  // the latest notice clicked, until a page takes it
    std::optional<PickerQueue> picks_;
    std::mutex pick_mutex_;
    std::optional<std::string> last_pick_;  // the folder the user last chose in a picker
    FrameFolders frame_folders_;
    // Read at start: once an update replaced the file, the system names the running one deleted.
    std::filesystem::path executable_;
    Updater updater_;
    dispatch::CommandTable table_;
    // Last, so its threads stop before anything they use goes away.
    Scheduler scheduler_;
};

}  // namespace velotrix::window
