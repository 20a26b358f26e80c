#pragma once
// The standard streams of a command started from a console.

namespace velotrix::platform {

// Called first thing in main. Windows: the program is a GUI-subsystem one (no console window of
// its own when started from the desktop), so when its parent has a console it attaches to it for
// `invoke`, `seller` and `--version`; and every standard stream carries bytes unchanged (no CR LF
// translation), so output is byte for byte what the Linux build prints. Linux: nothing to do.
void attach_console();

}  // namespace velotrix::platform
