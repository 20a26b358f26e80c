// The status icon on Windows: an icon in the notification area (platform/tray.hpp), whose menu and
// clicks arrive on the icon's own thread and are carried to the UI thread through `post`.

#include <iostream>
#include <memory>
#include <utility>

#include "platform/tray.hpp"
#include "shell/window/status_icon.hpp"

namespace velotrix::window {
namespace {

using platform::TrayContent;
using platform::TrayMenuEntry;
using platform::TrayPicture;

// The menu's actions.
enum Choice : int { choice_pause = 1, choice_open = 2, choice_quit = 3 };

// The same three looks as elsewhere: grey bars while waiting, lit bars while rendering, a pause sign.
std::vector<TrayPicture> pictures() {
    constexpr std::uint32_t back = 0x0d0f14, grey = 0x5a5f70;
    return {
        {back, 40, {{56, 64, 40, 128, grey}, {108, 40, 40, 176, grey}, {160, 88, 40, 80, grey}}},
        {back, 40, {{56, 64, 40, 128, 0x7c5cff}, {108, 40, 40, 176, 0x5c8cff}, {160, 88, 40, 80, 0x40c8be}}},
        {back, 40, {{76, 56, 40, 144, 0xf0b429}, {140, 56, 40, 144, 0xf0b429}}},
    };
}

std::size_t picture_of(IconLook look) {
    switch (look) {
        case IconLook::Rendering:
            return 1;
        case IconLook::Paused:
            return 2;
        case IconLook::Waiting:
            break;
    }
    return 0;
}

TrayContent content_of(const IconState& state, const std::string& title) {
    using Kind = TrayMenuEntry::Kind;
    TrayContent content;
    content.picture = picture_of(state.look);
    content.tip = title + "\n" + state.state_line;
    content.menu = {
        {Kind::Text, state.state_line, 0},
        {Kind::Text, state.today_line, 0},
        {Kind::Separator, "", 0},
        {Kind::Action, state.paused_by_host ? "Resume sharing" : "Pause sharing", choice_pause},
        {Kind::Action, "Open " + title, choice_open},
        {Kind::Separator, "", 0},
        {Kind::Action, "Quit", choice_quit},
    };
    return content;
}

// What the UI thread's tasks work on. Tasks posted by the icon's thread may arrive after the icon
// went: they find `alive` false (both on the UI thread) and do nothing.
struct Shared {
    std::string title;
    IconActions actions;
    std::unique_ptr<platform::TrayIcon> tray;
    std::function<void()> notice_clicked;
    IconState last;
    bool showing = false;
    bool alive = true;

    void refresh() {
        auto state = actions.read ? actions.read() : std::nullopt;
        if (!state) {
            if (showing) tray->hide();
            showing = false;
            return;
        }
        // Shown again also when the notification area lost it or refused it before.
        if (!showing || *state != last || !tray->shown()) tray->show(content_of(*state, title));
        last = *state;
        showing = true;
    }

    void chosen(int id) {
        switch (id) {
            case choice_pause:
                if (actions.pause) actions.pause(!last.paused_by_host);
                refresh();
                return;
            case choice_open:
                if (actions.open) actions.open();
                return;
            case choice_quit:
                if (actions.quit) actions.quit();
                return;
            default:
                return;
        }
    }
};

class WindowsStatusIcon final : public StatusIcon {
public:
    explicit WindowsStatusIcon(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { shared_->refresh(); }

    ~WindowsStatusIcon() override {
        shared_->alive = false;
        shared_->tray.reset();
    }

    bool reachable() const override { return shared_->showing && shared_->tray->shown(); }

    void refresh() override { shared_->refresh(); }

    bool notify(const std::string& title, const std::string& body, std::function<void()> clicked) override {
        shared_->notice_clicked = std::move(clicked);
        shared_->tray->notice(title, body);
        return true;
    }

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<StatusIcon> make_status_icon(const std::string&, const std::string& title, IconActions actions) {
    if (!actions.post) return nullptr;
    auto shared = std::make_shared<Shared>();
    shared->title = title;
    shared->actions = std::move(actions);
    // On the icon's thread: each hands its work to the UI thread.
    auto on_ui = [weak = std::weak_ptr<Shared>(shared), post = shared->actions.post](auto work) {
        post([weak, work] {
            auto self = weak.lock();
            if (self && self->alive) work(*self);
        });
    };
    platform::TrayIcon::Handlers handlers;
    handlers.chosen = [on_ui](int id) { on_ui([id](Shared& s) { s.chosen(id); }); };
    handlers.opened = [on_ui] { on_ui([](Shared& s) { s.chosen(choice_open); }); };
    handlers.notice_clicked = [on_ui] {
        on_ui([](Shared& s) {
            if (auto clicked = std::exchange(s.notice_clicked, nullptr)) clicked();
        });
    };
    handlers.tick = [on_ui] { on_ui([](Shared& s) { s.refresh(); }); };
    auto tray = platform::TrayIcon::start(pictures(), std::move(handlers));
    if (!tray) {
        std::cerr << "velotrix: no notification-area icon: " << tray.error() << "\n";
        return nullptr;
    }
    shared->tray = std::move(*tray);
    return std::make_unique<WindowsStatusIcon>(std::move(shared));
}

}  // namespace velotrix::window
