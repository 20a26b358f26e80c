// The browser-window backend's own decisions, with a stand-in for the browser's window and for
// the status icon: when a closed window leaves the program running, what brings a window back,
// and when the program ends.

#include "shell/window/browser_backend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace velotrix::window {
namespace {

using namespace std::chrono_literals;

// What the stand-ins saw, shared by the test's thread and the backend's UI thread.
struct Seen {
    // Guards the plain fields below, which the fakes write on the UI thread while the test polls
    // them.
    std::mutex mutex;
    int windows_opened = 0;
    // The position is the window's number throughout the tests: close_window(0) reports the first
    // window opened, and headless(0) tells how that same window was opened.
    std::vector<BrowserWindow::Hooks> hooks;  // of every window opened, in order
    std::vector<bool> headless;               // likewise: whether it was out of sight
    int browsers_ended = 0;
    std::vector<std::string> emitted;
    IconActions icon_actions;
    bool icon_made = false;
    std::vector<std::pair<std::string, std::string>> notices;
    std::function<void()> notice_clicked;
};

// Holds a reference to Seen, so the counts remain readable after the backend has destroyed the
// window.
class FakeWindow final : public PagesWindow {
public:
    explicit FakeWindow(Seen& seen) : seen_(seen) {}
    void emit(const std::string& event, const json::Json&) override {
        std::lock_guard lock(seen_.mutex);
        seen_.emitted.push_back(event);
    }
    int browser_pid() const override { return 0; }
    void stop() override {}
    // Just counts. Unlike a real browser's end, it leads to no closed report; a test that wants
    // one calls close_window itself.
    void end_browser() override {
        std::lock_guard lock(seen_.mutex);
        ++seen_.browsers_ended;
    }

private:
    Seen& seen_;
};

class FakeIcon final : public StatusIcon {
public:
    FakeIcon(Seen& seen, std::atomic<bool>& reachable) : seen_(seen), reachable_(reachable) {}
    bool reachable() const override { return reachable_; }
    void refresh() override {}
    // Keeps the click handler instead of calling it, so a test decides when the user clicks.
    // Returning true tells the backend that the notice was shown.
    bool notify(const std::string& title, const std::string& body, std::function<void()> clicked) override {
        std::lock_guard lock(seen_.mutex);
        seen_.notices.emplace_back(title, body);
        seen_.notice_clicked = std::move(clicked);
        return true;
    }

private:
    Seen& seen_;
    std::atomic<bool>& reachable_;
};

// The answers are atomics because the test changes them while the backend reads them on its own
// thread. The counters record what the backend told the host.
class FakeHost final : public WindowHost {
public:
    std::atomic<bool> hosting{true};
    std::atomic<bool> offers_icon{true};
    std::atomic<bool> wants_pages{false};
    std::atomic<int> hidden{0};
    std::atomic<int> destroyed{0};
    std::mutex mutex;
    std::vector<std::string> clicked;

    bool on_primary(bool) override { return true; }
    void on_second_launch(Launch) override {}
    void on_page_message(const std::string&, const std::string&, PageReply) override {}
    std::expected<ServedAsset, std::string> on_scheme_request(const std::string&) override {
        return std::unexpected(std::string("none"));
    }
    void on_window_destroyed() override { ++destroyed; }
    void on_notification_clicked(const std::string& target) override {
        std::lock_guard lock(mutex);
        clicked.push_back(target);
    }
    std::optional<IconActions> status_icon_actions() override {
        if (!offers_icon) return std::nullopt;
        IconActions actions;
        // Filling in read is what marks an icon that has a state to show; open and quit are left
        // empty here, and the tests call the ones the backend hands to make_icon.
        actions.read = [] { return IconState{}; };
        return actions;
    }
    bool keep_running_without_window() override { return hosting; }
    void on_window_hidden() override { ++hidden; }
    bool needs_pages() override { return wants_pages; }
};

// The backend running on a UI thread of its own, as the program runs it on its main thread.
class BrowserBackendTest : public testing::Test {
protected:
    // Builds a new backend each time, so a test may call it again once the previous run has ended.
    // Without an icon, make_icon stays an empty function.
    void start(bool with_icon = true, bool hidden = false) {
        BrowserBackendParts parts;
        parts.open_window =
            [this](const WindowSettings& settings, WindowHost&,
                   BrowserWindow::Hooks hooks) -> std::expected<std::unique_ptr<PagesWindow>, std::string> {
            // Runs on the backend's thread. The hooks are kept so that close_window can later
            // report this window closed.
            std::lock_guard lock(seen.mutex);
            ++seen.windows_opened;
            seen.hooks.push_back(std::move(hooks));
            seen.headless.push_back(settings.headless);
            return std::make_unique<FakeWindow>(seen);
        };
        if (with_icon) {
            parts.make_icon = [this](const std::string&, const std::string&, IconActions actions) {
                std::lock_guard lock(seen.mutex);
                seen.icon_made = true;
                seen.icon_actions = std::move(actions);
                return std::make_unique<FakeIcon>(seen, icon_reachable);
            };
        }
        // Shortened from seconds and minutes, but their proportions matter: many watch rounds fit
        // into one renewal limit, and renew_again is far enough above renew_limit for a test to
        // see the pause between two attempts.
        parts.watch_every = 20ms;
        parts.renew_limit = 300ms;
        parts.renew_again = 1500ms;
        parts.hidden_start_limit = 400ms;
        backend = make_browser_backend(std::move(parts));
        WindowSettings settings;
        settings.title = "Velotrix";
        settings.browser = "msedge.exe";
        settings.start_hidden = hidden;
        // run blocks until the program ends, so it gets its own thread and its exit code arrives
        // through the future; -1 stands for a run that failed with an error.
        ended = std::async(std::launch::async, [this, settings] {
            auto code = backend->run(0, nullptr, settings, host);
            return code ? *code : -1;
        });
        // From here on hooks.at(0) exists. A failed ASSERT leaves just this helper, not the
        // calling test.
        ASSERT_TRUE(wait_until([&] { return windows() == 1; })) << "the first window opens";
    }

    void TearDown() override {
        // The future is invalid when the test already took the exit code or reset it, and then
        // nothing is left to end.
        if (!ended.valid()) return;
        // Quit must run on the UI thread, like the icon's own call would.
        if (ended.wait_for(0s) != std::future_status::ready) on_ui([&] { seen.icon_actions.quit(); });
        if (ended.wait_for(10s) == std::future_status::ready) return;
        // The backend's thread cannot be joined: report and end here rather than hang.
        ADD_FAILURE() << "the backend did not end";
        // _Exit skips the normal flushing, so the failure text would be lost without this.
        // Returning instead would block, since the destructor of a std::async future waits for its
        // thread.
        std::fflush(nullptr);
        std::_Exit(1);
    }

    // Checks the condition before the clock, so it is evaluated at least once. Tests also use it
    // the other way round, expecting false after a short limit to show that something did not
    // happen.
    template <class Check>
    bool wait_until(Check check, std::chrono::milliseconds limit = 5s) {
        const auto by = std::chrono::steady_clock::now() + limit;
        while (!check()) {
            if (std::chrono::steady_clock::now() > by) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Runs on the backend's UI thread and waits for it.
    void on_ui(std::function<void()> work) {
        // Capturing by reference works because this function does not return before the work is
        // done. Calling it from the UI thread itself would deadlock, as the posted task could not
        // start.
        std::promise<void> done;
        backend->post([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    int windows() {
        std::lock_guard lock(seen.mutex);
        return seen.windows_opened;
    }
    bool headless(int which) {
        std::lock_guard lock(seen.mutex);
        // at throws for a window that was not opened yet, so wait for the count first.
        return seen.headless.at(static_cast<std::size_t>(which));
    }
    int browsers_ended() {
        std::lock_guard lock(seen.mutex);
        return seen.browsers_ended;
    }

    // The browser ends its window (the user closed it), as the window's watch reports it.
    void close_window(int which) {
        // The hooks are copied under the lock and called after its release, because what they set
        // off may open a window or end a browser, and both take the same mutex.
        BrowserWindow::Hooks hooks;
        {
            std::lock_guard lock(seen.mutex);
            hooks = seen.hooks.at(static_cast<std::size_t>(which));
        }
        // The same call the real window's watch thread makes. It returns before the report is
        // handled, so callers wait for its effect.
        hooks.post(hooks.closed);
    }

    // Takes the whole limit while the backend still runs, so a false result also proves that it
    // stayed alive that long.
    bool ended_within(std::chrono::milliseconds limit) { return ended.wait_for(limit) == std::future_status::ready; }

    // Members are destroyed in reverse order: first the future, which waits for the run, then the
    // backend, and last the host and records its thread refers to.
    Seen seen;
    FakeHost host;
    std::atomic<bool> icon_reachable{true};
    std::unique_ptr<Backend> backend;
    std::future<int> ended;
};

TEST_F(BrowserBackendTest, WhileHostingAClosedWindowLeavesTheProgramRunningUntilHostingStops) {
    start();
    close_window(0);
    ASSERT_TRUE(wait_until([&] { return host.hidden == 1; }));
    EXPECT_FALSE(ended_within(200ms)) << "still hosting: the program goes on without its window";
    EXPECT_EQ(host.destroyed, 0);
    EXPECT_EQ(windows(), 1);

    // No event announces this change; the backend finds it by asking the host again at its next
    // watch round, 20 ms apart here.
    host.hosting = false;
    ASSERT_TRUE(ended_within(5s)) << "hosting stopped: the program ends";
    EXPECT_EQ(ended.get(), 0);
    EXPECT_EQ(host.destroyed, 1);
}

TEST_F(BrowserBackendTest, AClosedWindowEndsTheProgramWhenNothingKeepsItReachable) {
    struct Case {
        const char* why;
        bool hosting;
        bool reachable;
        bool with_icon;
    };
    // Each case breaks one of the three conditions for going on without a window: hosting, an icon
    // that can be reached, and an icon at all.
    for (const auto& c :
         {Case{"not hosting", false, true, true}, Case{"the icon is not in the tray", true, false, true},
          Case{"no icon at all", true, true, false}}) {
        SCOPED_TRACE(c.why);
        // start waits for a count of exactly one and close_window(0) takes the first hooks, so
        // both must be emptied before the next run.
        seen.hooks.clear();
        seen.windows_opened = 0;
        host.hosting = c.hosting;
        host.hidden = 0;
        host.destroyed = 0;
        icon_reachable = c.reachable;
        start(c.with_icon);
        close_window(0);
        ASSERT_TRUE(ended_within(5s));
        EXPECT_EQ(host.hidden, 0);
        EXPECT_EQ(host.destroyed, 1);
        // Drops the finished run, which also tells TearDown there is nothing to quit.
        ended = {};
    }
}

TEST_F(BrowserBackendTest, OpenSecondLaunchAndNoticesBringANewWindowAndQuitEndsEverything) {
    start();
    // What brings the window back: the icon's Open, a second launch or a link (App presents), a
    // click on a notice.
    const std::vector<std::pair<const char*, std::function<void()>>> reopeners = {
        {"Open", [&] { seen.icon_actions.open(); }},
        {"second launch", [&] { backend->present(); }},
        {"notice",
         [&] {
             // The first four arguments matter here: the title and body reach the icon, and
             // "render:42" must come back to the host on the click.
             backend->notify("render-done", "Render finished", "All 30 frames are in.", "render:42", {});
             std::function<void()> clicked;
             {
                 std::lock_guard lock(seen.mutex);
                 clicked = seen.notice_clicked;
             }
             ASSERT_TRUE(clicked);
             clicked();
         }},
    };
    // Round i closes window i and opens window i + 1. After the three rounds four windows were
    // opened, three were hidden, and window 3 is the open one.
    for (std::size_t i = 0; i < reopeners.size(); ++i) {
        SCOPED_TRACE(reopeners[i].first);
        close_window(static_cast<int>(i));
        ASSERT_TRUE(wait_until([&] { return host.hidden == static_cast<int>(i) + 1; }));
        on_ui(reopeners[i].second);
        // No waiting is needed: on_ui returned after the reopener had run, so the window is
        // already counted.
        EXPECT_EQ(windows(), static_cast<int>(i) + 2) << "a new window opens";
        // With a window again, Open only brings it forward.
        on_ui([&] { seen.icon_actions.open(); });
        EXPECT_EQ(windows(), static_cast<int>(i) + 2);
    }
    {
        std::lock_guard lock(host.mutex);
        EXPECT_EQ(host.clicked, std::vector<std::string>{"render:42"}) << "the page hears the notice's target";
    }
    EXPECT_EQ(seen.notices,
              (std::vector<std::pair<std::string, std::string>>{{"Render finished", "All 30 frames are in."}}));

    // A window replaced since cannot end the program through its late report.
    close_window(0);
    // Window 0 was replaced long ago, so its second report must neither end the program nor count
    // as another hide; hidden stays at 3.
    EXPECT_FALSE(ended_within(200ms));
    EXPECT_EQ(host.hidden, 3);

    close_window(3);
    ASSERT_TRUE(wait_until([&] { return host.hidden == 4; }));
    on_ui([&] { seen.icon_actions.quit(); });
    ASSERT_TRUE(ended_within(5s)) << "Quit ends the program without its window";
    EXPECT_EQ(host.destroyed, 1);
}

TEST_F(BrowserBackendTest, QuitWithTheWindowOpenAsksThePageWhileRentalsBill) {
    start();
    // With a question set, Quit does not end the program but sends the page an event and waits for
    // answer_close.
    on_ui([&] { backend->set_close_question("Two rentals are still billing."); });
    on_ui([&] { seen.icon_actions.quit(); });
    EXPECT_FALSE(ended_within(200ms));
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.emitted, std::vector<std::string>{"close-requested"});
    }
    // A refusal leaves the question in place and the program running; the later answer of true
    // ends it.
    on_ui([&] { backend->answer_close(false); });
    EXPECT_FALSE(ended_within(200ms)) << "the page kept the window";
    on_ui([&] { backend->answer_close(true); });
    ASSERT_TRUE(ended_within(5s));

    // Without rentals Quit ends at once, the browser with the program's children.
    ended = {};
    seen.hooks.clear();
    seen.windows_opened = 0;
    host.destroyed = 0;
    // The new backend has had no set_close_question call, so Quit finds nothing to ask.
    start();
    on_ui([&] { seen.icon_actions.quit(); });
    ASSERT_TRUE(ended_within(5s));
    EXPECT_EQ(host.destroyed, 1);
}

TEST_F(BrowserBackendTest, WithoutItsWindowThePagesRenewTheSignInOutOfSight) {
    start();
    host.wants_pages = true;
    // 200 ms covers about ten watch rounds, enough for a wrongly opened window to appear.
    EXPECT_FALSE(wait_until([&] { return windows() > 1; }, 200ms)) << "with the window open its pages renew";
    close_window(0);
    ASSERT_TRUE(wait_until([&] { return windows() == 2; })) << "the sign-in is about to run out";
    EXPECT_TRUE(headless(1));
    // Opening pages out of sight is not another hide, so the count stays at the one from
    // close_window.
    EXPECT_EQ(host.hidden, 1);

    host.wants_pages = false;
    ASSERT_TRUE(wait_until([&] { return browsers_ended() == 1; })) << "renewed: the pages go";
    host.wants_pages = true;
    // The renew_again pause applies after a failed attempt, not after this successful one.
    ASSERT_TRUE(wait_until([&] { return windows() == 3; })) << "needed again soon after a success: at once";
    EXPECT_TRUE(headless(2));

    // Pages that cannot renew go after a while and are tried again later, not at once.
    ASSERT_TRUE(wait_until([&] { return browsers_ended() == 2; }));
    // 500 ms lies well inside the 1500 ms pause, while the next wait, with its default of 5 s,
    // goes beyond it.
    EXPECT_FALSE(wait_until([&] { return windows() > 3; }, 500ms));
    ASSERT_TRUE(wait_until([&] { return windows() == 4; }));
    EXPECT_TRUE(headless(3));

    // Open while they renew: their browser ends and the window opens for the user.
    on_ui([&] { seen.icon_actions.open(); });
    // The count rises from 2 to 3 for window 3, whose renewal was cut short, and the new window 4
    // is a visible one.
    EXPECT_EQ(browsers_ended(), 3);
    ASSERT_EQ(windows(), 5);
    EXPECT_FALSE(headless(4));
    // The late report of pages ended earlier ends nothing.
    close_window(3);
    EXPECT_FALSE(ended_within(200ms));
    EXPECT_EQ(host.hidden, 1);
    EXPECT_EQ(windows(), 5);

    // Closed again and hosting stops while the pages renew: all ends, their browser too.
    close_window(4);
    // Hosting is still on and the pages are still wanted, so closing the visible window leads to
    // window 5 out of sight.
    ASSERT_TRUE(wait_until([&] { return windows() == 6; }));
    host.hosting = false;
    ASSERT_TRUE(ended_within(5s));
    // The four are windows 1, 2, 3 and 5, the ones out of sight. Windows 0 and 4 were closed by
    // their user and are not counted.
    EXPECT_EQ(browsers_ended(), 4);
}

TEST_F(BrowserBackendTest, StartedAtLoginThePagesResumeHostingOutOfSightOrTheWindowShows) {
    struct Case {
        const char* why;
        bool hosting;
        bool reachable;
        bool offers_icon;
        bool windowless;  // else the window shows
    };
    // The first case lets the program stay without a window. The next two start out of sight and
    // must fall back to a visible window, and in the last the first window is already the visible
    // one.
    for (const auto& c : {Case{"hosting resumed and the icon shows", true, true, true, true},
                          Case{"the icon is not in the tray", true, false, true, false},
                          Case{"hosting did not resume in time", false, true, true, false},
                          Case{"hosting is off", false, false, false, false}}) {
        SCOPED_TRACE(c.why);
        seen.hooks.clear();
        seen.headless.clear();
        seen.windows_opened = 0;
        seen.browsers_ended = 0;
        host.hosting = c.hosting;
        host.offers_icon = c.offers_icon;
        host.hidden = 0;
        icon_reachable = c.reachable;
        start(true, true);
        EXPECT_EQ(headless(0), c.offers_icon) << "the pages load out of sight where an icon can show hosting";
        if (c.windowless) {
            ASSERT_TRUE(wait_until([&] { return host.hidden == 1; }));
            EXPECT_EQ(browsers_ended(), 1) << "the pages out of sight go";
            EXPECT_EQ(windows(), 1);
        } else if (c.offers_icon) {
            // A second window replaces the hidden pages, whose browser is ended. Without hosting
            // this comes once the 400 ms hidden_start_limit has passed.
            ASSERT_TRUE(wait_until([&] { return windows() == 2; }));
            EXPECT_FALSE(headless(1));
            EXPECT_EQ(browsers_ended(), 1);
            // The window is shown instead of hidden, so the host hears of no hide.
            EXPECT_EQ(host.hidden, 0);
        }
        // In the last case this is the only step: the window opened at the start simply quits.
        on_ui([&] { seen.icon_actions.quit(); });
        ASSERT_TRUE(ended_within(5s));
        ended = {};
    }
}

TEST_F(BrowserBackendTest, WithoutHostingTheIconStillCarriesNotices) {
    host.offers_icon = false;
    icon_reachable = false;
    start();
    {
        std::lock_guard lock(seen.mutex);
        ASSERT_TRUE(seen.icon_made);
        // The host gave no actions, yet the icon is made; its empty read is how it learns that
        // there is no state to show.
        EXPECT_FALSE(seen.icon_actions.read) << "nothing to show but notices";
    }
    // The notice goes to the icon even though it reports itself as not reachable.
    on_ui([&] { backend->notify("n", "Render finished", "body", "render:7", {}); });
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.notices.size(), 1u);
}

}  // namespace
}  // namespace velotrix::window
