#pragma once
// The desktop window: the embedded pages in a web view, the bridge to the command table, single
// instance and deep links, dialogs, opener, signed updates and restart.

#include <optional>
#include <string>

namespace velotrix::shell {

// Runs the application until its window is closed; answers the exit code. A failure to start
// ends the program through the crash reporter.
int run_window(int argc, char** argv);

// Shows the native folder picker on the UI thread and waits for the choice; for command
// threads only. Answers nothing when cancelled or when no window runs.
std::optional<std::string> pick_folder(std::string title);

}  // namespace velotrix::shell
