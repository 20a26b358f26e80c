/*
 * Turns console events into a flag that a loop polls through requested(); the handler is
 * registered for the lifetime of the object.
 */
#include <windows.h>

#include <atomic>

#include "platform/stop.hpp"

namespace velotrix::platform {

namespace {
// Atomic because Windows runs the console handler on a thread of its own.
std::atomic<bool> stop_requested{false};

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            stop_requested = true;
            return TRUE;
        default:
            // Other events, such as a logoff, pass on to the next handler.
            return FALSE;
    }
}
}  // namespace

StopRequests::StopRequests() {
    stop_requested = false;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopRequests::~StopRequests() { SetConsoleCtrlHandler(on_console_event, FALSE); }

bool StopRequests::requested() const { return stop_requested; }

}  // namespace velotrix::platform
