/*
 * Exercises the Windows status icon from both sides, as its host and as the shell. The fixture
 * makes the icon on a UI thread of its own, gives it actions that record into a shared Calls, and
 * finds the icon's window in this process. The tests then either change the state in Calls and
 * read the menu and tip back from the window, or send the window shell messages and wait for the
 * recorded action. The test's thread and the UI thread share Calls, so its mutex guards each
 * access.
 */
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "dispatch/task_queue.hpp"
#include "platform/tray_windows.hpp"
#include "platform/wide_text_windows.hpp"
#include "shell/window/status_icon.hpp"

namespace velotrix::window {
namespace {

using namespace std::chrono_literals;
namespace tray = platform::tray;

// A UI thread of the test's own, working through posted tasks as the browser backend's does.
class UiThread {
public:
    // The new thread uses queue_ at once, so queue_ must stay declared before thread_: members are
    // built in declaration order.
    UiThread() : thread_([this] { queue_.run(); }) {}
    ~UiThread() {
        queue_.quit();
        thread_.join();
    }
    void post(std::function<void()> task) { queue_.post(std::move(task)); }
    // Runs `work` on the UI thread and hands its result, or its exception, back to the caller. The
    // task is posted by reference, which works because get() holds this frame until the result is
    // there.
    template <class Work>
    auto run(Work work) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto done = task.get_future();
        queue_.post([&task] { task(); });
        return done.get();
    }
    std::thread::id id() const { return thread_.get_id(); }

private:
    dispatch::TaskQueue queue_{dispatch::TaskQueue::DrainedByCaller{}};
    std::thread thread_;
};

// What the icon did, and on which thread.
struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> heard;
    std::vector<std::thread::id> threads;
    std::optional<IconState> state;

    void add(std::string what) {
        {
            std::lock_guard lock(mutex);
            heard.push_back(std::move(what));
            threads.push_back(std::this_thread::get_id());
        }
        changed.notify_all();
    }
    // Waits for `n` calls (up to a few seconds) and takes them.
    std::vector<std::string> take(std::size_t n) {
        // A timeout is not reported: the calls heard so far come back, perhaps none, and the
        // caller's comparison fails. `threads` is not emptied here, so it keeps the id of each
        // call for a check at the end of a test.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 5s, [&] { return heard.size() >= n; });
        return std::exchange(heard, {});
    }
    void set(std::optional<IconState> s) {
        std::lock_guard lock(mutex);
        state = std::move(s);
    }
};

struct MenuItem {
    std::string label;  // empty for a separator
    bool grayed = false;
    bool operator==(const MenuItem&) const = default;
    // gtest finds this by argument-dependent lookup, so a failed menu comparison prints labels
    // instead of raw bytes.
    friend void PrintTo(const MenuItem& item, std::ostream* out) {
        *out << "{\"" << item.label << "\", " << (item.grayed ? "grayed" : "enabled") << "}";
    }
};

// This process's icon window: other programs on the same Wine server may show icons of their own.
HWND tray_window() {
    // A null parent searches the top-level windows. Passing the last window found as the second
    // argument resumes the search after it, so the loop ends at this process's window or at the
    // end of the list.
    for (HWND w = FindWindowExW(nullptr, nullptr, tray::window_class, nullptr); w;
         w = FindWindowExW(nullptr, w, tray::window_class, nullptr)) {
        DWORD process = 0;
        GetWindowThreadProcessId(w, &process);
        if (process == GetCurrentProcessId()) return w;
    }
    return nullptr;
}

std::vector<MenuItem> menu_items(HWND window) {
    std::vector<MenuItem> items;
    for (const auto& e : tray::shown_menu(window))
        items.push_back(e.separator ? MenuItem{} : MenuItem{platform::narrow(e.label), e.grayed});
    return items;
}

std::string tip_of(HWND window) { return platform::narrow(tray::shown_tip(window)); }

// The menu's entries by position: Pause or Resume, Open, Quit.
UINT menu_id(HWND window, int position) { return tray::shown_menu(window).at(static_cast<std::size_t>(position)).id; }

class WindowsStatusIconTest : public testing::Test {
protected:
    void SetUp() override {
        // Set before the icon is made: the first test expects these texts without asking for a
        // refresh.
        calls.set(IconState{IconLook::Waiting, "Waiting for work", "Today: 3 chunks, 30 frames", false});
        IconActions actions;
        actions.read = [this] {
            // The test's thread may replace the state while the icon reads it, so the copy is made
            // under the lock.
            std::lock_guard lock(calls.mutex);
            return calls.state;
        };
        actions.pause = [this](bool pause) { calls.add(pause ? "pause" : "resume"); };
        actions.open = [this] { calls.add("open"); };
        actions.quit = [this] { calls.add("quit"); };
        actions.post = [this](std::function<void()> task) { ui.post(std::move(task)); };
        icon = ui.run([&] { return make_status_icon("app.velotrix.desktop", "Velotrix", std::move(actions)); });
        ASSERT_TRUE(icon);
        window = tray_window();
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        // Destroys the icon on the thread that made it; the fixture's destructor would do so on
        // the test's thread. If SetUp failed before the icon existed, reset() does nothing.
        ui.run([&] { icon.reset(); });
    }

    UiThread ui;
    Calls calls;
    std::unique_ptr<StatusIcon> icon;
    HWND window = nullptr;
};

TEST_F(WindowsStatusIconTest, ShowsTheStateInItsMenuAndTipAndFollowsAChange) {
    EXPECT_TRUE(ui.run([&] { return icon->reachable(); })) << "the notification area took the icon";
    EXPECT_EQ(tip_of(window), "Velotrix\nWaiting for work");
    EXPECT_EQ(menu_items(window), (std::vector<MenuItem>{{"Waiting for work", true},
                                                         {"Today: 3 chunks, 30 frames", true},
                                                         {},
                                                         {"Pause sharing", false},
                                                         {"Open Velotrix", false},
                                                         {},
                                                         {"Quit", false}}));

    calls.set(IconState{IconLook::Paused, "Paused by you", "Today: 1 chunk, 1 frame", true});
    ui.run([&] { icon->refresh(); });
    EXPECT_EQ(tip_of(window), "Velotrix\nPaused by you");
    EXPECT_EQ(menu_items(window), (std::vector<MenuItem>{{"Paused by you", true},
                                                         {"Today: 1 chunk, 1 frame", true},
                                                         {},
                                                         {"Resume sharing", false},
                                                         {"Open Velotrix", false},
                                                         {},
                                                         {"Quit", false}}));

    // Without a refresh asked for, the icon reads the state again every second.
    calls.set(IconState{IconLook::Rendering, "Rendering chunk 4 of 9", "Today: 4 chunks, 40 frames", false});
    // Polls for up to five seconds, several of the one-second reads, and leaves early on a match.
    // The check after the loop reports the tip actually seen if none came.
    const auto by = std::chrono::steady_clock::now() + 5s;
    while (tip_of(window) != "Velotrix\nRendering chunk 4 of 9" && std::chrono::steady_clock::now() < by)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tip_of(window), "Velotrix\nRendering chunk 4 of 9");

    calls.set(std::nullopt);
    ui.run([&] { icon->refresh(); });
    EXPECT_FALSE(ui.run([&] { return icon->reachable(); })) << "nothing to show: the icon hides";
}

TEST_F(WindowsStatusIconTest, MenuChoicesAndClicksReachTheActionsOnTheUiThread) {
    // Positions count from zero and include the two state lines and the separators, so 3 is Pause,
    // 4 is Open and 6 is Quit.
    const UINT pause = menu_id(window, 3), open = menu_id(window, 4), quit = menu_id(window, 6);
    ASSERT_TRUE(pause && open && quit);
    struct Case {
        UINT message;
        WPARAM w;
        LPARAM l;
        const char* heard;
    };
    // A menu choice arrives as WM_COMMAND with the entry's id in the low word of WPARAM. An icon
    // event has the event in the low word of LPARAM and the icon's id in the high word, with a
    // screen position in WPARAM.
    const Case cases[] = {
        {WM_COMMAND, pause, 0, "pause"},
        {WM_COMMAND, open, 0, "open"},
        {WM_COMMAND, quit, 0, "quit"},
        {tray::callback_message, MAKEWPARAM(5, 5), MAKELPARAM(NIN_SELECT, tray::icon_id), "open"},
        {tray::callback_message, MAKEWPARAM(5, 5), MAKELPARAM(WM_LBUTTONDBLCLK, tray::icon_id), "open"},
    };
    for (const auto& c : cases) {
        SendMessageW(window, c.message, c.w, c.l);
        EXPECT_EQ(calls.take(1), std::vector<std::string>{c.heard}) << c.heard;
    }
    std::lock_guard lock(calls.mutex);
    for (auto id : calls.threads) EXPECT_EQ(id, ui.id());
}

TEST_F(WindowsStatusIconTest, PauseFollowsWhatTheHostLastShowed) {
    calls.set(IconState{IconLook::Paused, "Paused by you", "Today: 0 chunks, 0 frames", true});
    ui.run([&] { icon->refresh(); });
    // With the state's last field true, position 3 calls pause(false), which the fixture records
    // as "resume".
    SendMessageW(window, WM_COMMAND, menu_id(window, 3), 0);
    EXPECT_EQ(calls.take(1), std::vector<std::string>{"resume"});
}

TEST_F(WindowsStatusIconTest, ABalloonClickRunsItsOwnActionOnceOnTheUiThread) {
    std::promise<std::thread::id> clicked;
    auto heard = clicked.get_future();
    EXPECT_TRUE(ui.run([&] {
        return icon->notify("Render finished", "All 30 frames are in.",
                            [&clicked] { clicked.set_value(std::this_thread::get_id()); });
    }));
    SendMessageW(window, tray::callback_message, MAKEWPARAM(5, 5), MAKELPARAM(NIN_BALLOONUSERCLICK, tray::icon_id));
    // Waiting with a limit first makes a lost click fail here; get() alone would block for good.
    ASSERT_EQ(heard.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(heard.get(), ui.id());
    // A second click (the shell repeating itself) runs nothing more: the promise would throw.
    SendMessageW(window, tray::callback_message, MAKEWPARAM(5, 5), MAKELPARAM(NIN_BALLOONUSERCLICK, tray::icon_id));
    // An empty task makes the test wait for the UI thread to work through what the second click
    // may have posted, while `clicked` still exists.
    ui.run([] {});
}

}  // namespace
}  // namespace velotrix::window
