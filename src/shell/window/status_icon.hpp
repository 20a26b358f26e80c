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
    // Runs a task on the UI thread, from any thread. An icon whose system calls back on a thread
    // of its own (Windows) reaches the UI thread through it; one that calls back on the UI
    // thread itself (GTK) needs none.
    std::function<void(std::function<void()>)> post;
};

class StatusIcon {
public:
    virtual ~StatusIcon() = default;
    // Shown and seen by the desktop's tray, so the program stays reachable without its window.
    virtual bool reachable() const = 0;
    // Reads the state again now (it also does every second on its own).
    virtual void refresh() = 0;
    // A desktop notice from the icon, where the system shows notices that way (a balloon on
    // Windows); `clicked` runs on the UI thread. An icon hidden for want of a state shows just for
    // the notice. Answers false where notices go another way.
    virtual bool notify(const std::string& /*title*/, const std::string& /*body*/, std::function<void()> /*clicked*/) {
        return false;
    }
};

// nullptr where the system has no status icons (the Linux library is loaded when present, the
// Windows notification area needs its shell running).
std::unique_ptr<StatusIcon> make_status_icon(const std::string& id, const std::string& title, IconActions actions);

}  // namespace velotrix::window
