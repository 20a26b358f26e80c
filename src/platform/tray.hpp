#pragma once
// An icon in the Windows notification area, with a small menu and balloon notices. It belongs to a
// hidden window of its own, on a thread of its own that runs that window's message loop, so it
// answers while the caller's thread works through tasks of its own. Windows only: on Linux the
// status icon goes through the desktop's StatusNotifier host instead.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velotrix::platform {

// A picture of the icon: filled rectangles on a 256 by 256 grid (a rounded square behind them),
// drawn at whatever size the notification area asks for. Colours are 0xRRGGBB.
struct TrayPicture {
    struct Box {
        int x = 0, y = 0, width = 0, height = 0;
        std::uint32_t colour = 0;
    };
    std::uint32_t background = 0;
    int corner = 0;
    std::vector<Box> boxes;
};

struct TrayMenuEntry {
    enum class Kind { Text, Action, Separator };
    Kind kind = Kind::Action;
    std::string label;
    int id = 0;  // what `chosen` hears for an action (1 and up)
    bool operator==(const TrayMenuEntry&) const = default;
};

struct TrayContent {
    std::size_t picture = 0;  // index into the pictures the icon started with
    std::string tip;
    std::vector<TrayMenuEntry> menu;
    bool operator==(const TrayContent&) const = default;
};

class TrayIcon {
public:
    // Each runs on the icon's own thread and must not wait for the caller's.
    struct Handlers {
        std::function<void(int id)> chosen;    // a menu action
        std::function<void()> opened;          // a click or double click on the icon
        std::function<void()> notice_clicked;  // the balloon was clicked
        std::function<void()> tick;            // every second, while the icon exists
    };

    // Starts the thread and its hidden window; the icon itself shows with `show`.
    static std::expected<std::unique_ptr<TrayIcon>, std::string> start(std::vector<TrayPicture> pictures,
                                                                       Handlers handlers);
    // Removes the icon from the notification area and ends the thread.
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Adds the icon, or changes it; answers whether the notification area took it.
    bool show(const TrayContent& content);
    void hide();
    // A balloon on the icon. A hidden icon shows just for the balloon and goes with it.
    void notice(const std::string& title, const std::string& body);
    // The notification area holds the icon (shown, not hidden since).
    bool shown() const;
    // The hidden window (an HWND), for tests that talk to it as the shell would.
    void* window() const;

    struct Impl;

private:
    explicit TrayIcon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velotrix::platform
