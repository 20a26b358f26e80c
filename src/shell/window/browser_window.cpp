#include "shell/window/browser_window.hpp"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>

#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "platform/thread.hpp"
#include "shell/window/bridge.hpp"
#include "shell/window/frame_files.hpp"

namespace velotrix::window {
namespace {

bool is_app_scheme(const WindowSettings& settings) { return settings.start_url.starts_with(settings.scheme + ":"); }

// How long no page may hold the event stream before the window counts as gone (a reload reconnects
// well within it), and how long a browser may take to show its first page.
constexpr auto kReconnectGrace = std::chrono::seconds(2);
constexpr auto kFirstPageLimit = std::chrono::seconds(60);

}  // namespace

struct BrowserWindow::Liveness {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t open = 0;
    bool ever_open = false;
    bool stopping = false;
    std::chrono::steady_clock::time_point last_change = std::chrono::steady_clock::now();

    void streams(std::size_t now_open) {
        {
            std::lock_guard lock(mutex);
            open = now_open;
            ever_open = ever_open || now_open > 0;
            last_change = std::chrono::steady_clock::now();
        }
        changed.notify_all();
    }

    // After the browser process ended: true once the window is gone, false when stopped first.
    bool wait_until_gone() {
        std::unique_lock lock(mutex);
        const auto first_page_by = std::chrono::steady_clock::now() + kFirstPageLimit;
        while (!stopping) {
            if (!ever_open) {
                if (changed.wait_until(lock, first_page_by) == std::cv_status::timeout && !ever_open) return true;
            } else if (open == 0) {
                const auto gone_at = last_change + kReconnectGrace;
                if (std::chrono::steady_clock::now() >= gone_at) return true;
                changed.wait_until(lock, gone_at);
            } else {
                changed.wait(lock);
            }
        }
        return false;
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
    }
};

BrowserWindow::BrowserWindow() : liveness_(std::make_shared<Liveness>()) {}

std::vector<std::string> browser_arguments(const WindowSettings& settings, const std::string& launch,
                                           const std::filesystem::path& profile) {
    const std::string profile_argument = "--user-data-dir=" + platform::path_text(profile / "profile");
    if (settings.headless)
        return {settings.browser,
                "--headless=new",
                profile_argument,
                "--no-first-run",
                "--no-default-browser-check",
                launch};
    return {settings.browser,
            "--app=" + launch,
            profile_argument,
            "--no-first-run",
            "--no-default-browser-check",
            "--window-size=" + std::to_string(settings.width) + "," + std::to_string(settings.height)};
}

std::expected<void, std::string> quiet_browser_profile(const std::filesystem::path& profile_dir) {
    // The browser writes this file itself; a file it left too large or unreadable is started afresh.
    constexpr std::uint64_t kPreferencesLimit = 8u << 20;
    const auto preferences = profile_dir / "Default" / "Preferences";
    json::Json prefs = json::Json::object();
    if (auto file = platform::open_regular_no_follow(preferences); file && file->size() <= kPreferencesLimit) {
        std::ifstream in(file->path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (auto parsed = json::parse(text); parsed && parsed->is_object()) prefs = std::move(*parsed);
    }
    auto section = [&prefs](const char* name) -> json::Json& {
        json::Json& s = prefs[name];
        if (!s.is_object()) s = json::Json::object();
        return s;
    };
    prefs["credentials_enable_service"] = false;
    section("profile")["password_manager_enabled"] = false;
    section("profile")["password_manager_leak_detection"] = false;
    section("autofill")["profile_enabled"] = false;
    section("autofill")["credit_card_enabled"] = false;
    section("translate")["enabled"] = false;
    section("browser")["check_default_browser"] = false;
    std::error_code ec;
    std::filesystem::create_directories(preferences.parent_path(), ec);
    if (ec) return std::unexpected(platform::path_text(preferences.parent_path()) + ": " + ec.message());
    return platform::replace_file_atomically(preferences, prefs.dump());
}

namespace {

using PostTask = std::function<void(std::function<void()>)>;

// What the bridge serves and whom it tells: the pages (ours, or a development server's under our
// origin), the page's messages, and the launch page gone once the browser used it.
LoopbackBridgeHandlers page_handlers(const WindowSettings& settings, WindowHost& host, const PostTask& post,
                                     const std::filesystem::path& launch_page) {
    LoopbackBridgeHandlers handlers;
    handlers.asset = [settings, &host, post](const std::string& path) -> std::expected<ServedAsset, std::string> {
        // With a development server, the pages are its own, served on under our origin.
        // Frames come from the user's folders through this program, wherever the pages come from.
        if (!is_app_scheme(settings) && !FrameFolders::is_frame_path(path)) {
            platform::HttpRequest request;
            request.url = origin_of(settings.start_url) + path;
            auto got = platform::http_send(request);
            if (!got) return std::unexpected(got.error());
            if (got->status != 200) return std::unexpected(platform::status_text(got->status));
            return ServedAsset{path, got->header("content-type").value_or("application/octet-stream"),
                               std::move(got->body)};
        }
        std::promise<std::expected<ServedAsset, std::string>> served;
        auto answer = served.get_future();
        post([&] { served.set_value(host.on_scheme_request(path)); });
        return answer.get();
    };
    handlers.message = [start_url = settings.start_url, &host, post](std::string text,
                                                                     std::function<void(std::string)> reply) {
        post([start_url, &host, text = std::move(text), reply = std::move(reply)] {
            // The bridge let only our own page's calls through: they come from the start page.
            host.on_page_message(text, start_url, reply);
        });
    };
    handlers.hosting_open = settings.hosting_open;
    // A development server's start page keeps its path and query under our origin.
    if (!is_app_scheme(settings)) {
        handlers.start_path = settings.start_url.substr(origin_of(settings.start_url).size());
        if (handlers.start_path.empty()) handlers.start_path = "/";
    }
    handlers.launched = [launch_page] {
        std::error_code ec;
        std::filesystem::remove(launch_page, ec);
    };
    return handlers;
}

// The browser on the launch page with its own profile; none when the launch page is only printed.
std::expected<std::shared_ptr<platform::Process>, std::string> start_browser(const WindowSettings& settings,
                                                                             const std::string& launch,
                                                                             const std::filesystem::path& profile) {
    if (settings.print_launch) {
        // Whoever reads this opens the page; the window is the page's.
        std::cout << "launch page: " << launch << std::endl;
        return nullptr;
    }
    // Prompts of the browser's own ("Save password?") would cover the pages; without them the
    // window still opens, only less quietly.
    if (auto quiet = quiet_browser_profile(profile / "profile"); !quiet)
        std::cerr << "browser window: cannot set the profile's preferences: " << quiet.error() << "\n";
    platform::ProcessOptions options;
    options.argv = browser_arguments(settings, launch, profile);
    options.out = platform::Stream::Discard;
    options.err = platform::Stream::Discard;
    auto browser = platform::Process::start(options);
    if (!browser) return std::unexpected("cannot start the browser " + settings.browser + ": " + browser.error());
    return std::make_shared<platform::Process>(std::move(*browser));
}

}  // namespace

std::expected<std::unique_ptr<BrowserWindow>, std::string> BrowserWindow::open(const WindowSettings& settings,
                                                                               WindowHost& host, Hooks hooks) {
    auto post = hooks.post;
    const std::filesystem::path profile = platform::path_from_text(settings.data_dir) / "browser-window";
    const std::filesystem::path launch_page = profile / "launch.html";
    LoopbackBridgeHandlers handlers = page_handlers(settings, host, post, launch_page);
    auto liveness = std::make_shared<Liveness>();
    handlers.streams_changed = [liveness](std::size_t open) { liveness->streams(open); };
    auto bridge = LoopbackBridge::start(std::move(handlers));
    if (!bridge) return std::unexpected(bridge.error());

    std::unique_ptr<BrowserWindow> window(new BrowserWindow());
    window->liveness_ = liveness;
    window->bridge_ = std::move(*bridge);
    // The browser is pointed at a page in our own owner-only folder that carries the one-time
    // launch code, so the code never appears on a command line other local users can read.
    std::error_code ec;
    std::filesystem::create_directories(profile, ec);
    std::filesystem::permissions(profile, std::filesystem::perms::owner_all, ec);
    auto written = platform::write_private_file(
        launch_page, "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" +
                         window->bridge_->launch_url() + "\">");
    if (!written) {
        window->bridge_->stop();
        return std::unexpected(written.error());
    }
    auto process = start_browser(settings, file_uri(launch_page), profile);
    if (!process) {
        window->bridge_->stop();
        return std::unexpected(process.error());
    }
    if (*process) window->browser_pid_ = (*process)->pid();
    window->browser_ = *process;
    window->watch_ =
        platform::start_thread([process = std::move(*process), liveness, post, closed = std::move(hooks.closed)] {
            if (process) (void)process->wait();
            if (liveness->wait_until_gone()) post(closed);
        });
    return window;
}

void BrowserWindow::stop() {
    liveness_->stop();
    if (bridge_) bridge_->stop();
    if (watch_.joinable()) watch_.join();
}

void BrowserWindow::end_browser() {
    if (browser_) browser_->kill();
}

BrowserWindow::~BrowserWindow() { stop(); }

}  // namespace velotrix::window
