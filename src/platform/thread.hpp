#pragma once
// Threads the program starts itself. Each one gets its own alternate signal stack, so a fatal
// signal on it (a stack overflow among them) can still run the crash reporter.

#include <functional>
#include <thread>

namespace velotrix::platform {

// Gives the calling thread an alternate signal stack (once), released when the thread ends.
void ensure_signal_stack();

// A std::thread whose body runs after ensure_signal_stack().
std::thread start_thread(std::function<void()> body);

// Writing into a pipe or socket whose reader has gone becomes an error of that write instead of
// ending the whole program (SIGPIPE on Linux; nothing to do on Windows). Called once at start.
void ignore_broken_pipes();

}  // namespace velotrix::platform
