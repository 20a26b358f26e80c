#pragma once
// How long the person at this machine has left keyboard and mouse alone, for work that should run
// only while nobody uses the machine.

#include <chrono>
#include <optional>
#include <string>

namespace velotrix::platform {

struct UserIdle {
    std::chrono::milliseconds idle{0};
    std::string source;  // where the figure came from ("X screensaver", "desktop idle monitor", "last input")
};

// nullopt when this session offers no way to tell (no X display with the screensaver extension
// and no desktop idle monitor on the session bus). Linux: the X screensaver extension through
// libXss when it can be loaded, else the desktop's idle monitor over D-Bus; Windows: the time of
// the last input event.
std::optional<UserIdle> user_idle_time();

}  // namespace velotrix::platform
