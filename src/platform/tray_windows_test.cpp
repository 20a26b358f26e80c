/*
 * Drives a real tray icon through its hidden window, sending the messages the shell would send and
 * checking three sides: what the handlers heard, what the window reports as menu and tip, and
 * whether the notification area holds the icon. Handlers record into a shared, locked log, because
 * they run on the icon's thread. SendMessageW returns only after the window has handled the
 * message, so results can be checked straight after it without waiting; only the timer ticks need
 * polling.
 */
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray.hpp"
#include "platform/tray_windows.hpp"

namespace velotrix::platform {
namespace {

using Kind = TrayMenuEntry::Kind;

// Written on the icon's thread and read on the test's, so every access takes the mutex.
struct Heard {
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
    int ticks = 0;

    void add(std::string what) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(what));
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        // Empties the events only; `threads` keeps growing, so a test can check at its end where
        // all of them ran.
        return std::exchange(events, {});
    }
};

std::vector<TrayPicture> two_pictures() {
    return {{0x0d0f14, 40, {{56, 64, 40, 128, 0x7c5cff}}}, {0x0d0f14, 40, {{76, 56, 40, 144, 0xf0b429}}}};
}

// The handlers hold a reference to `heard`, so it must outlive the icon. The tests declare it
// first: locals are destroyed in reverse order, and the icon joins its thread before the log goes.
// Gives null after a failed start, which callers assert on.
std::unique_ptr<TrayIcon> start_icon(Heard& heard) {
    TrayIcon::Handlers handlers;
    handlers.chosen = [&heard](int id) { heard.add("chosen " + std::to_string(id)); };
    handlers.opened = [&heard] { heard.add("opened"); };
    handlers.notice_clicked = [&heard] { heard.add("notice clicked"); };
    handlers.tick = [&heard] {
        std::lock_guard lock(heard.mutex);
        ++heard.ticks;
    };
    auto icon = TrayIcon::start(two_pictures(), std::move(handlers));
    EXPECT_TRUE(icon) << (icon ? "" : icon.error());
    return icon ? std::move(*icon) : nullptr;
}

HWND window_of(const TrayIcon& icon) { return static_cast<HWND>(icon.window()); }

// Whether the notification area holds the icon: only an icon it holds can be changed.
bool held(HWND window) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = window;
    d.uID = tray::icon_id;
    d.uFlags = NIF_TIP;
    return Shell_NotifyIconW(NIM_MODIFY, &d) != 0;
}

// A menu entry without the separator flag, so a separator compares equal to {L"", 0, false}.
struct MenuItem {
    std::wstring label;  // empty for a separator
    UINT id = 0;
    bool grayed = false;
    bool operator==(const MenuItem&) const = default;
    // GoogleTest finds this by argument lookup and uses it to print entries when a comparison
    // fails.
    friend void PrintTo(const MenuItem& item, std::ostream* out) {
        *out << "{\"" << std::string(item.label.begin(), item.label.end()) << "\", " << item.id << ", "
             << (item.grayed ? "grayed" : "enabled") << "}";
    }
};

std::vector<MenuItem> menu_items(HWND window) {
    std::vector<MenuItem> items;
    for (const auto& e : tray::shown_menu(window))
        items.push_back(e.separator ? MenuItem{} : MenuItem{e.label, e.id, e.grayed});
    return items;
}

std::wstring tip_of(HWND window) { return tray::shown_tip(window); }

// Packs the event as version 4 of the shell interface does: event in the low word of lParam, icon
// id in the high word, position in wParam.
void send_shell_event(HWND window, UINT event) {
    SendMessageW(window, tray::callback_message, MAKEWPARAM(10, 10), MAKELPARAM(event, tray::icon_id));
}

TEST(TrayIcon, ShowsItsContentAndAChangeReplacesTipAndMenu) {
    Heard heard;
    auto icon = start_icon(heard);
    ASSERT_TRUE(icon);
    const HWND window = window_of(*icon);
    EXPECT_FALSE(icon->shown());
    EXPECT_FALSE(held(window)) << "nothing shows before it is asked to";

    TrayContent first{0,
                      "Waiting for work",
                      {{Kind::Text, "Waiting for work", 0},
                       {Kind::Separator, "", 0},
                       {Kind::Action, "Pause & think", 1},
                       {Kind::Action, "Quit", 3}}};
    ASSERT_TRUE(icon->show(first)) << "the notification area refused the icon";
    EXPECT_TRUE(icon->shown());
    EXPECT_TRUE(held(window));
    EXPECT_EQ(tip_of(window), L"Waiting for work");
    EXPECT_EQ(menu_items(window),
              (std::vector<MenuItem>{
                  {L"Waiting for work", 0, true}, {L"", 0, false}, {L"Pause && think", 1, false}, {L"Quit", 3, false}}))
        << "a '&' shows as itself, not as a mnemonic";

    // Changes the picture index, the tip and the menu length together; the result must hold
    // nothing of the first content.
    TrayContent second{1, "Paused: on battery", {{Kind::Text, "Paused: on battery", 0}, {Kind::Action, "Resume", 2}}};
    ASSERT_TRUE(icon->show(second));
    EXPECT_EQ(tip_of(window), L"Paused: on battery");
    EXPECT_EQ(menu_items(window), (std::vector<MenuItem>{{L"Paused: on battery", 0, true}, {L"Resume", 2, false}}));

    icon->hide();
    EXPECT_FALSE(icon->shown());
    EXPECT_FALSE(held(window)) << "a hidden icon leaves the notification area";
    ASSERT_TRUE(icon->show(first));
    EXPECT_TRUE(held(window));
}

TEST(TrayIcon, ClicksMenuChoicesAndBalloonClicksReachTheHandlersOnTheIconsThread) {
    Heard heard;
    auto icon = start_icon(heard);
    ASSERT_TRUE(icon);
    const HWND window = window_of(*icon);
    ASSERT_TRUE(icon->show({0, "tip", {{Kind::Action, "Open", 2}}}));

    // One message to the window and the single event it should cause.
    struct Case {
        UINT message;
        WPARAM w;
        LPARAM l;
        const char* heard;  // nullptr: nothing
    };
    // The last row has command id 0, as text entries do, and must not reach `chosen`; a mouse move
    // is an event the icon ignores. The balloon click counts even though no balloon is up.
    const Case cases[] = {
        {tray::callback_message, MAKEWPARAM(5, 5), MAKELPARAM(NIN_SELECT, tray::icon_id), "opened"},
        {tray::callback_message, MAKEWPARAM(5, 5), MAKELPARAM(WM_LBUTTONDBLCLK, tray::icon_id), "opened"},
        {tray::callback_message, MAKEWPARAM(5, 5), MAKELPARAM(NIN_BALLOONUSERCLICK, tray::icon_id), "notice clicked"},
        {tray::callback_message, MAKEWPARAM(5, 5), MAKELPARAM(WM_MOUSEMOVE, tray::icon_id), nullptr},
        {WM_COMMAND, MAKEWPARAM(2, 0), 0, "chosen 2"},
        {WM_COMMAND, MAKEWPARAM(0, 0), 0, nullptr},
    };
    for (const auto& c : cases) {
        SendMessageW(window, c.message, c.w, c.l);
        auto got = heard.take();
        if (c.heard)
            EXPECT_EQ(got, std::vector<std::string>{c.heard}) << c.message << " " << c.l;
        else
            EXPECT_TRUE(got.empty()) << c.message << " " << c.l;
    }
    {
        std::lock_guard lock(heard.mutex);
        // Covers every event recorded above, since take() leaves the thread ids in place.
        for (auto id : heard.threads) EXPECT_NE(id, std::this_thread::get_id());
    }

    // Two ticks take about two seconds; the five second limit leaves room for a slow machine, and
    // the loop stops as soon as both are in.
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < by) {
        {
            std::lock_guard lock(heard.mutex);
            if (heard.ticks >= 2) break;
        }
        // Sleeps outside the locked block, otherwise the tick handler could not get the mutex to
        // count.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::lock_guard lock(heard.mutex);
    EXPECT_GE(heard.ticks, 2) << "the icon ticks every second";
}

TEST(TrayIcon, ComesBackWhenTheShellStartsAgainAndLeavesWhenDestroyed) {
    Heard heard;
    auto icon = start_icon(heard);
    ASSERT_TRUE(icon);
    const HWND window = window_of(*icon);
    ASSERT_TRUE(icon->show({0, "tip", {}}));

    // As after explorer restarted: the notification area no longer has it.
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = window;
    d.uID = tray::icon_id;
    // Deletes the icon behind the object's back: its own `added` flag stays true, so only the
    // message below makes it add the icon again.
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &d));
    ASSERT_FALSE(held(window));
    // Registering the same text gives the same number throughout the session, so this matches the
    // one the window stored. It is sent to this window alone, and other programs do not hear it.
    SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(held(window)) << "TaskbarCreated adds the icon again";
    EXPECT_TRUE(icon->shown());

    // A hidden icon stays out on a restart.
    icon->hide();
    SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_FALSE(held(window));

    ASSERT_TRUE(icon->show({0, "tip", {}}));
    // Waits for the icon's thread to end, so the removal is complete when the next line asks.
    icon.reset();
    EXPECT_FALSE(held(window)) << "the icon is removed when it ends";
}

TEST(TrayIcon, ABalloonShowsAHiddenIconOnlyWhileItIsUp) {
    Heard heard;
    auto icon = start_icon(heard);
    ASSERT_TRUE(icon);
    const HWND window = window_of(*icon);

    // Whether the icon was shown before the balloon, and the shell event that ends the balloon.
    struct Case {
        bool shown_before;
        UINT ends_with;
    };
    for (auto [shown_before, ends_with] :
         {Case{false, NIN_BALLOONUSERCLICK}, Case{false, NIN_BALLOONHIDE}, Case{true, NIN_BALLOONTIMEOUT}}) {
        if (shown_before) ASSERT_TRUE(icon->show({0, "tip", {}}));
        icon->notice("Render finished", "All 30 frames are in.");
        EXPECT_TRUE(held(window)) << "the balloon needs the icon";
        // The balloon must not change the answer: for a hidden icon shown() stays false while
        // held() is true.
        EXPECT_EQ(icon->shown(), shown_before);
        send_shell_event(window, ends_with);
        EXPECT_EQ(held(window), shown_before) << ends_with;
        // Resets for the next case: the icon is hidden, and the click event of the first case is
        // dropped from the log.
        icon->hide();
        heard.take();
    }

    // Hidden while its balloon is up: the icon goes with the balloon.
    ASSERT_TRUE(icon->show({0, "tip", {}}));
    icon->notice("Render finished", "body");
    icon->hide();
    // hide() has only withdrawn the caller's wish; the balloon still keeps the icon until its end
    // is reported.
    EXPECT_TRUE(held(window));
    send_shell_event(window, NIN_BALLOONTIMEOUT);
    EXPECT_FALSE(held(window));
}

}  // namespace
}  // namespace velotrix::platform
