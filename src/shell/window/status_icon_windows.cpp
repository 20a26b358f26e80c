// The notification-area icon is not built for Windows yet: the window keeps the program there.

#include "shell/window/status_icon.hpp"

namespace velotrix::window {

std::unique_ptr<StatusIcon> make_status_icon(const std::string&, const std::string&, IconActions) { return nullptr; }

}  // namespace velotrix::window
