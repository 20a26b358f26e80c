#pragma once
// Fatal faults of the running program, as the operating system delivers them.

#include <string_view>

namespace velotrix::platform {

// Makes on_fault the handler of the program's fatal faults (Linux: the signals SIGSEGV, SIGABRT,
// SIGBUS, SIGFPE and SIGILL; Windows: an unhandled exception and abort()). It runs on the faulting
// thread with a text naming the fault ("fatal signal SIGSEGV (segmentation fault)"); afterwards the
// program ends as the fault would have ended it. A handler stuck for 10 seconds ends the program too.
void on_fatal_faults(void (*on_fault)(const char* text));

// Ends the program the way abort() does, without running the fault handler again.
[[noreturn]] void die_aborted();

// Writes straight to the standard error stream, unbuffered: usable inside a fault handler.
void write_stderr(std::string_view text);

}  // namespace velotrix::platform
