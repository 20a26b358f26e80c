#pragma once
// The standard streams and arguments of a command started from a console.

#include <string>
#include <vector>

namespace velotrix::platform {

// Called first thing in main. Windows: the program is a GUI-subsystem one (no console window of
// its own when started from the desktop), so when its parent has a console it attaches to it for
// `invoke`, `seller` and `--version`; and every standard stream carries bytes unchanged (no CR LF
// translation), so output is byte for byte what the Linux build prints. Linux: nothing to do.
void attach_console();

// The program's arguments as UTF-8 (Windows passes main() its arguments in the local code page,
// which cannot hold every name; they are read again from the UTF-16 command line).
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace velotrix::platform
