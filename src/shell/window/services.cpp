/*
 * Carries out the services that pages call by name. The constructor registers them in a command
 * table, which decodes the arguments of a call and has the scheduler run it, at once on the
 * calling thread or on a worker. The services then pass the work to the backend, the kept files,
 * the picker queue or the updater and answer with JSON or an error text. Dialogs hold their worker
 * until the UI thread delivers the answer, so they must not run on the UI thread. The folder last
 * picked is shared between threads and has its own lock.
 */
#include "shell/window/services.hpp"

#include <future>
#include <memory>
#include <utility>

#include "build_config.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "render_live/kept_file.hpp"
#include "render_live/kept_jobs.hpp"
#include "shell/window/bridge.hpp"
#include "shell/window/deep_link.hpp"

namespace velotrix::window {
namespace {

using dispatch::CommandResult;
using dispatch::Kind;
using json::Json;

std::string service_not_found(std::string_view name) { return "Service " + std::string(name) + " not found"; }

std::string service_invalid_arg(std::string_view service, std::string_view key, std::string_view description) {
    return "invalid args `" + std::string(key) + "` for service `" + std::string(service) +
           "`: " + std::string(description);
}

std::string service_missing_key(std::string_view service, std::string_view key) {
    // A missing "url" for "opener.open" reads: invalid args `url` for service `opener.open`:
    // missing field `url`.
    return service_invalid_arg(service, key, "missing field `" + std::string(key) + "`");
}

constexpr dispatch::TableTexts service_texts{service_not_found, service_missing_key, service_invalid_arg};

// The limits and reminder marks of the user's rentals, in the application data folder.
std::filesystem::path rental_limits_file() { return platform::app_data_dir() / "rental-limits.json"; }

// A page names its own notices; a bounded number of short buttons is all a notice shows.
constexpr std::size_t kMaxNoticeButtons = 3;

}  // namespace

// Members are initialised in the order the class declares them, and this list depends on it: the
// links are read from setup_ after the move, and the updater takes the finished executable_.
// Reordering the declarations would hand over values not yet built.
WindowServices::WindowServices(Backend& backend, Setup setup)
    : backend_(backend),
      setup_(std::move(setup)),
      current_links_(launch_links(setup_.args)),
      executable_(platform::own_executable()),
      updater_(feed_url(config::site), update_target(), config::version, config::update_pubkey, executable_),
      table_(service_texts) {
    // Outside automation the variable is ignored and picks_ stays empty, which is what makes
    // open_dialog show a real picker.
    if (setup_.automation) {
        if (auto picks = platform::env_var("VELOTRIX_TEST_PICKS"); picks && !picks->empty()) picks_.emplace(*picks);
    }
    // The names in braces are the argument keys, listed in the order of the method's parameters; a
    // change to one needs the same change to the other. A service that waits for the user or the
    // network must be Async, as a Sync one would hold up the UI thread.
    table_.add<&WindowServices::current_links>("deeplink.current", Kind::Sync, {}, this);
    table_.add<&WindowServices::take_clicked_notice>("notice.take", Kind::Sync, {}, this);
    table_.add<&WindowServices::open_dialog>("dialog.open", Kind::Async,
                                             {"title", "directory", "multiple", "defaultPath", "filters"}, this);
    table_.add<&WindowServices::confirm>("dialog.confirm", Kind::Async, {"message", "title", "okLabel", "cancelLabel"},
                                         this);
    table_.add<&WindowServices::open_url>("opener.open", Kind::Sync, {"url"}, this);
    table_.add<&WindowServices::reveal>("opener.reveal", Kind::Sync, {"path"}, this);
    table_.add<&WindowServices::frames_folder>("frames.folder", Kind::Sync, {"path"}, this);
    table_.add<&WindowServices::read_render_jobs>("renderJobs.read", Kind::Sync, {"account"}, this);
    table_.add<&WindowServices::write_render_jobs>("renderJobs.write", Kind::Sync, {"text", "account"}, this);
    table_.add<&WindowServices::close_guard>("window.closeGuard", Kind::Sync, {"message"}, this);
    table_.add<&WindowServices::close_question>("window.closeQuestion", Kind::Sync, {"question"}, this);
    table_.add<&WindowServices::answer_close>("window.closeAnswer", Kind::Sync, {"close"}, this);
    table_.add<&WindowServices::notify>("notification.send", Kind::Sync, {"id", "title", "body", "target", "buttons"},
                                        this);
    table_.add<&WindowServices::read_rental_limits>("rentalLimits.read", Kind::Sync, {}, this);
    table_.add<&WindowServices::write_rental_limits>("rentalLimits.write", Kind::Sync, {"text"}, this);
    table_.add<&WindowServices::check_update>("updater.check", Kind::Async, {}, this);
    table_.add<&WindowServices::install_update>("updater.downloadAndInstall", Kind::Async, {}, this);
    table_.add<&WindowServices::restart>("process.restart", Kind::Sync, {}, this);
}

WindowServices::~WindowServices() = default;

void WindowServices::call(const std::string& name, Json args, dispatch::Reply reply) {
    table_.dispatch(name, std::move(args), std::move(reply), scheduler_);
}

// Replaces the whole list, so the links of the first launch are gone once a later one arrives.
void WindowServices::set_current_link(std::string link) { current_links_ = {std::move(link)}; }

void WindowServices::set_clicked_notice(std::string target) { clicked_notice_ = std::move(target); }

void WindowServices::close() { scheduler_.workers.close(); }

bool WindowServices::wait_idle(std::chrono::milliseconds limit) { return scheduler_.workers.wait_idle(limit); }

// Blocks the calling thread until the callback has run. On the UI thread this would wait forever,
// since the posted task could not start. The promise is shared because std::function needs
// copyable closures and a promise can only be moved. `ask` must call its callback exactly once: a
// second call makes set_value throw, and with none the caller keeps waiting.
Json WindowServices::ask_on_ui_thread(std::function<void(std::function<void(Json)>)> ask) {
    auto answer = std::make_shared<std::promise<Json>>();
    auto future = answer->get_future();
    backend_.post(
        [ask = std::move(ask), answer] { ask([answer](Json value) { answer->set_value(std::move(value)); }); });
    return future.get();
}

std::optional<std::string> WindowServices::pick_folder(std::string title) {
    // Waiting here on the UI thread would lock it up, so the call is turned down; the caller sees
    // the same nullopt as for a cancelled pick.
    if (backend_.on_ui_thread()) return std::nullopt;
    auto value = open_dialog(std::move(title), true, false, std::nullopt, std::nullopt);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Reading does not clear the links, so several pages, or one page after a reload, get the same
// answer, unlike the clicked notice below.
dispatch::CommandResult WindowServices::current_links() {
    return current_links_.empty() ? Json(nullptr) : Json(current_links_);
}

dispatch::CommandResult WindowServices::take_clicked_notice() {
    // The exchange empties the slot in the same step, so a second take answers null until another
    // notice is clicked.
    auto target = std::exchange(clicked_notice_, std::nullopt);
    return target ? Json(std::move(*target)) : Json(nullptr);
}

dispatch::CommandResult WindowServices::open_dialog(std::optional<std::string> title, std::optional<bool> directory,
                                                    std::optional<bool> multiple,
                                                    std::optional<std::string> defaultPath,
                                                    std::optional<std::vector<FileFilter>> filters) {
    OpenDialog request;
    request.title = title.value_or("");
    request.directory = directory.value_or(false);
    request.multiple = multiple.value_or(false);
    request.defaultPath = std::move(defaultPath);
    // A picker the pages give no start opens where the user last chose in this run (the window
    // falls back to the Pictures or home folder), never on an empty list of recent files.
    if (!request.defaultPath) {
        // Dialog services run on several workers, and pick_folder comes in on its caller's thread,
        // so the last folder is read and written under the lock. The lock is not held while the
        // picker is open.
        std::lock_guard lock(pick_mutex_);
        request.defaultPath = last_pick_;
    }
    if (filters) request.filters = std::move(*filters);
    // Scripted answers return before the last folder is recorded, so they do not change where a
    // later picker starts.
    if (picks_) return picks_->next(request.multiple);
    Json answer = ask_on_ui_thread([this, request](auto done) { backend_.open_dialog(request, std::move(done)); });
    // A multiple pick answers an array, of which the first path is enough to find the folder. A
    // cancelled pick is null and an empty array is no string either, so both leave the last folder
    // as it was.
    const Json* chosen = answer.is_array() && !answer.empty() ? &answer.front() : &answer;
    if (chosen->is_string()) {
        const auto path = platform::path_from_text(chosen->get<std::string>());
        std::lock_guard lock(pick_mutex_);
        // A chosen folder is kept itself, a chosen file by its parent: "/scenes/a.blend" is
        // remembered as "/scenes".
        last_pick_ = platform::path_text(request.directory ? path : path.parent_path());
    }
    return answer;
}

dispatch::CommandResult WindowServices::confirm(std::string message, std::optional<std::string> title,
                                                std::optional<std::string> okLabel,
                                                std::optional<std::string> cancelLabel) {
    ConfirmDialog request;
    request.message = std::move(message);
    request.title = title.value_or(config::product_name);
    request.ok_label = okLabel.value_or("OK");
    request.cancel_label = cancelLabel.value_or("Cancel");
    return ask_on_ui_thread([this, request](auto done) {
        // The backend answers with a plain bool, while ask_on_ui_thread carries JSON, so the value
        // is wrapped on the way back.
        backend_.confirm(request, [done = std::move(done)](bool ok) { done(Json(ok)); });
    });
}

dispatch::CommandResult WindowServices::open_url(std::string url) {
    // Checked before the backend is asked, so a refused address opens nothing and the page gets
    // the reason.
    if (!openable_url(url)) return std::unexpected("not allowed to open " + url);
    auto opened = backend_.open_uri(url);
    if (!opened) return std::unexpected(opened.error());
    return Json(nullptr);
}

dispatch::CommandResult WindowServices::reveal(std::string path) {
    auto shown = backend_.reveal(path);
    if (!shown) return std::unexpected(shown.error());
    return Json(nullptr);
}

// The pages name the output folder of one of the user's render jobs; its frames are then shown
// from under the prefix answered (absolute, so that pages served from a development server load
// them from here too).
dispatch::CommandResult WindowServices::frames_folder(std::string path) {
    return Json(setup_.origin + frame_folders_.allow(path));
}

dispatch::CommandResult WindowServices::read_render_jobs(std::string account) {
    // Shared with the submits of this run, which record their jobs in the same list.
    // The pages always name their signed-in account; only a headless submit keeps jobs without one.
    if (account.empty()) return std::unexpected(std::string("render jobs: no signed-in account named"));
    auto kept = render_live::KeptJobs::of_account(account);
    if (!kept) return std::unexpected("render jobs: " + kept.error());
    auto text = (*kept)->read();
    if (!text) return std::unexpected("render jobs: " + text.error());
    // The read gives an optional inside an expected. A failure has already become an error above,
    // and an empty optional becomes null here, so the page can tell the two apart.
    return *text ? Json(**text) : Json(nullptr);
}

dispatch::CommandResult WindowServices::write_render_jobs(std::string text, std::string account) {
    // The pages always name their signed-in account; only a headless submit keeps jobs without one.
    if (account.empty()) return std::unexpected(std::string("render jobs: no signed-in account named"));
    auto kept = render_live::KeptJobs::of_account(account);
    if (!kept) return std::unexpected("render jobs: " + kept.error());
    auto written = (*kept)->write(text);
    if (!written) return std::unexpected("render jobs: " + written.error());
    return Json(nullptr);
}

// A text asks before closing; anything else (null) lets the window close at once.
dispatch::CommandResult WindowServices::close_guard(std::optional<Json> message) {
    // The type is tested before the text is read, because get throws on a value that is no string.
    // An empty text counts as no guard.
    bool guarded = message && message->is_string() && !message->get<std::string>().empty();
    backend_.set_close_guard(guarded ? std::optional<std::string>(message->get<std::string>()) : std::nullopt);
    return Json(nullptr);
}

// A text makes closing ask the page first; null closes without. Answers a choice made in the
// notice sent after the window had gone, for the page to carry out.
dispatch::CommandResult WindowServices::close_question(std::optional<Json> question) {
    bool asks = question && question->is_string() && !question->get<std::string>().empty();
    // One call both sets the question and fetches the pending choice, so clearing the question
    // with null can bring back a choice as well.
    auto pending =
        backend_.set_close_question(asks ? std::optional<std::string>(question->get<std::string>()) : std::nullopt);
    return pending ? Json(*pending) : Json(nullptr);
}

dispatch::CommandResult WindowServices::answer_close(bool close) {
    backend_.answer_close(close);
    return Json(nullptr);
}

dispatch::CommandResult WindowServices::notify(std::string id, std::string title, std::string body, std::string target,
                                               std::optional<std::vector<NoticeButton>> buttons) {
    std::vector<NoticeButton> shown = buttons.value_or(std::vector<NoticeButton>{});
    // Cut only when there are too many, since resize would also pad a shorter list with blank
    // buttons: five become the first three, two stay two.
    if (shown.size() > kMaxNoticeButtons) shown.resize(kMaxNoticeButtons);
    backend_.notify(id, title, body, target, shown);
    return Json(nullptr);
}

dispatch::CommandResult WindowServices::read_rental_limits() {
    auto text = render_live::read_kept_file(rental_limits_file());
    if (!text) return std::unexpected("rental limits: " + text.error());
    return *text ? Json(**text) : Json(nullptr);
}

dispatch::CommandResult WindowServices::write_rental_limits(std::string text) {
    // The text is stored as the page gave it, without being parsed here; only a failed write is
    // reported.
    auto written = render_live::replace_kept_file(rental_limits_file(), text);
    if (!written) return std::unexpected("rental limits: " + written.error());
    return Json(nullptr);
}

dispatch::CommandResult WindowServices::check_update() { return updater_.check(); }

dispatch::CommandResult WindowServices::install_update() {
    auto installed = updater_.install([this](const DownloadEvent& e) {
        // The install runs on a worker, so each progress event is posted to the UI thread before
        // it is emitted. It is turned into JSON first, because the event is only a reference that
        // may not outlive this callback.
        backend_.post([this, payload = e.to_json()] { backend_.emit("updater-progress", payload); });
    });
    if (!installed) return std::unexpected(installed.error());
    return Json(nullptr);
}

// Replaces this process with a fresh start of the (possibly updated) program, without the links
// this launch carried. Answers only when that failed.
dispatch::CommandResult WindowServices::restart() {
    if (executable_.empty()) return std::unexpected(std::string("could not restart: the program's path is unknown"));
    std::vector<std::string> args{platform::path_text(executable_)};
    // Starts at 1 because the first argument is the program path, which executable_ has already
    // supplied. Links are left out so that the new process does not act on them a second time.
    for (std::size_t i = 1; i < setup_.args.size(); ++i)
        if (!setup_.args[i].starts_with(link_prefix)) args.push_back(setup_.args[i]);
    // Must run before the restart, since a successful restart does not come back here. If the
    // restart fails, the hook has already run and what it ended stays ended.
    if (setup_.before_restart) setup_.before_restart();
    return std::unexpected("could not restart: " + platform::restart_process(args));
}

}  // namespace velotrix::window
