/*
 * Checks how the pages get into a browser window: the file URI and command line that open them,
 * the profile prepared for them, the launch page on disk and the moment the window counts as gone.
 * The window tests open a real BrowserWindow against NoPages, which gives fixed answers, with a
 * post hook that runs its task at once in place of a UI thread. The last test plays the page
 * itself over HTTP, going from the launch page to the cookie to the event stream.
 */
#include "shell/window/browser_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"

namespace velotrix::window {
namespace {

TEST(FileUri, EscapesWhatAPathMayHoldAndKeepsADrive) {
    // The paths are UTF-8 literals, so their bytes do not hang on the platform's narrow encoding:
    // é is C3 A9 and comes out as %C3%A9. A literal % must become %25, and # and ? must be escaped
    // too, or the rest of the path would read as a fragment or query. A drive path gains a slash
    // in front and keeps its colon.
    const std::pair<const char8_t*, const char*> cases[] = {
        {u8"/tmp/launch.html", "file:///tmp/launch.html"},
        {u8"/home/a b/50%/é.html", "file:///home/a%20b/50%25/%C3%A9.html"},
        {u8"C:/Users/x/AppData/launch.html", "file:///C:/Users/x/AppData/launch.html"},
        {u8"/a#b?c", "file:///a%23b%3Fc"},
    };
    for (const auto& [path, uri] : cases) EXPECT_EQ(file_uri(std::filesystem::path(path)), uri) << uri;
}

TEST(BrowserArguments, AnAppWindowOrHeadlessPagesOnTheSameProfile) {
    WindowSettings settings;
    settings.browser = "msedge.exe";
    settings.width = 1200;
    settings.height = 800;
    const std::filesystem::path folder = "data/browser-window";
    const std::string profile = "--user-data-dir=" + platform::path_text(folder / "profile");
    const std::string launch = "file:///data/browser-window/launch.html";
    // The whole vector is compared, so the order of the arguments counts as well as their text.
    EXPECT_EQ(browser_arguments(settings, launch, folder),
              (std::vector<std::string>{"msedge.exe", "--app=" + launch, profile, "--no-first-run",
                                        "--no-default-browser-check", "--window-size=1200,800"}));
    settings.headless = true;
    // The width and height are still set, yet the window size must drop out, and the launch URI
    // moves from --app to a bare last argument.
    EXPECT_EQ(browser_arguments(settings, launch, folder),
              (std::vector<std::string>{"msedge.exe", "--headless=new", profile, "--no-first-run",
                                        "--no-default-browser-check", launch}))
        << "out of sight: no app window, the same profile and its sign-in";
}

// Host for the windows under test: it claims to be the primary instance, answers a page message at
// once with an empty object and serves one small page whatever is asked for.
class NoPages final : public WindowHost {
public:
    bool on_primary(bool) override { return true; }
    void on_second_launch(Launch) override {}
    void on_page_message(const std::string&, const std::string&, PageReply reply) override { reply("{}"); }
    std::expected<ServedAsset, std::string> on_scheme_request(const std::string&) override {
        return ServedAsset{"index.html", "text/html", "<html><head></head></html>"};
    }
    void on_window_destroyed() override {}
    void on_notification_clicked(const std::string&) override {}
};

// The application data folder lies under the user's own folder, whose name may be in any script.
TEST(BrowserWindow, TheLaunchPageLandsInAFolderNamedInAnyScript) {
    // The seed's decimal digits are ASCII and so valid UTF-8, which lets them be read as char8_t
    // and joined to the u8 name.
    const auto folder =
        std::filesystem::temp_directory_path() /
        std::filesystem::path(u8"vx-Дмитрий-黄-" +
                              std::u8string(reinterpret_cast<const char8_t*>(
                                  std::to_string(::testing::UnitTest::GetInstance()->random_seed()).c_str())));
    WindowSettings settings;
    settings.scheme = "velotrix-app";
    settings.start_url = "velotrix-app://localhost/";
    settings.data_dir = platform::path_text(folder / "webview");
    // Keeps the test free of a browser: the launch page is written, but its URI is printed rather
    // than opened.
    settings.print_launch = true;
    NoPages host;
    auto window = BrowserWindow::open(settings, host, {[](std::function<void()> task) { task(); }, [] {}});
    ASSERT_TRUE(window) << window.error();
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "webview" / "browser-window" / "launch.html"));
    (*window)->stop();
    std::filesystem::remove_all(folder);
}

// The profile offers no password saving or translation over the pages, and what the browser kept
// in its preferences stays; a file it left broken is started afresh.
TEST(BrowserWindow, TheProfileOffersNoPromptsOfItsOwn) {
    const auto profile = std::filesystem::temp_directory_path() /
                         ("vx-profile-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    const auto prefs_file = profile / "Default" / "Preferences";
    // No file at all, valid preferences where translate is a number instead of an object, and text
    // that does not parse.
    for (const std::string before :
         {std::string(), std::string(R"({"profile":{"name":"Person 1"},"translate":5})"), std::string("{not json")}) {
        // The cases share one path, so each must start without what the last one wrote.
        std::filesystem::remove_all(profile);
        // The empty case leaves even the Default folder missing, so the call below has to create
        // it before it can write.
        if (!before.empty()) {
            std::filesystem::create_directories(prefs_file.parent_path());
            ASSERT_TRUE(platform::replace_file_atomically(prefs_file, before));
        }
        ASSERT_TRUE(quiet_browser_profile(profile)) << before;
        std::ifstream in(prefs_file);
        auto prefs = json::Json::parse(in);
        EXPECT_EQ(prefs["credentials_enable_service"], false) << before;
        EXPECT_EQ(prefs["profile"]["password_manager_enabled"], false) << before;
        // In the second case translate was 5, which must have given way to an object for this key
        // to be there.
        EXPECT_EQ(prefs["translate"]["enabled"], false) << before;
        EXPECT_EQ(prefs["autofill"]["profile_enabled"], false) << before;
        // Just the valid case begins with a brace and a quote, and only there is a name to keep.
        if (before.starts_with("{\"")) {
            EXPECT_EQ(prefs["profile"]["name"], "Person 1");
        }
    }
    std::filesystem::remove_all(profile);
}

// A browser that hands its window to a copy already running ends at once; the window is the page's
// for as long as the page holds its event stream, and gone soon after it lets go.
TEST(BrowserWindow, StaysOpenWhileItsPageHoldsTheStreamThoughTheBrowserEnded) {
    auto ends_at_once = platform::find_on_path("true");
    if (!ends_at_once) GTEST_SKIP() << "no `true` program here";
    // The clock's tick count keeps runs with the same seed apart.
    auto folder = std::filesystem::temp_directory_path() /
                  ("vx-browser-window-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(folder);
    WindowSettings settings;
    settings.scheme = "velotrix-app";
    settings.start_url = "velotrix-app://localhost/";
    settings.data_dir = folder.string();
    // `true` exits at once whatever its arguments, which stands for a browser that hands its
    // window over.
    settings.browser = ends_at_once->string();

    // The closed hook holds these by reference, so they are declared before the window and outlive
    // it.
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    NoPages host;
    auto window = BrowserWindow::open(settings, host,
                                      {[](std::function<void()> task) { task(); },
                                       [&] {
                                           // With post running tasks in place, this runs on
                                           // whichever thread posts it, hence the lock and the
                                           // condition variable.
                                           std::lock_guard lock(mutex);
                                           closed = true;
                                           changed.notify_all();
                                       }});
    ASSERT_TRUE(window) << window.error();

    // The page the browser was pointed at names the launch; take it as the browser would.
    std::ifstream page(folder / "browser-window" / "launch.html");
    std::string text((std::istreambuf_iterator<char>(page)), {});
    auto at = text.find("url=http://");
    ASSERT_NE(at, std::string::npos) << text;
    // Skips the four characters of "url=" and stops at the closing quote.
    std::string url = text.substr(at + 4, text.find('"', at) - at - 4);
    std::string host_port = url.substr(7, url.find('/', 7) - 7);
    httplib::Client client("127.0.0.1", std::stoi(host_port.substr(host_port.find(':') + 1)));
    auto launched = client.Get(url.substr(url.find("/launch")), {{"Host", host_port}});
    ASSERT_TRUE(launched);
    ASSERT_EQ(launched->status, 200);
    std::string cookie = launched->get_header_value("Set-Cookie");
    // A Cookie header carries only the name=value pair, so the attributes after the first
    // semicolon are dropped.
    cookie = cookie.substr(0, cookie.find(';'));

    // The stream's receiver looks at this when data arrives, so the request ends with the first
    // data after it turns true, not at the moment it is set.
    std::atomic<bool> let_go{false};
    std::thread stream([&] {
        httplib::Client events("127.0.0.1", std::stoi(host_port.substr(host_port.find(':') + 1)));
        events.Get("/bridge/events", {{"Host", host_port}, {"Cookie", cookie}},
                   [&](const char*, std::size_t) { return !let_go.load(); });
    });

    {
        std::unique_lock lock(mutex);
        // The predicate form returns the value of closed, so false after four seconds means the
        // hook did not run, although the browser process exits at once.
        EXPECT_FALSE(changed.wait_for(lock, std::chrono::seconds(4), [&] { return closed; }))
            << "the window closed while its page was showing";
    }
    let_go = true;
    // The join makes sure the stream has been dropped before the wait for the closing starts.
    stream.join();
    {
        std::unique_lock lock(mutex);
        // Returns as soon as the hook has run; fifteen seconds is just the upper limit.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(15), [&] { return closed; }))
            << "the window stayed open with no page";
    }
    (*window)->stop();
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace velotrix::window
