#pragma once
// The program's status icon while it hosts: what the loop is doing, today's tally, and a small menu
// (Pause or Resume sharing, Open Velotrix, Quit). It is what keeps a program without a window
// reachable, so a system that cannot show one gets none and the window keeps the program as before.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velotrix::window {

enum class IconLook { Rendering, Waiting, Paused };

struct IconState {
    IconLook look = IconLook::Waiting;
    std::string state_line;  // "Waiting for work", "Paused: on battery"
    std::string today_line;  // "Today: 3 chunks, 30 frames"
    bool paused_by_host = false;
    bool operator==(const IconState&) const = default;
};

// Called on the UI thread.
struct IconActions {
    std::function<std::optional<IconState>()> read;  // nullopt: nothing to show, the icon hides
    std::function<void(bool pause)> pause;
    std::function<void()> open;
    std::function<void()> quit;
};

class StatusIcon {
public:
    virtual ~StatusIcon() = default;
    // Shown and seen by the desktop's tray, so the program stays reachable without its window.
    virtual bool reachable() const = 0;
    // Reads the state again now (it also does every second on its own).
    virtual void refresh() = 0;
};

// nullptr where the system has no status icons (the Linux library is loaded when present).
std::unique_ptr<StatusIcon> make_status_icon(const std::string& id, const std::string& title, IconActions actions);

}  // namespace velotrix::window
